// Block-coordinate Sinkhorn on the host: the exact dual updates, the iterate
// difference and the plan, a vector of entries at a time. Where the kernels'
// single-pass log-sum-exp (logsumexp.cuh) rescales its running sum whenever
// the maximum rises, each exp waiting for the last maximum, the dual updates
// here sum a chunk of terms held on the stack against the chunk's own maximum
// and merge the chunks as the kernels merge partial sums: M is still read
// once, with fewer operations per term besides its exp. The beta update keeps
// the kernel's slabs of rows, so that its terms, and the kernel that merges
// them, are the same.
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

// Quotients (alpha_i - M_ij) / reg that the updates keep on the stack at a
// time, between their maxima and their exponentials: the alpha update's
// columns of a row (a multiple of every vector width), the beta update's rows
// times its tile's columns (at least 32 rows).
constexpr long long kRowChunk = 512;
constexpr long long kColumnChunk = 32 * kColumnTile;

// merged of logsumexp.cuh, lane by lane: (mx, sum) takes in (other_mx, other_sum).
void merge_terms(Vec& mx, Vec& sum, Vec other_mx, Vec other_sum) {
  const Vec minus_inf = broadcast(-kInf);
  const Mask swap = greater(other_mx, mx);
  const Vec high_mx = select(swap, other_mx, mx);
  const Vec high_sum = select(swap, other_sum, sum);
  const Vec low_mx = select(swap, mx, other_mx);
  const Vec low_sum = select(swap, sum, other_sum);
  const Vec both_sum = fmadd(low_sum, exp_of_nonpositive(low_mx - high_mx), high_sum);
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

// Adds to (mx, sum) the terms exp(v) of the quotients v at values[k * stride]
// for k < count, whose lane-wise maximum (NaN aside) is chunk_max: their
// exponentials against that maximum, which wait for no running maximum and
// need no rescaling, merged as merge_terms does (taken as they are where
// (mx, sum) has no terms yet: `first`).
void add_quotients(Vec& mx, Vec& sum, const double* values, long long count, long long stride, Vec chunk_max,
                   bool first) {
  // A lane without terms (all -inf) against 0: its exponentials are 0, and
  // a NaN term still makes its sum NaN.
  const Vec shift = select(equal(chunk_max, broadcast(-kInf)), broadcast(0.0), chunk_max);
  Vec chunk_sum = broadcast(0.0);
  for (long long k = 0; k < count; ++k) chunk_sum = chunk_sum + exp_of_nonpositive(load(values + k * stride) - shift);
  if (first) {
    mx = chunk_max;
    sum = chunk_sum;
  } else {
    merge_terms(mx, sum, chunk_max, chunk_sum);
  }
}

// The terms exp((other[k] - cost[k]) / reg) of one contiguous row into (mx,
// sum), lane l taking the columns k = l (mod kWidth): kRowChunk columns at a
// time, their quotients kept on the stack between their maximum and their
// exponentials (add_quotients).
void row_terms(const double* cost, const double* other, long long len, const Divisor& by_reg, Vec& mx, Vec& sum) {
  alignas(64) double quotients[kRowChunk];
  mx = broadcast(-kInf);
  sum = broadcast(0.0);
  for (long long k0 = 0; k0 < len; k0 += kRowChunk) {
    const long long count = std::min(kRowChunk, len - k0);
    Vec chunk_max = broadcast(-kInf);
    long long k = 0;
    for (; k + kWidth <= count; k += kWidth) {
      const Vec v = divide(load(other + k0 + k) - load(cost + k0 + k), by_reg);
      store(quotients + k, v);
      chunk_max = max_ignoring_nan(v, chunk_max);
    }
    if (k < count) {
      const Vec v = divide(load_first(other + k0 + k, count - k, 0.0) - load_first(cost + k0 + k, count - k, 0.0),
                           by_reg);
      const Vec kept = select(lanes_below(count - k), v, broadcast(-kInf));
      store(quotients + k, kept);
      chunk_max = max_ignoring_nan(kept, chunk_max);
    }
    add_quotients(mx, sum, quotients, range_count(count, kWidth), kWidth, chunk_max, k0 == 0);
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
// `slab`), into the slab's terms: a chunk of the slab's rows at a time, their
// quotients kept on the stack between their column maxima and their
// exponentials (add_quotients).
void slab_tile_terms(const double* M, const double* alpha, double* slab_terms, double reg, int n, int m,
                     long long slab, long long slabs, long long block_rows, long long j0, long long width) {
  // On the stack: a pool thread's first heap allocation would set up a malloc
  // arena for it (tens of MB of address space) in the middle of a solve.
  const long long padded = whole_vectors(width);
  alignas(64) double mx[kColumnTile];
  alignas(64) double sum[kColumnTile];
  alignas(64) double chunk_max[kColumnTile];
  alignas(64) double quotients[kColumnChunk];
  std::fill(mx, mx + padded, -kInf);
  std::fill(sum, sum + padded, 0.0);
  const long long chunk_rows = kColumnChunk / padded;
  long long rows = 0;  // in the chunk so far
  bool first = true;
  const auto add_chunk = [&] {
    for (long long c = 0; c < padded; c += kWidth) {
      Vec column_max = load(mx + c);
      Vec column_sum = load(sum + c);
      add_quotients(column_max, column_sum, quotients + c, rows, padded, load(chunk_max + c), first);
      store(mx + c, column_max);
      store(sum + c, column_sum);
    }
    first = false;
    rows = 0;
  };
  const Divisor by_reg(reg);
  for (long long first_row = slab * block_rows; first_row < n; first_row += slabs * block_rows) {
    for (long long i = first_row; i < std::min<long long>(first_row + block_rows, n); ++i) {
      if (rows == 0) std::fill(chunk_max, chunk_max + padded, -kInf);
      const double* row = M + i * m + j0;
      const Vec a = broadcast(alpha[i]);
      double* row_quotients = quotients + rows * padded;
      for (long long c = 0; c < padded; c += kWidth) {
        const Vec v = column_quotients(row, c, width, a, by_reg);
        store(row_quotients + c, v);
        store(chunk_max + c, max_ignoring_nan(v, load(chunk_max + c)));
      }
      if (++rows == chunk_rows) add_chunk();
    }
  }
  if (rows > 0) add_chunk();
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

// The moments of the differences x[i] - y[i], i < count, as add_value leaves
// them up to rounding, a vector at a time: the mean first, then the squared
// deviations from it (without the division per value that adding them one
// by one takes).
Moments difference_moments(const double* x, const double* y, long long count) {
  if (count == 0) return {};
  const auto difference = [&](long long i) {
    return i + kWidth <= count ? load(x + i) - load(y + i)
                               : zero_beyond(load_first(x + i, count - i, 0.0) - load_first(y + i, count - i, 0.0),
                                             count - i);
  };
  Vec total = broadcast(0.0);
  for (long long i = 0; i < count; i += kWidth) total = total + difference(i);
  const double mean = sum_lanes(total) / static_cast<double>(count);
  Vec squares = broadcast(0.0);
  for (long long i = 0; i < count; i += kWidth) {
    const Vec deviation = zero_beyond(difference(i) - broadcast(mean), count - i);
    squares = fmadd(deviation, deviation, squares);
  }
  return {static_cast<double>(count), mean, sum_lanes(squares)};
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
      // All in the first block's values; the other blocks had no elements.
      double* out = partials + p * region;
      std::fill(out, out + region, 0.0);
      store_moments(out, difference_moments(alpha + offset, alpha_prev + offset, n));
      store_moments(out + 3, difference_moments(beta + offset, beta_prev + offset, m));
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
