// A small transport problem on the host, point clouds as one, its plan for a dual vector, and an
// element-wise comparison, for the solver tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using Vec = std::vector<double>;

struct Problem {
  int n, m;
  Vec M, a, b;
  double reg;
};

// Point clouds on a square, scaled to a largest cost of 1, with weights that
// are not uniform.
inline Problem point_clouds(int n, int m, double reg) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(2 * n), y(2 * m);
  for (double& v : x) v = unit(rng);
  for (double& v : y) v = unit(rng);
  Problem p{n, m, Vec(static_cast<size_t>(n) * m), Vec(n), Vec(m), reg};
  double top = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
      top = std::max(top, p.M[static_cast<size_t>(i) * m + j] = dx * dx + dy * dy);
    }
  }
  for (double& v : p.M) v /= top;
  double sa = 0.0, sb = 0.0;
  for (double& v : p.a) sa += v = 0.5 + unit(rng);
  for (double& v : p.b) sb += v = 0.5 + unit(rng);
  for (double& v : p.a) v /= sa;
  for (double& v : p.b) v /= sb;
  return p;
}

// exp(((alpha_i + beta_j) - M_ij) / reg) for the dual vector (alpha, beta).
inline Vec plan_of(const Problem& p, const Vec& dual) {
  Vec plan(p.n * p.m);
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.m; ++j) plan[i * p.m + j] = std::exp(((dual[i] + dual[p.n + j]) - p.M[i * p.m + j]) / p.reg);
  }
  return plan;
}

inline void expect_near(const Vec& actual, const Vec& expected, double tol, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t k = 0; k < actual.size(); ++k) ASSERT_NEAR(actual[k], expected[k], tol) << what << "[" << k << "]";
}

// The same within `rel` of each expected entry's magnitude: for plans, whose
// entries span many orders and whose exp may differ in the last bits between
// the scalar and the vectorized one.
inline void expect_near_relative(const Vec& actual, const Vec& expected, double rel, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t k = 0; k < actual.size(); ++k) {
    ASSERT_NEAR(actual[k], expected[k], rel * std::fabs(expected[k])) << what << "[" << k << "]";
  }
}
