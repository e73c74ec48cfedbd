// Block-coordinate Sinkhorn on the host: the exact dual updates, the row sums
// of the plan and the plan itself, a vector of entries at a time.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "host_kernels.h"
#include "parallel.h"
#include "simd.h"  // last

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows per range of the row-wise kernels: enough ranges that two threads
// finish together.
long long row_grain(int n) { return grain_for(n, 16, 4); }

// The column-wise update works on tiles of up to kColumnTile columns (one
// range each), kRowBlock rows and kStrip vectors of columns at a time; a row
// block's quotients stay in the core's cache between the two passes.
constexpr long long kColumnTile = 256;
constexpr long long kRowBlock = 32;
constexpr int kStrip = 2;

// (other[k] - cost[k]) / reg for k < len into q, padded with -inf to whole
// vectors; returns their maximum, NaN ignored as fmax does.
double quotients(const double* cost, const double* other, long long len, const Divisor& by_reg, double* q) {
  Vec mx = broadcast(-kInf);
  long long k = 0;
  for (; k + kWidth <= len; k += kWidth) {
    const Vec v = divide(load(other + k) - load(cost + k), by_reg);
    store(q + k, v);
    mx = max_ignoring_nan(v, mx);
  }
  if (k < len) {
    const Vec v = divide(load_first(other + k, len - k, 0.0) - load_first(cost + k, len - k, 0.0), by_reg);
    const Vec padded = select(lanes_below(len - k), v, broadcast(-kInf));
    store(q + k, padded);
    mx = max_ignoring_nan(padded, mx);
  }
  return max_lanes(mx);
}

// Quotients per chunk of a row: a chunk stays in the core's first-level cache
// between the pass that finds its maximum and the pass that adds its
// exponentials.
constexpr long long kRowChunk = 2048;

// reg * (log_marginal - log sum_k exp((other[k] - cost[k]) / reg)) over one
// contiguous row, with the maximum shifted out: chunk by chunk, the running
// sum rescaled whenever a chunk raises the maximum. As in the kernel, a row
// whose quotients are all -inf or NaN gives NaN.
double row_update(const double* cost, const double* other, long long len, double log_marginal, double reg,
                  const Divisor& by_reg, std::vector<double>& q) {
  q.resize(static_cast<size_t>(whole_vectors(std::min(len, kRowChunk))));
  const Vec minus_inf = broadcast(-kInf);
  double top = -kInf;
  Vec sum = broadcast(0.0);
  for (long long k0 = 0; k0 < len; k0 += kRowChunk) {
    const long long count = std::min(kRowChunk, len - k0);
    const double chunk_top = std::fmax(quotients(cost + k0, other + k0, count, by_reg, q.data()), top);
    if (chunk_top > top) {
      sum *= broadcast(std::exp(top - chunk_top));
      top = chunk_top;
    }
    const Vec shift = broadcast(top);
    for (long long k = 0; k < count; k += kWidth) {
      const Vec v = load(q.data() + k);
      // A -inf quotient (padding included) adds 0, also while the maximum is
      // still -inf (where exp would give NaN).
      sum += select(equal(v, minus_inf), broadcast(0.0), exp(v - shift));
    }
  }
  const double total = top == -kInf ? std::nan("") : sum_lanes(sum);
  return reg * (log_marginal - (top + std::log(total)));
}

// The quotients (a - row[c + l]) / reg of one vector of columns from c, -inf
// in the lanes at or past `width`.
Vec column_quotients(const double* row, long long c, long long width, Vec a, const Divisor& by_reg) {
  const long long count = width - c;
  if (count >= kWidth) return divide(a - load(row + c), by_reg);
  if (count <= 0) return broadcast(-kInf);
  return select(lanes_below(count), divide(a - load_first(row + c, count, 0.0), by_reg), broadcast(-kInf));
}

// Per-column log-sum-exp of (alpha[i] - M[i][j]) / reg over every row, for the
// columns [j0, j0 + width), row block by row block: a pass along the block's
// rows stores their quotients and finds each column's maximum; then, strip by
// strip of kStrip vectors of columns whose running sums stay in registers, a
// pass down the stored quotients adds their exponentials, the running sums
// rescaled first whenever the block raised a column's maximum.
void column_tile_update(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                        int m, long long j0, long long width) {
  const long long strip = kStrip * kWidth;
  const long long padded = (width + strip - 1) / strip * strip;
  std::vector<double> mx(static_cast<size_t>(padded), -kInf);
  std::vector<double> sum(static_cast<size_t>(padded), 0.0);
  std::vector<double> block_max(static_cast<size_t>(padded));
  std::vector<double> q(static_cast<size_t>(kRowBlock * padded));
  const Divisor by_reg(reg);
  const Vec minus_inf = broadcast(-kInf);

  for (long long i0 = 0; i0 < n; i0 += kRowBlock) {
    const long long rows = std::min(kRowBlock, n - i0);
    std::fill(block_max.begin(), block_max.end(), -kInf);
    for (long long i = 0; i < rows; ++i) {
      const double* row = M + (i0 + i) * m + j0;
      const Vec a = broadcast(alpha[i0 + i]);
      double* qi = q.data() + i * padded;
      for (long long c = 0; c < padded; c += kWidth) {
        const Vec v = column_quotients(row, c, width, a, by_reg);
        store(qi + c, v);
        store(block_max.data() + c, max_ignoring_nan(v, load(block_max.data() + c)));
      }
    }
    for (long long c0 = 0; c0 < padded; c0 += strip) {
      Vec top[kStrip];
      Vec acc[kStrip];
      for (int s = 0; s < kStrip; ++s) {
        const long long c = c0 + s * kWidth;
        const Vec old_max = load(mx.data() + c);
        top[s] = max_ignoring_nan(load(block_max.data() + c), old_max);
        const Vec old_sum = load(sum.data() + c);
        acc[s] = select(greater(top[s], old_max), old_sum * exp(old_max - top[s]), old_sum);
      }
      for (long long i = 0; i < rows; ++i) {
        const double* qi = q.data() + i * padded + c0;
        for (int s = 0; s < kStrip; ++s) {
          const Vec v = load(qi + s * kWidth);
          // A -inf quotient adds 0, also while the column's maximum is still
          // -inf (where exp would give NaN).
          acc[s] += select(equal(v, minus_inf), broadcast(0.0), exp(v - top[s]));
        }
      }
      for (int s = 0; s < kStrip; ++s) {
        store(mx.data() + c0 + s * kWidth, top[s]);
        store(sum.data() + c0 + s * kWidth, acc[s]);
      }
    }
  }
  for (long long k = 0; k < width; ++k) {
    // A column without a finite or +inf quotient: NaN, as in the kernel.
    const double s = mx[static_cast<size_t>(k)] == -kInf ? std::nan("") : sum[static_cast<size_t>(k)];
    beta[j0 + k] = reg * (log_b[j0 + k] - (mx[static_cast<size_t>(k)] + std::log(s)));
  }
}

// exp(((alpha_i + beta_j) - M_ij) / reg) for the row i, a vector at a time;
// calls emit(k, values) for each vector of columns from k (lanes past m hold 0).
template <typename Emit>
void plan_row(const double* row, double alpha_i, const double* beta, int m, const Divisor& by_reg, const Emit& emit) {
  const Vec a = broadcast(alpha_i);
  long long k = 0;
  for (; k + kWidth <= m; k += kWidth) emit(k, exp(divide((a + load(beta + k)) - load(row + k), by_reg)));
  if (k < m) {
    const long long rest = m - k;
    const Vec t = exp(divide((a + load_first(beta + k, rest, 0.0)) - load_first(row + k, rest, 0.0), by_reg));
    emit(k, zero_beyond(t, rest));
  }
}

}  // namespace

void optimal_alpha(const HostLaunch&, const double* M, const double* beta, const double* log_a, double* alpha,
                   double reg, int n, int m) {
  const Divisor by_reg(reg);
  for_ranges(n, row_grain(n), [&](long long begin, long long end) {
    std::vector<double> q;
    for (long long i = begin; i < end; ++i) alpha[i] = row_update(M + i * m, beta, m, log_a[i], reg, by_reg, q);
  });
}

void optimal_beta(const HostLaunch&, const double* M, const double* alpha, const double* log_b, double* beta,
                  double reg, int n, int m) {
  // Narrower tiles where the columns are few, so that both threads get some.
  const long long tile = std::min(kColumnTile, whole_vectors(grain_for(m, 4, kWidth)));
  for_ranges(m, tile, [&](long long begin, long long end) {
    column_tile_update(M, alpha, log_b, beta, reg, n, m, begin, end - begin);
  });
}

void marginal_a(const HostLaunch&, const double* M, const double* alpha, const double* beta, double* r, double reg,
                int n, int m) {
  const Divisor by_reg(reg);
  for_ranges(n, row_grain(n), [&](long long begin, long long end) {
    for (long long i = begin; i < end; ++i) {
      Vec sum = broadcast(0.0);
      plan_row(M + i * m, alpha[i], beta, m, by_reg, [&](long long, Vec t) { sum += t; });
      r[i] = sum_lanes(sum);
    }
  });
}

void transport_plan(const HostLaunch&, const double* M, const double* alpha, const double* beta, double* P,
                    double reg, int n, int m) {
  const Divisor by_reg(reg);
  for_ranges(n, row_grain(n), [&](long long begin, long long end) {
    for (long long i = begin; i < end; ++i) {
      double* out = P + i * m;
      plan_row(M + i * m, alpha[i], beta, m, by_reg, [&](long long k, Vec t) {
        if (k + kWidth <= m) {
          store(out + k, t);
        } else {
          store_first(out + k, t, m - k);
        }
      });
    }
  });
}

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
