#include "sinkhorn_bcd_kernel.cuh"

#include <algorithm>
#include <cmath>
#include <vector>

#include "device_resources.cuh"
#include "error_check.cuh"
#include "launch_config.cuh"
#include "logsumexp.cuh"
#include "moments.cuh"
#include "utils.cuh"

namespace {

constexpr unsigned int kUpdateThreads = 256;
// The beta update's tiles: one warp per row on 32 consecutive columns, 8 rows
// of the slab at a time.
constexpr unsigned int kTileColumns = 32;
constexpr unsigned int kTileRows = 8;
// Rows of a slab at least: the slabs' terms (16 bytes per slab and column,
// written and read back) then cost at most an eighth of a double per element
// of M, against the 8 bytes of the pass itself.
constexpr unsigned int kMinSlabRows = 128;
constexpr unsigned int kPlanTile = 16;
constexpr unsigned int kMaxPlanBlocks = 64;

// A dual update takes one block per row, at most `limit` of them
// (max_grid_stride_blocks()); blocks loop over further rows.
unsigned int alpha_blocks(int n, unsigned int limit) { return std::min(static_cast<unsigned int>(n), limit); }

// The beta update's grid: every column in one row of tiles, and as many slabs
// of rows as keep the grid within `limit` blocks and each slab at least
// kMinSlabRows rows.
dim3 beta_grid(int n, int m, unsigned int limit) {
  const unsigned int tiles = (static_cast<unsigned int>(m) + kTileColumns - 1) / kTileColumns;
  const unsigned int slabs = std::min((static_cast<unsigned int>(n) + kMinSlabRows - 1) / kMinSlabRows,
                                      std::max(1u, limit / tiles));
  return dim3(tiles, std::max(slabs, 1u));
}

}  // namespace

// Row and column loops count in 64 bits: with n * m < 2^31, n or m alone may lie
// within one stride of INT_MAX, where a 32-bit index would wrap negative. A
// block skips a problem that no longer moves as a whole, so its barriers stay
// uniform.
__device__ inline bool moves(const int* active, long long p) { return active == nullptr || active[p] != 0; }

__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, const double* alpha_prev,
                                     double* alpha, double* partial_error, double reg, int n, int m,
                                     BatchStrides batch, const int* active) {
  for (long long p = blockIdx.z; p < batch.count; p += gridDim.z) {
    if (!moves(active, p)) continue;
    const double* cost = M + p * batch.cost;
    const double* beta_p = beta + p * batch.duals;
    const double* log_a_p = log_a + p * batch.source;
    double* alpha_p = alpha + p * batch.duals;
    const double* alpha_prev_p = alpha_prev != nullptr ? alpha_prev + p * batch.duals : nullptr;
    double error = 0.0;  // thread 0's: the squared row-marginal errors of the block's rows
    for (long long i = blockIdx.x; i < n; i += gridDim.x) {
      const double* row = cost + i * m;
      LogSumExp terms;
      for (long long k = threadIdx.x; k < m; k += blockDim.x) add_term(terms, (beta_p[k] - row[k]) / reg);
      terms = block_logsumexp(terms);
      if (threadIdx.x == 0) {
        const double lse = log_of_sum(terms);
        alpha_p[i] = reg * (log_a_p[i] - lse);
        if (alpha_prev_p != nullptr) {
          // The row sum at alpha_prev is exp(alpha_prev_i / reg + lse); against
          // a_i, relative to it, through expm1 for the digits near convergence.
          const double residual = exp(log_a_p[i]) * expm1(alpha_prev_p[i] / reg + lse - log_a_p[i]);
          error = fma(residual, residual, error);
        }
      }
    }
    if (threadIdx.x == 0 && partial_error != nullptr) partial_error[p * gridDim.x + blockIdx.x] = error;
  }
}

__global__ void optimal_beta_kernel(const double* M, const double* alpha, double* slab_terms, double reg, int n,
                                    int m, BatchStrides batch, const int* active) {
  __shared__ double row_max[kTileRows][kTileColumns];
  __shared__ double row_sum[kTileRows][kTileColumns];
  const long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  for (long long p = blockIdx.z; p < batch.count; p += gridDim.z) {
    if (!moves(active, p)) continue;
    const double* cost = M + p * batch.cost;
    const double* alpha_p = alpha + p * batch.duals;
    LogSumExp terms;
    if (j < m) {
      for (long long i = static_cast<long long>(blockIdx.y) * blockDim.y + threadIdx.y; i < n;
           i += static_cast<long long>(blockDim.y) * gridDim.y) {
        add_term(terms, (alpha_p[i] - cost[i * m + j]) / reg);
      }
    }
    row_max[threadIdx.y][threadIdx.x] = terms.max;
    row_sum[threadIdx.y][threadIdx.x] = terms.sum;
    __syncthreads();
    if (threadIdx.y == 0 && j < m) {
      for (unsigned int r = 1; r < blockDim.y; ++r) {
        terms = merged(terms, LogSumExp{row_max[r][threadIdx.x], row_sum[r][threadIdx.x]});
      }
      double* terms_p = slab_terms + p * 2 * gridDim.y * m;
      const long long slab = blockIdx.y;
      terms_p[slab * m + j] = terms.max;
      terms_p[(gridDim.y + slab) * m + j] = terms.sum;
    }
    // The next problem's rows overwrite the shared tile.
    __syncthreads();
  }
}

__global__ void optimal_beta_finish_kernel(const double* slab_terms, const double* log_b, double* beta, double reg,
                                           int m, int slabs, BatchStrides batch, const int* active) {
  for (long long p = blockIdx.z; p < batch.count; p += gridDim.z) {
    if (!moves(active, p)) continue;
    const double* terms_p = slab_terms + p * 2 * slabs * m;
    const double* log_b_p = log_b + p * batch.target;
    double* beta_p = beta + p * batch.duals;
    for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m;
         j += static_cast<long long>(gridDim.x) * blockDim.x) {
      LogSumExp terms;
      for (long long s = 0; s < slabs; ++s) {
        terms = merged(terms, LogSumExp{terms_p[s * m + j], terms_p[(slabs + s) * m + j]});
      }
      beta_p[j] = reg * (log_b_p[j] - log_of_sum(terms));
    }
  }
}

__global__ void iterate_difference_kernel(const double* alpha, const double* beta, const double* alpha_prev,
                                          const double* beta_prev, int n, int m, double* partials,
                                          BatchStrides batch, const int* active) {
  const long long length = static_cast<long long>(n) + m;
  for (long long p = blockIdx.z; p < batch.count; p += gridDim.z) {
    if (!moves(active, p)) continue;
    const long long offset = p * batch.duals;
    Moments alpha_change;
    Moments beta_change;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < length;
         k += static_cast<long long>(gridDim.x) * blockDim.x) {
      if (k < n) {
        add_value(alpha_change, alpha[offset + k] - alpha_prev[offset + k]);
      } else {
        add_value(beta_change, beta[offset + k - n] - beta_prev[offset + k - n]);
      }
    }
    alpha_change = block_moments(alpha_change);
    beta_change = block_moments(beta_change);
    if (threadIdx.x == 0) {
      double* out = partials + kIterateDifferenceValues * (p * gridDim.x + blockIdx.x);
      store_moments(out, alpha_change);
      store_moments(out + 3, beta_change);
    }
  }
}

__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m, BatchStrides batch) {
  for (long long p = blockIdx.z; p < batch.count; p += gridDim.z) {
    const double* cost = M + p * batch.cost;
    const double* alpha_p = alpha + p * batch.duals;
    const double* beta_p = beta + p * batch.duals;
    double* plan = P + p * n * m;
    for (long long i = blockIdx.y * blockDim.y + threadIdx.y; i < n; i += gridDim.y * blockDim.y) {
      for (long long j = blockIdx.x * blockDim.x + threadIdx.x; j < m; j += gridDim.x * blockDim.x) {
        plan[i * m + j] = exp(((alpha_p[i] + beta_p[j]) - cost[i * m + j]) / reg);
      }
    }
  }
}

// Each update reads M once, along rows; the beta update's slabs write their
// terms and the finishing kernel reads them back. The vectors are read once.
// A batch moves this per problem, counted for all of them (an upper bound once
// some have stopped); a shared M is counted once per problem too, since each
// problem's blocks read it.
NIMBREL_DECLARE_TRAFFIC(optimal_alpha_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto alpha_prev,
                                                  auto, auto partial_error, auto, int n, int m,
                                                  BatchStrides batch, auto) {
  using namespace nimbrel::traffic;
  return batch.count * (contiguous(static_cast<double>(n) * m) + contiguous(m) + 2 * contiguous(n) +
                        (alpha_prev != nullptr ? contiguous(n) : 0.0) +
                        (partial_error != nullptr ? per_block(shape) : 0.0));
});
NIMBREL_DECLARE_TRAFFIC(optimal_beta_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, int n,
                                                 int m, BatchStrides batch, auto) {
  using namespace nimbrel::traffic;
  return batch.count * (contiguous(static_cast<double>(n) * m) + contiguous(n) +
                        2 * contiguous(shape.grid.y * static_cast<double>(m)));
});
NIMBREL_DECLARE_TRAFFIC(optimal_beta_finish_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, int m,
                                                        int slabs, BatchStrides batch, auto) {
  using namespace nimbrel::traffic;
  return batch.count * (2 * contiguous(slabs * static_cast<double>(m)) + 2 * contiguous(m));
});
NIMBREL_DECLARE_TRAFFIC(iterate_difference_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto,
                                                       int n, int m, auto, BatchStrides batch, auto) {
  using namespace nimbrel::traffic;
  return batch.count * (2 * contiguous(n) + 2 * contiguous(m) + per_block(shape, kIterateDifferenceValues));
});
// A half-warp of the 16 x 16 blocks reads 16 consecutive entries of a row.
NIMBREL_DECLARE_TRAFFIC(compute_transport_plan_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m,
                           BatchStrides batch) {
                          using namespace nimbrel::traffic;
                          return batch.count *
                                 (2 * contiguous(static_cast<double>(n) * m) + contiguous(n) + contiguous(m));
                        });

namespace {

// The grid layers of a batch's launches: one per problem up to the hardware's
// limit on gridDim.z, beyond which the layers loop over further problems.
constexpr unsigned int kMaxBatchLayers = 65535;
unsigned int batch_layers(int count) { return std::min(static_cast<unsigned int>(std::max(count, 1)), kMaxBatchLayers); }

dim3 layered(dim3 grid, const BatchStrides& batch) { return dim3(grid.x, grid.y, batch_layers(batch.count)); }

// The beta update of a batch into `beta`, through `workspace`
// (batch.count * beta_update_workspace(n, m) doubles).
void launch_beta_update(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                        int m, const BatchStrides& batch, const int* active, cudaStream_t stream, double* workspace) {
  const dim3 grid = beta_grid(n, m, max_grid_stride_blocks());
  nimbrel::launch_kernel(optimal_beta_kernel, layered(grid, batch), dim3(kTileColumns, kTileRows), 0, stream, M,
                         alpha, workspace, reg, n, m, batch, active);
  nimbrel::launch_kernel(optimal_beta_finish_kernel, layered(dim3(vector_blocks(m)), batch), dim3(kBlockThreads), 0,
                         stream, workspace, log_b, beta, reg, m, static_cast<int>(grid.y), batch, active);
}

dim3 plan_grid(int n, int m) {
  return dim3(std::min((static_cast<unsigned int>(m) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks),
              std::min((static_cast<unsigned int>(n) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks));
}

}  // namespace

size_t beta_update_workspace(int n, int m) {
  return 2 * static_cast<size_t>(beta_grid(n, m, max_grid_stride_blocks()).y) * static_cast<size_t>(m);
}

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream) {
  nimbrel::launch_kernel(optimal_alpha_kernel, dim3(alpha_blocks(n, max_grid_stride_blocks())), dim3(kUpdateThreads),
                         0, stream, M, beta, log_a, nullptr, alpha, nullptr, reg, n, m, BatchStrides{}, nullptr);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream, double* workspace) {
  launch_beta_update(M, alpha, log_b, beta, reg, n, m, BatchStrides{}, nullptr, stream, workspace);
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
  nimbrel::launch_kernel(compute_transport_plan_kernel, plan_grid(n, m), dim3(kPlanTile, kPlanTile), 0, nullptr, M,
                         alpha, beta, P, reg, n, m, BatchStrides{});
}

// With s the balancing move, the squared distance is
//   sum (da_i + s)^2 + sum (db_j - s)^2,  s = (sum db - sum da) / (n + m),
// which is the spread of each change about its mean plus
// n * m / (n + m) * (mean da + mean db)^2.
double iterate_difference(const Moments& alpha_change, const Moments& beta_change) {
  const double n = alpha_change.count;
  const double m = beta_change.count;
  const double offset = alpha_change.mean + beta_change.mean;
  return std::sqrt(alpha_change.m2 + beta_change.m2 + n * (m / (n + m)) * offset * offset);
}

namespace {

// The iterate difference from the partials of iterate_difference_kernel's
// `blocks` blocks, merged in block order.
double difference_of_partials(const double* partials, unsigned int blocks) {
  Moments alpha_change;
  Moments beta_change;
  for (unsigned int b = 0; b < blocks; ++b) {
    const double* p = partials + kIterateDifferenceValues * b;
    alpha_change = merged(alpha_change, load_moments(p));
    beta_change = merged(beta_change, load_moments(p + 3));
  }
  return iterate_difference(alpha_change, beta_change);
}

void launch_iterate_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m, double* partials, const BatchStrides& batch,
                               const int* active, cudaStream_t stream) {
  nimbrel::launch_kernel(iterate_difference_kernel, layered(dim3(vector_blocks(static_cast<long long>(n) + m)), batch),
                         dim3(kBlockThreads), 0, stream, alpha, beta, alpha_prev, beta_prev, n, m,
                         device_pointer_of_mapped(partials), batch, active);
}

}  // namespace

double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m) {
  const cudaStream_t stream = cudaStreamPerThread;
  const nimbrel::MappedBuffer<double> partials(kIterateDifferenceValues * kPartialsPerRegion);
  launch_iterate_difference(alpha, beta, alpha_prev, beta_prev, n, m, partials, BatchStrides{}, nullptr, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return difference_of_partials(partials, vector_blocks(static_cast<long long>(n) + m));
}

namespace {

// The two dual vectors of every problem that a BCD solve alternates between,
// each alpha then beta, a problem's n + m after the other's: an iteration reads
// one copy and writes the other, so that the iterate before it is still there
// for the stopping tests and, when they stop a problem, as its result.
struct DualPair {
  DualPair(int n_in, int m_in, int count_in)
      : n(n_in), m(m_in), count(count_in), duals(2 * static_cast<size_t>(count_in) * (n_in + m_in)) {}
  double* alpha(int k) const { return duals.get() + static_cast<size_t>(k) * count * (n + m); }
  double* beta(int k) const { return alpha(k) + n; }
  double* problem(int k, int p) const { return alpha(k) + static_cast<size_t>(p) * (n + m); }
  int n;
  int m;
  int count;
  nimbrel::DeviceBuffer<double> duals;
};

// Where a problem of a batch stands between iterations.
enum class ProblemState : int { iterating, marginal_test, stopped };

}  // namespace

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool input_on_device,
                       bool output_on_device, const IterationHook& hook) {
  cuda_sinkhorn_bcd_batch(M, a, b, P, reg, max_iter, tol, n, m, BcdBatch{}, niter, x0, dual, input_on_device,
                          output_on_device, hook);
}

namespace {

// cuda_sinkhorn_bcd_batch for problems solved in one pass per step.
void solve_together(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                    double tol, int n, int m, const BcdBatch& batch, int* niter, const double* x0, double* dual,
                    bool input_on_device, bool output_on_device, const IterationHook& hook) {
  using nimbrel::DeviceBuffer;
  const int count = batch.count;
  if (count <= 0) return;
  const size_t problems = static_cast<size_t>(count);
  const size_t nm = static_cast<size_t>(n) * m;
  const size_t cost_size = batch.shared_cost ? nm : problems * nm;
  const size_t source_size = batch.shared_source ? n : problems * n;
  const size_t target_size = batch.shared_target ? m : problems * m;
  const size_t dual_size = static_cast<size_t>(n) + m;
  const cudaMemcpyKind input_kind = input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  const cudaMemcpyKind output_kind = output_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  const cudaStream_t stream = cudaStreamPerThread;

  // Every buffer is freed however the solve ends.
  DeviceBuffer<double> cost_copy;
  DeviceBuffer<double> source_copy;
  DeviceBuffer<double> target_copy;
  DeviceBuffer<double> plan_buffer;
  if (!input_on_device) {
    cost_copy = DeviceBuffer<double>(cost_size);
    source_copy = DeviceBuffer<double>(source_size);
    target_copy = DeviceBuffer<double>(target_size);
    CUDA_CHECK(cudaMemcpy(cost_copy, M, sizeof(double) * cost_size, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(source_copy, a, sizeof(double) * source_size, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(target_copy, b, sizeof(double) * target_size, cudaMemcpyHostToDevice));
    M = cost_copy;
    a = source_copy;
    b = target_copy;
  }
  if (!output_on_device) plan_buffer = DeviceBuffer<double>(problems * nm);
  double* plan = output_on_device ? P : plan_buffer.get();

  const BatchStrides strides{count, batch.shared_cost ? 0 : static_cast<long long>(nm),
                             batch.shared_source ? 0 : static_cast<long long>(n),
                             batch.shared_target ? 0 : static_cast<long long>(m), static_cast<long long>(dual_size)};

  // The launch geometry, fixed for the call, sizes the temporaries: nothing is
  // allocated, freed or waited for on the whole device while iterating.
  const unsigned int grid_limit = max_grid_stride_blocks();
  const dim3 alpha_grid = layered(dim3(alpha_blocks(n, grid_limit)), strides);
  const unsigned int difference_blocks = vector_blocks(static_cast<long long>(n) + m);
  const DualPair duals(n, m, count);
  const DeviceBuffer<double> log_a(source_size);
  const DeviceBuffer<double> log_b(target_size);
  const DeviceBuffer<double> beta_workspace(problems * beta_update_workspace(n, m));
  // Mapped, so that the stopping tests need no copy: per problem, the alpha
  // update's row-marginal errors, one per block, then the iterate difference's
  // moments; after them, which problems still move (ints), written between
  // iterations. One allocation: page-locked memory costs a GPU hundreds of
  // microseconds per allocation, a good part of a small solve.
  const size_t error_stride = alpha_grid.x;
  const size_t difference_stride = kIterateDifferenceValues * difference_blocks;
  const size_t partials_size = problems * (error_stride + difference_stride);
  const size_t flag_doubles = (problems * sizeof(int) + sizeof(double) - 1) / sizeof(double);
  const nimbrel::MappedBuffer<double> partials(partials_size + flag_doubles);
  double* const error_partials = partials.get();
  double* const difference_partials = partials.get() + problems * error_stride;
  double* const device_error_partials = device_pointer_of_mapped(error_partials);
  int* const moving = reinterpret_cast<int*>(partials.get() + partials_size);
  int* const device_moving = reinterpret_cast<int*>(device_pointer_of_mapped(partials.get()) + partials_size);
  std::fill(moving, moving + count, 1);

  compute_log_vector_cuda(a, log_a, static_cast<int>(source_size), stream);
  compute_log_vector_cuda(b, log_b, static_cast<int>(target_size), stream);
  if (x0 != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(duals.alpha(0), x0, sizeof(double) * problems * dual_size, input_kind, stream));
  } else {
    CUDA_CHECK(cudaMemsetAsync(duals.alpha(0), 0, sizeof(double) * problems * dual_size, stream));
  }

  // The alpha update into `to` from the iterate in `from`, whose row-marginal
  // error it leaves in the partials; the beta update of `to`.
  const auto update_alpha = [&](int from, int to) {
    nimbrel::launch_kernel(optimal_alpha_kernel, alpha_grid, dim3(kUpdateThreads), 0, stream, M, duals.beta(from),
                           log_a.get(), duals.alpha(from), duals.alpha(to), device_error_partials, reg, n, m, strides,
                           device_moving);
  };
  const auto update_beta = [&](int to) {
    launch_beta_update(M, duals.alpha(to), log_b, duals.beta(to), reg, n, m, strides, device_moving, stream,
                       beta_workspace);
  };
  const auto difference = [&](int to, int from) {
    launch_iterate_difference(duals.alpha(to), duals.beta(to), duals.alpha(from), duals.beta(from), n, m,
                              difference_partials, strides, device_moving, stream);
  };

  // The cheap iterate difference decides until a problem's iterates settle
  // below 10 * tol; from the next iteration on, its row-marginal error does.
  // The latter is the one of the iterate in `current`, which the next alpha
  // update computes: that update is issued before the wait for the stopping
  // tests (one wait per iteration for the whole batch), and for the problems
  // the tests stop its result is left unused. A stopped problem's result stays
  // in the copy it stopped in (`result`), which its kernels no longer touch.
  std::vector<ProblemState> state(problems, ProblemState::iterating);
  std::vector<int> result(problems, 0);
  int current = 0;
  if (max_iter > 0) {
    update_alpha(0, 1);
    update_beta(1);
    difference(1, 0);
    current = 1;
  }
  int remaining = count;
  for (int k = 1; k <= max_iter && remaining > 0; ++k) {
    const int next = 1 - current;
    const bool last = k == max_iter;
    const bool any_marginal_test =
        std::find(state.begin(), state.end(), ProblemState::marginal_test) != state.end();
    const bool any_difference_test = std::find(state.begin(), state.end(), ProblemState::iterating) != state.end();
    if (any_marginal_test || !last) update_alpha(current, next);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    double largest_error = 0.0;
    for (size_t p = 0; p < problems; ++p) {
      if (state[p] == ProblemState::stopped) continue;
      const double tol_p = batch.tols != nullptr ? batch.tols[p] : tol;
      double error = 0.0;
      bool converged = false;
      if (state[p] == ProblemState::iterating) {
        error = difference_of_partials(difference_partials + p * difference_stride, difference_blocks);
        if (error < 10 * tol_p) state[p] = ProblemState::marginal_test;
      } else {
        error = std::sqrt(sum_partials(error_partials + p * error_stride, alpha_grid.x));
        converged = error < tol_p;
      }
      // A NaN error is the largest: the hook sees that a problem went wrong.
      if (!(error <= largest_error)) largest_error = error;
      niter[p] = k;
      if (batch.problem_report) batch.problem_report(static_cast<int>(p), IterationReport{k, error, std::nan("")});
      if (converged || last) {
        state[p] = ProblemState::stopped;
        result[p] = current;
        moving[p] = 0;
        --remaining;
      }
    }
    if (hook && !hook(IterationReport{k, largest_error, std::nan("")})) break;
    if (remaining == 0) break;
    update_beta(next);
    if (any_difference_test) difference(next, current);
    current = next;
  }
  for (size_t p = 0; p < problems; ++p) {
    if (state[p] != ProblemState::stopped) result[p] = current;
  }
  // Each problem's result into `current`, where the plan and the duals are
  // read: one copy per problem that stopped in the other one.
  for (size_t p = 0; p < problems; ++p) {
    if (result[p] == current) continue;
    CUDA_CHECK(cudaMemcpyAsync(duals.problem(current, static_cast<int>(p)), duals.problem(result[p], static_cast<int>(p)),
                               sizeof(double) * dual_size, cudaMemcpyDeviceToDevice, stream));
  }

  nimbrel::launch_kernel(compute_transport_plan_kernel, layered(plan_grid(n, m), strides), dim3(kPlanTile, kPlanTile),
                         0, nullptr, M, duals.alpha(current), duals.beta(current), plan, reg, n, m, strides);
  if (!output_on_device) {
    CUDA_CHECK(cudaMemcpy(P, plan_buffer, sizeof(double) * problems * nm, cudaMemcpyDeviceToHost));
  }
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpy(dual, duals.alpha(current), sizeof(double) * problems * dual_size, output_kind));
  }

  // Device outputs are complete, and no queued work uses the buffers any more.
  CUDA_CHECK(cudaDeviceSynchronize());
}

// Problems per pass: as many as have their cost matrices together in the
// device's L2, which each iteration then reads twice from the cache instead of
// device memory (at least one problem; a shared M is one matrix for all).
int problems_per_pass(int n, int m, const BcdBatch& batch) {
  if (batch.shared_cost) return batch.count;
  const size_t cost_bytes = sizeof(double) * static_cast<size_t>(n) * m;
  const size_t fitting = std::max<size_t>(device_cache_bytes() / cost_bytes, 1);
  return static_cast<int>(std::min<size_t>(fitting, static_cast<size_t>(batch.count)));
}

}  // namespace

void cuda_sinkhorn_bcd_batch(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                             double tol, int n, int m, const BcdBatch& batch, int* niter, const double* x0,
                             double* dual, bool input_on_device, bool output_on_device, const IterationHook& hook) {
  const int per_pass = problems_per_pass(n, m, batch);
  if (per_pass >= batch.count) {
    solve_together(M, a, b, P, reg, max_iter, tol, n, m, batch, niter, x0, dual, input_on_device, output_on_device,
                   hook);
    return;
  }
  const size_t nm = static_cast<size_t>(n) * m;
  const size_t dual_size = static_cast<size_t>(n) + m;
  std::fill(niter, niter + batch.count, 0);
  // A hook that stops the solve stops every later group before its first
  // iteration: their results are their start points.
  bool stopped = false;
  const IterationHook group_hook = [&](const IterationReport& report) {
    stopped = hook && !hook(report);
    return !stopped;
  };
  for (int first = 0; first < batch.count; first += per_pass) {
    BcdBatch group = batch;
    group.count = std::min(per_pass, batch.count - first);
    if (batch.tols != nullptr) group.tols = batch.tols + first;
    if (batch.problem_report) {
      group.problem_report = [&batch, first](int problem, const IterationReport& report) {
        batch.problem_report(first + problem, report);
      };
    }
    const size_t p = static_cast<size_t>(first);
    solve_together(batch.shared_cost ? M : M + p * nm, batch.shared_source ? a : a + p * n,
                   batch.shared_target ? b : b + p * m, P + p * nm, reg, stopped ? 0 : max_iter, tol, n, m, group,
                   niter + first, x0 != nullptr ? x0 + p * dual_size : nullptr,
                   dual != nullptr ? dual + p * dual_size : nullptr, input_on_device, output_on_device, group_hook);
  }
}
