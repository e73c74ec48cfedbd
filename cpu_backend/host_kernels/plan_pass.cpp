// The SPLR plan pass on the host, and the refresh of the Hessian's values on a
// kept sparsity pattern.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host_kernels.h"
#include "row_pass.h"  // last

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

namespace {

// The plan pass over rows i0 .. i0 + kRows - 1, which share each vector of
// beta and of the column sums: one load and one store of a column-sum vector
// per kRows plan entries.
template <int kRows>
void plan_rows(const double* alpha, const double* beta, const double* M, const Divisor& by_reg, int n, int m,
               long long i0, bool store_T, double* Trowsums, double* columns, double* Tvalues, int* Tflatind) {
  const double* row[kRows];
  Vec a[kRows];
  Vec row_sum[kRows];
  for (int r = 0; r < kRows; ++r) {
    row[r] = M + (i0 + r) * m;
    a[r] = broadcast(alpha[i0 + r]);
    row_sum[r] = broadcast(0.0);
  }
  for (long long k = 0; k < m; k += kWidth) {
    const long long lanes = std::min<long long>(kWidth, m - k);
    const bool whole = lanes == kWidth;
    const Vec b = whole ? load(beta + k) : load_first(beta + k, lanes, 0.0);
    Vec column_sum = load(columns + k);
    for (int r = 0; r < kRows; ++r) {
      const Vec cost = whole ? load(row[r] + k) : load_first(row[r] + k, lanes, 0.0);
      Vec t = exp(divide((a[r] + b) - cost, by_reg));
      if (!whole) t = zero_beyond(t, lanes);
      row_sum[r] += t;
      column_sum += t;
      // Candidates are the columns j < m - 1.
      if (store_T && k < m - 1) {
        store_first(Tvalues + (i0 + r) * (m - 1) + k, t, std::min<long long>(kWidth, m - 1 - k));
      }
    }
    store(columns + k, column_sum);
  }
  const long long N = static_cast<long long>(n) + m - 1;
  for (int r = 0; r < kRows; ++r) {
    const long long i = i0 + r;
    Trowsums[i] += sum_lanes(row_sum[r]);
    if (store_T) {
      int* flat = Tflatind + i * (m - 1);
      for (long long j = 0; j < m - 1; ++j) flat[j] = static_cast<int>((n + j) * N + i);
    }
  }
}

}  // namespace

void plan_pass(const HostLaunch&, const double* alpha, const double* beta, const double* M, double reg, int n, int m,
               bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues, int* Tflatind) {
  const Divisor by_reg(reg);
  rows_with_column_sums(n, m, Tcolsums, [&](auto rows, long long i, double* columns) {
    plan_rows<decltype(rows)::value>(alpha, beta, M, by_reg, n, m, i, store_T, Trowsums, columns, Tvalues, Tflatind);
  });
}

void recompute_nonzero_values(const HostLaunch&, const int* flat, const double* Trowsums, const double* Tcolsums,
                              const double* alpha, const double* beta, const double* M, double reg, double shift,
                              int n, int m, int K, double* val) {
  const long long N = static_cast<long long>(n) + m - 1;
  const long long count = static_cast<long long>(K) + N;
  for_ranges(count, grain_for(count, 16, 1024), [&](long long begin, long long end) {
    // The plan entries of the range are gathered as exponents, then
    // exponentiated a vector at a time.
    std::vector<long long> entries;
    std::vector<double> exponents;
    for (long long e = begin; e < end; ++e) {
      const long long r = flat[e] / N;
      const long long c = flat[e] - r * N;
      if (r < n) {
        val[e] = Trowsums[r] + shift;  // an alpha row holds only its diagonal
      } else if (c >= n) {
        val[e] = Tcolsums[c - n] + shift;  // in a beta row, c >= n is the diagonal
      } else {
        const long long i = c;
        const long long j = r - n;
        entries.push_back(e);
        exponents.push_back(((alpha[i] + beta[j]) - M[i * m + j]) / reg);
      }
    }
    const long long count_here = static_cast<long long>(exponents.size());
    exponents.resize(static_cast<size_t>(whole_vectors(count_here)), 0.0);
    for (long long k = 0; k < count_here; k += kWidth) store(exponents.data() + k, exp(load(exponents.data() + k)));
    for (long long k = 0; k < count_here; ++k) val[entries[static_cast<size_t>(k)]] = exponents[static_cast<size_t>(k)];
  });
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
