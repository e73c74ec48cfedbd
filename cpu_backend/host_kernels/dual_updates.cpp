// Block-coordinate Sinkhorn on the host: the exact dual updates with their
// single-pass log-sum-exp (logsumexp.cuh), the iterate difference and the plan,
// a vector of entries at a time. The beta update keeps the kernel's slabs of
// rows, so that its terms, and the kernel that merges them, are the same.
#include <algorithm>
#include <limits>
#include <vector>

#include "host_kernels.h"
#include "moments.cuh"
#include "parallel.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "simd.h"  // last

namespace host_kernels {
inline namespace HOST_KERNELS_ISA {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows per range of the row-wise kernels: enough ranges that two threads
// finish together.
long long row_grain(long long n) { return grain_for(n, 16, 4); }

// The column-wise update works on tiles of up to kColumnTile columns, a task
// per tile and slab, and on kBetaTasks tasks at least where the columns
// allow.
constexpr long long kColumnTile = 256;
constexpr long long kBetaTasks = 4;

// add_term of logsumexp.cuh, lane by lane.
void add_terms(Vec& mx, Vec& sum, Vec v) {
  const Mask skip = equal(v, broadcast(-kInf));
  const Mask rises = greater(v, mx);
  const Vec e = exp(broadcast(0.0) - abs(v - mx));
  const Vec added = select(rises, fmadd(sum, e, broadcast(1.0)), sum + e);
  sum = select(skip, sum, added);
  mx = select(rises, v, mx);
}

// merged of logsumexp.cuh, lane by lane: (mx, sum) takes in (other_mx, other_sum).
void merge_terms(Vec& mx, Vec& sum, Vec other_mx, Vec other_sum) {
  const Vec minus_inf = broadcast(-kInf);
  const Mask swap = greater(other_mx, mx);
  const Vec high_mx = select(swap, other_mx, mx);
  const Vec high_sum = select(swap, other_sum, sum);
  const Vec low_mx = select(swap, mx, other_mx);
  const Vec low_sum = select(swap, sum, other_sum);
  const Vec both_sum = fmadd(low_sum, exp(low_mx - high_mx), high_sum);
  const Vec zero = broadcast(0.0);
  const Mask other_empty = both(equal(other_mx, minus_inf), equal(other_sum, zero));
  const Mask this_empty = both(equal(mx, minus_inf), equal(sum, zero));
  sum = select(other_empty, sum, select(this_empty, other_sum, both_sum));
  mx = select(other_empty, mx, select(this_empty, other_mx, high_mx));
}

// log_of_sum of logsumexp.cuh, lane by lane.
Vec log_of_sums(Vec mx, Vec sum) {
  return select(equal(mx, broadcast(-kInf)), broadcast(std::numeric_limits<double>::quiet_NaN()), mx + log(sum));
}

// The terms exp((other[k] - cost[k]) / reg) of one contiguous row into (mx,
// sum), lane l taking the columns k = l (mod kWidth).
void row_terms(const double* cost, const double* other, long long len, const Divisor& by_reg, Vec& mx, Vec& sum) {
  mx = broadcast(-kInf);
  sum = broadcast(0.0);
  long long k = 0;
  for (; k + kWidth <= len; k += kWidth) add_terms(mx, sum, divide(load(other + k) - load(cost + k), by_reg));
  if (k < len) {
    const Vec v = divide(load_first(other + k, len - k, 0.0) - load_first(cost + k, len - k, 0.0), by_reg);
    add_terms(mx, sum, select(lanes_below(len - k), v, broadcast(-kInf)));
  }
}

// The log-sum-exp of each of `rows` (at most kWidth) consecutive rows of
// length m from `cost` against `other` (row_terms), row r in lane r (NaN in
// the lanes past `rows`). Each row's lanes are merged in lane order, as
// merged() would one lane after the other, but for all the rows at once: a
// row of a small problem has few vectors, and merging its lanes one scalar
// exp at a time would cost about as much as summing them.
Vec rows_logsumexp(const double* cost, const double* other, long long m, long long rows, const Divisor& by_reg) {
  // [lane][row], on the stack: the transpose of the rows' lane sums.
  alignas(64) double lane_max[kWidth][kWidth];
  alignas(64) double lane_sum[kWidth][kWidth];
  for (long long r = 0; r < kWidth; ++r) {
    Vec mx = broadcast(-kInf);
    Vec sum = broadcast(0.0);
    if (r < rows) row_terms(cost + r * m, other, m, by_reg, mx, sum);
    alignas(64) double row_max[kWidth];
    alignas(64) double row_sum[kWidth];
    store(row_max, mx);
    store(row_sum, sum);
    for (int l = 0; l < kWidth; ++l) {
      lane_max[l][r] = row_max[l];
      lane_sum[l][r] = row_sum[l];
    }
  }
  Vec mx = broadcast(-kInf);
  Vec sum = broadcast(0.0);
  for (int l = 0; l < kWidth; ++l) merge_terms(mx, sum, load(lane_max[l]), load(lane_sum[l]));
  return log_of_sums(mx, sum);
}

// The quotients (a - row[c + l]) / reg of one vector of columns from c, -inf
// (no term) in the lanes at or past `width`.
Vec column_quotients(const double* row, long long c, long long width, Vec a, const Divisor& by_reg) {
  const long long count = width - c;
  if (count >= kWidth) return divide(a - load(row + c), by_reg);
  if (count <= 0) return broadcast(-kInf);
  return select(lanes_below(count), divide(a - load_first(row + c, count, 0.0), by_reg), broadcast(-kInf));
}

// The terms of the columns [j0, j0 + width) over the rows of one slab of the
// kernel's grid (block rows of `block_rows` rows, every `slabs`-th from
// `slab`), row by row, into the slab's terms.
void slab_tile_terms(const double* M, const double* alpha, double* slab_terms, double reg, int n, int m,
                     long long slab, long long slabs, long long block_rows, long long j0, long long width) {
  // On the stack: a pool thread's first heap allocation would set up a malloc
  // arena for it (tens of MB of address space) in the middle of a solve.
  const long long padded = whole_vectors(width);
  alignas(64) double mx[kColumnTile];
  alignas(64) double sum[kColumnTile];
  std::fill(mx, mx + padded, -kInf);
  std::fill(sum, sum + padded, 0.0);
  const Divisor by_reg(reg);
  for (long long first = slab * block_rows; first < n; first += slabs * block_rows) {
    for (long long i = first; i < std::min<long long>(first + block_rows, n); ++i) {
      const double* row = M + i * m + j0;
      const Vec a = broadcast(alpha[i]);
      for (long long c = 0; c < padded; c += kWidth) {
        Vec column_max = load(mx + c);
        Vec column_sum = load(sum + c);
        add_terms(column_max, column_sum, column_quotients(row, c, width, a, by_reg));
        store(mx + c, column_max);
        store(sum + c, column_sum);
      }
    }
  }
  std::copy(mx, mx + width, slab_terms + slab * m + j0);
  std::copy(sum, sum + width, slab_terms + (slabs + slab) * m + j0);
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

// The problems of a batch that still move, in order.
std::vector<long long> moving_problems(const BatchStrides& batch, const int* active) {
  std::vector<long long> problems;
  for (long long p = 0; p < batch.count; ++p) {
    if (active == nullptr || active[p] != 0) problems.push_back(p);
  }
  return problems;
}

// Problems at a time of the vector-sized kernels: enough tasks that two
// threads finish together.
long long problem_grain(size_t problems) { return grain_for(static_cast<long long>(problems), 8, 1); }

}  // namespace

// The rows of all moving problems share out the work, kWidth rows of one
// problem at a time; each problem's squared errors add up row by row, so a
// problem's partial has the same bits alone and in any batch.
void optimal_alpha(const HostLaunch& shape, const double* M, const double* beta, const double* log_a,
                   const double* alpha_prev, double* alpha, double* partial_error, double reg, int n, int m,
                   BatchStrides batch, const int* active) {
  const std::vector<long long> problems = moving_problems(batch, active);
  const long long groups = range_count(n, kWidth);  // of rows, per problem
  const long long count = static_cast<long long>(problems.size()) * groups;
  const bool errors = alpha_prev != nullptr && partial_error != nullptr;
  std::vector<double> row_error(errors ? problems.size() * static_cast<size_t>(n) : 0);
  const Divisor by_reg(reg);
  const Vec reg_vec = broadcast(reg);
  for_ranges(count, grain_for(count, 16, 1), [&](long long begin, long long end) {
    for (long long g = begin; g < end; ++g) {
      const size_t k = static_cast<size_t>(g / groups);
      const long long p = problems[k];
      const long long i0 = g % groups * kWidth;
      const long long rows = std::min<long long>(kWidth, n - i0);
      const Vec lse = rows_logsumexp(M + p * batch.cost + i0 * m, beta + p * batch.duals, m, rows, by_reg);
      const Vec log_a_rows = load_first(log_a + p * batch.source + i0, rows, 0.0);
      store_first(alpha + p * batch.duals + i0, reg_vec * (log_a_rows - lse), rows);
      if (errors) {
        // As the kernel: the row sum at alpha_prev against a_i, through expm1.
        const Vec previous = load_first(alpha_prev + p * batch.duals + i0, rows, 0.0);
        const Vec residual = exp(log_a_rows) * expm1(divide(previous, by_reg) + lse - log_a_rows);
        store_first(row_error.data() + k * n + i0, residual * residual, rows);
      }
    }
  });
  if (!errors) return;
  for (size_t k = 0; k < problems.size(); ++k) {
    double total = 0.0;
    for (long long i = 0; i < n; ++i) total += row_error[k * n + static_cast<size_t>(i)];
    write_partials(partial_error + problems[k] * shape.grid.x, shape.grid.x, total);
  }
}

void optimal_beta(const HostLaunch& shape, const double* M, const double* alpha, double* slab_terms, double reg,
                  int n, int m, BatchStrides batch, const int* active) {
  const std::vector<long long> problems = moving_problems(batch, active);
  const long long slabs = shape.grid.y;
  const long long block_rows = shape.block.y;
  // Narrower tiles where the problems' slabs are fewer than the tasks two
  // threads need to finish together; else a problem's slab in one task (up
  // to kColumnTile columns), so that a small problem's few columns are not
  // cut into tasks that cost more to hand out than to run.
  const long long slab_count = slabs * std::max<long long>(static_cast<long long>(problems.size()), 1);
  const long long tile =
      std::min(kColumnTile, whole_vectors(grain_for(m, std::max(kBetaTasks / slab_count, 1LL), kWidth)));
  const long long tiles = range_count(m, tile);
  const long long tasks_per_problem = slabs * tiles;
  cpu_device::parallel_for(static_cast<unsigned long long>(tasks_per_problem * static_cast<long long>(problems.size())),
                           [&](unsigned long long task_index) {
                             const FlushSubnormals flush;
                             const long long task = static_cast<long long>(task_index);
                             const long long p = problems[static_cast<size_t>(task / tasks_per_problem)];
                             const long long slab = task % tasks_per_problem / tiles;
                             const long long j0 = task % tiles * tile;
                             slab_tile_terms(M + p * batch.cost, alpha + p * batch.duals,
                                             slab_terms + p * 2 * slabs * m, reg, n, m, slab, slabs, block_rows, j0,
                                             std::min(tile, m - j0));
                           });
}

void optimal_beta_finish(const HostLaunch&, const double* slab_terms, const double* log_b, double* beta, double reg,
                         int m, int slabs, BatchStrides batch, const int* active) {
  const std::vector<long long> problems = moving_problems(batch, active);
  const Vec reg_vec = broadcast(reg);
  for_ranges(static_cast<long long>(problems.size()), problem_grain(problems.size()), [&](long long begin,
                                                                                           long long end) {
    for (long long k = begin; k < end; ++k) {
      const long long p = problems[static_cast<size_t>(k)];
      const double* terms = slab_terms + p * 2 * slabs * m;
      const double* log_b_p = log_b + p * batch.target;
      double* beta_p = beta + p * batch.duals;
      for (long long j0 = 0; j0 < m; j0 += kWidth) {
        const long long lanes = std::min<long long>(kWidth, m - j0);
        Vec mx = broadcast(-kInf);
        Vec sum = broadcast(0.0);
        for (long long s = 0; s < slabs; ++s) {
          merge_terms(mx, sum, load_first(terms + s * m + j0, lanes, -kInf),
                      load_first(terms + (slabs + s) * m + j0, lanes, 0.0));
        }
        store_first(beta_p + j0, reg_vec * (load_first(log_b_p + j0, lanes, 0.0) - log_of_sums(mx, sum)), lanes);
      }
    }
  });
}

void iterate_difference(const HostLaunch& shape, const double* alpha, const double* beta, const double* alpha_prev,
                        const double* beta_prev, int n, int m, double* partials, BatchStrides batch,
                        const int* active) {
  const std::vector<long long> problems = moving_problems(batch, active);
  const long long region = kIterateDifferenceValues * std::max(shape.grid.x, 1u);
  for_ranges(static_cast<long long>(problems.size()), problem_grain(problems.size()), [&](long long begin,
                                                                                           long long end) {
    for (long long k = begin; k < end; ++k) {
      const long long p = problems[static_cast<size_t>(k)];
      const long long offset = p * batch.duals;
      Moments alpha_change;
      Moments beta_change;
      for (long long i = 0; i < n; ++i) add_value(alpha_change, alpha[offset + i] - alpha_prev[offset + i]);
      for (long long j = 0; j < m; ++j) add_value(beta_change, beta[offset + j] - beta_prev[offset + j]);
      // All in the first block's values; the other blocks had no elements.
      double* out = partials + p * region;
      std::fill(out, out + region, 0.0);
      store_moments(out, alpha_change);
      store_moments(out + 3, beta_change);
    }
  });
}

void transport_plan(const HostLaunch&, const double* M, const double* alpha, const double* beta, double* P,
                    double reg, int n, int m, BatchStrides batch) {
  const Divisor by_reg(reg);
  const long long rows = static_cast<long long>(batch.count) * n;
  for_ranges(rows, row_grain(rows), [&](long long begin, long long end) {
    for (long long r = begin; r < end; ++r) {
      const long long p = r / n;
      const long long i = r % n;
      double* out = P + r * m;
      plan_row(M + p * batch.cost + i * m, alpha[p * batch.duals + i], beta + p * batch.duals, m, by_reg,
               [&](long long k, Vec t) {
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
