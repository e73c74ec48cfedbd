// A small transport problem on the host, its plan for a dual vector, and an
// element-wise comparison, for the solver tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using Vec = std::vector<double>;

struct Problem {
  int n, m;
  Vec M, a, b;
  double reg;
};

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
