// The SPLR plan pass on the host, and the refresh of the Hessian's values on a
// kept sparsity pattern.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host_kernels.h"
#include "parallel.h"
#include "simd.h"  // last

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

namespace {

// Rows per range of the plan pass. The ranges are fixed by n alone, and their
// column sums are added in range order, so the pass gives the same bits on
// every run.
long long plan_grain(int n) { return grain_for(n, 16, 8); }

}  // namespace

void plan_pass(const HostLaunch&, const double* alpha, const double* beta, const double* M, double reg, int n, int m,
               bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues, int* Tflatind) {
  const long long N = static_cast<long long>(n) + m - 1;
  const long long grain = plan_grain(n);
  const long long ranges = (n + grain - 1) / grain;
  const long long padded = (static_cast<long long>(m) + kWidth - 1) / kWidth * kWidth;
  std::vector<double> column_sums(static_cast<size_t>(ranges * padded), 0.0);
  const Divisor by_reg(reg);

  for_ranges(n, grain, [&](long long begin, long long end) {
    double* columns = column_sums.data() + begin / grain * padded;
    for (long long i = begin; i < end; ++i) {
      const double* row = M + i * m;
      const Vec a = broadcast(alpha[i]);
      Vec row_sum = broadcast(0.0);
      for (long long k = 0; k < m; k += kWidth) {
        const long long lanes = std::min<long long>(kWidth, m - k);
        Vec t;
        if (lanes == kWidth) {
          t = exp(divide((a + load(beta + k)) - load(row + k), by_reg));
        } else {
          t = zero_beyond(exp(divide((a + load_first(beta + k, lanes, 0.0)) - load_first(row + k, lanes, 0.0), by_reg)),
                          lanes);
        }
        row_sum += t;
        store(columns + k, load(columns + k) + t);
        if (store_T) {
          // Candidates are the columns j < m - 1.
          double values[kWidth];
          store(values, t);
          const long long last = std::min<long long>(k + kWidth, m - 1);
          for (long long j = k; j < last; ++j) {
            Tvalues[i * (m - 1) + j] = values[j - k];
            Tflatind[i * (m - 1) + j] = static_cast<int>((n + j) * N + i);
          }
        }
      }
      Trowsums[i] += sum_lanes(row_sum);
    }
  });

  for (long long range = 0; range < ranges; ++range) {
    const double* columns = column_sums.data() + range * padded;
    for (long long j = 0; j < m; ++j) Tcolsums[j] += columns[j];
  }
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
    exponents.resize(static_cast<size_t>((count_here + kWidth - 1) / kWidth * kWidth), 0.0);
    for (long long k = 0; k < count_here; k += kWidth) store(exponents.data() + k, exp(load(exponents.data() + k)));
    for (long long k = 0; k < count_here; ++k) val[entries[static_cast<size_t>(k)]] = exponents[static_cast<size_t>(k)];
  });
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
