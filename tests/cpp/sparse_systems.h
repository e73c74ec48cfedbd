// Small sparse symmetric systems for the solver tests: lower-triangle CSR
// matrices, the SPLR Hessian's shape, a dense reference solve and residuals.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace sparse_systems {

using Vec = std::vector<double>;

// Lower triangle with the diagonal, columns ascending within a row.
struct Csr {
  int n = 0;
  std::vector<int> rowptr;
  std::vector<int> colind;
  Vec values;
  int nnz() const { return static_cast<int>(values.size()); }
};

// The CSR rows of a dense symmetric matrix (row-major n x n), keeping the
// nonzero entries of its lower triangle, or of the whole matrix with `full`.
inline Csr from_dense(const Vec& dense, int n, bool full = false) {
  Csr csr;
  csr.n = n;
  csr.rowptr.push_back(0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= (full ? n - 1 : i); ++j) {
      if (dense[i * n + j] == 0.0) continue;
      csr.colind.push_back(j);
      csr.values.push_back(dense[i * n + j]);
    }
    csr.rowptr.push_back(csr.nnz());
  }
  return csr;
}

// The symmetric matrix of a lower-triangle CSR, dense.
inline Vec to_dense(const Csr& csr) {
  Vec dense(static_cast<size_t>(csr.n) * csr.n, 0.0);
  for (int i = 0; i < csr.n; ++i) {
    for (int k = csr.rowptr[i]; k < csr.rowptr[i + 1]; ++k) {
      const int j = csr.colind[k];
      dense[i * csr.n + j] = csr.values[k];
      dense[j * csr.n + i] = csr.values[k];
    }
  }
  return dense;
}

// Gaussian elimination with partial pivoting.
inline Vec dense_solve(Vec A, Vec b, int n) {
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::abs(A[r * n + c]) > std::abs(A[p * n + c])) p = r;
    }
    for (int k = 0; k < n; ++k) std::swap(A[c * n + k], A[p * n + k]);
    std::swap(b[c], b[p]);
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      for (int k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
      b[r] -= f * b[c];
    }
  }
  Vec x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= A[r * n + k] * x[k];
    x[r] = s / A[r * n + r];
  }
  return x;
}

inline double norm(const Vec& v) {
  double s = 0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

// ||A x - b|| / ||b|| with the symmetric matrix of `csr`.
inline double relative_residual(const Csr& csr, const Vec& x, const Vec& b) {
  Vec r = b;
  for (int i = 0; i < csr.n; ++i) {
    for (int k = csr.rowptr[i]; k < csr.rowptr[i + 1]; ++k) {
      const int j = csr.colind[k];
      r[i] -= csr.values[k] * x[j];
      if (j != i) r[j] -= csr.values[k] * x[i];
    }
  }
  return norm(r) / norm(b);
}

// The shape of the SPLR Hessian over N = n + m - 1 coordinates: a diagonal
// block of n, a diagonal block of m - 1, and `couplings` distinct entries
// between them (rows n.., columns ..n-1: lower triangle). The diagonal exceeds
// the sum of its row's coupling magnitudes, so the matrix is SPD.
inline Csr hessian_like(int n, int m, int couplings, unsigned seed) {
  const int N = n + m - 1;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick_i(0, n - 1);
  std::uniform_int_distribution<int> pick_j(0, std::max(m - 2, 0));
  std::uniform_real_distribution<double> value(0.05, 1.0);
  std::vector<std::vector<std::pair<int, double>>> rows(N);  // (column, value) of rows n..N-1
  std::vector<std::vector<char>> taken(m > 1 ? m - 1 : 0, std::vector<char>(n, 0));
  Vec off_diagonal_sum(N, 0.0);
  couplings = std::min(couplings, n * (m - 1));
  for (int placed = 0; placed < couplings;) {
    const int i = pick_i(rng);
    const int j = pick_j(rng);
    if (taken[j][i]) continue;
    taken[j][i] = 1;
    const double v = value(rng);
    rows[n + j].push_back({i, v});
    off_diagonal_sum[n + j] += v;
    off_diagonal_sum[i] += v;
    ++placed;
  }
  Csr csr;
  csr.n = N;
  csr.rowptr.push_back(0);
  for (int r = 0; r < N; ++r) {
    std::sort(rows[r].begin(), rows[r].end());
    for (const auto& [c, v] : rows[r]) {
      csr.colind.push_back(c);
      csr.values.push_back(v);
    }
    csr.colind.push_back(r);
    csr.values.push_back(off_diagonal_sum[r] + value(rng));
    csr.rowptr.push_back(csr.nnz());
  }
  return csr;
}

inline Vec random_vector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Vec v(n);
  for (double& e : v) e = dist(rng);
  return v;
}

}  // namespace sparse_systems
