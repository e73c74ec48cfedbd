#include "sinkhorn_bcd_kernel.cuh"

#include <algorithm>
#include <cmath>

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
// within one stride of INT_MAX, where a 32-bit index would wrap negative.
__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, const double* alpha_prev,
                                     double* alpha, double* partial_error, double reg, int n, int m) {
  double error = 0.0;  // thread 0's: the squared row-marginal errors of the block's rows
  for (long long i = blockIdx.x; i < n; i += gridDim.x) {
    const double* row = M + i * m;
    LogSumExp terms;
    for (long long k = threadIdx.x; k < m; k += blockDim.x) add_term(terms, (beta[k] - row[k]) / reg);
    terms = block_logsumexp(terms);
    if (threadIdx.x == 0) {
      const double lse = log_of_sum(terms);
      alpha[i] = reg * (log_a[i] - lse);
      if (alpha_prev != nullptr) {
        // The row sum at alpha_prev is exp(alpha_prev_i / reg + lse); against
        // a_i, relative to it, through expm1 for the digits near convergence.
        const double residual = exp(log_a[i]) * expm1(alpha_prev[i] / reg + lse - log_a[i]);
        error = fma(residual, residual, error);
      }
    }
  }
  if (threadIdx.x == 0 && partial_error != nullptr) partial_error[blockIdx.x] = error;
}

__global__ void optimal_beta_kernel(const double* M, const double* alpha, double* slab_terms, double reg, int n,
                                    int m) {
  __shared__ double row_max[kTileRows][kTileColumns];
  __shared__ double row_sum[kTileRows][kTileColumns];
  const long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  LogSumExp terms;
  if (j < m) {
    for (long long i = static_cast<long long>(blockIdx.y) * blockDim.y + threadIdx.y; i < n;
         i += static_cast<long long>(blockDim.y) * gridDim.y) {
      add_term(terms, (alpha[i] - M[i * m + j]) / reg);
    }
  }
  row_max[threadIdx.y][threadIdx.x] = terms.max;
  row_sum[threadIdx.y][threadIdx.x] = terms.sum;
  __syncthreads();
  if (threadIdx.y == 0 && j < m) {
    for (unsigned int r = 1; r < blockDim.y; ++r) terms = merged(terms, LogSumExp{row_max[r][threadIdx.x], row_sum[r][threadIdx.x]});
    const long long slab = blockIdx.y;
    slab_terms[slab * m + j] = terms.max;
    slab_terms[(gridDim.y + slab) * m + j] = terms.sum;
  }
}

__global__ void optimal_beta_finish_kernel(const double* slab_terms, const double* log_b, double* beta, double reg,
                                           int m, int slabs) {
  for (long long j = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; j < m;
       j += static_cast<long long>(gridDim.x) * blockDim.x) {
    LogSumExp terms;
    for (long long s = 0; s < slabs; ++s) {
      terms = merged(terms, LogSumExp{slab_terms[s * m + j], slab_terms[(slabs + s) * m + j]});
    }
    beta[j] = reg * (log_b[j] - log_of_sum(terms));
  }
}

__global__ void iterate_difference_kernel(const double* alpha, const double* beta, const double* alpha_prev,
                                          const double* beta_prev, int n, int m, double* partials) {
  Moments alpha_change;
  Moments beta_change;
  const long long length = static_cast<long long>(n) + m;
  for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < length;
       k += static_cast<long long>(gridDim.x) * blockDim.x) {
    if (k < n) {
      add_value(alpha_change, alpha[k] - alpha_prev[k]);
    } else {
      add_value(beta_change, beta[k - n] - beta_prev[k - n]);
    }
  }
  alpha_change = block_moments(alpha_change);
  beta_change = block_moments(beta_change);
  if (threadIdx.x == 0) {
    double* out = partials + kIterateDifferenceValues * blockIdx.x;
    store_moments(out, alpha_change);
    store_moments(out + 3, beta_change);
  }
}

__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m) {
  for (long long i = blockIdx.y * blockDim.y + threadIdx.y; i < n; i += gridDim.y * blockDim.y) {
    for (long long j = blockIdx.x * blockDim.x + threadIdx.x; j < m; j += gridDim.x * blockDim.x) {
      P[i * m + j] = exp(((alpha[i] + beta[j]) - M[i * m + j]) / reg);
    }
  }
}

// Each update reads M once, along rows; the beta update's slabs write their
// terms and the finishing kernel reads them back. The vectors are read once.
NIMBREL_DECLARE_TRAFFIC(optimal_alpha_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto alpha_prev,
                                                  auto, auto partial_error, auto, int n, int m) {
  using namespace nimbrel::traffic;
  return contiguous(static_cast<double>(n) * m) + contiguous(m) + 2 * contiguous(n) +
         (alpha_prev != nullptr ? contiguous(n) : 0.0) + (partial_error != nullptr ? per_block(shape) : 0.0);
});
NIMBREL_DECLARE_TRAFFIC(optimal_beta_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, int n,
                                                 int m) {
  using namespace nimbrel::traffic;
  return contiguous(static_cast<double>(n) * m) + contiguous(n) + 2 * contiguous(shape.grid.y * static_cast<double>(m));
});
NIMBREL_DECLARE_TRAFFIC(optimal_beta_finish_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, int m,
                                                        int slabs) {
  using namespace nimbrel::traffic;
  return 2 * contiguous(slabs * static_cast<double>(m)) + 2 * contiguous(m);
});
NIMBREL_DECLARE_TRAFFIC(iterate_difference_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto,
                                                       int n, int m, auto) {
  using namespace nimbrel::traffic;
  return 2 * contiguous(n) + 2 * contiguous(m) + per_block(shape, kIterateDifferenceValues);
});
// A half-warp of the 16 x 16 blocks reads 16 consecutive entries of a row.
NIMBREL_DECLARE_TRAFFIC(compute_transport_plan_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m) {
                          using namespace nimbrel::traffic;
                          return 2 * contiguous(static_cast<double>(n) * m) + contiguous(n) + contiguous(m);
                        });

size_t beta_update_workspace(int n, int m) {
  return 2 * static_cast<size_t>(beta_grid(n, m, max_grid_stride_blocks()).y) * static_cast<size_t>(m);
}

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream) {
  nimbrel::launch_kernel(optimal_alpha_kernel, dim3(alpha_blocks(n, max_grid_stride_blocks())), dim3(kUpdateThreads),
                         0, stream, M, beta, log_a, nullptr, alpha, nullptr, reg, n, m);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream, double* workspace) {
  const dim3 grid = beta_grid(n, m, max_grid_stride_blocks());
  nimbrel::launch_kernel(optimal_beta_kernel, grid, dim3(kTileColumns, kTileRows), 0, stream, M, alpha, workspace, reg,
                         n, m);
  nimbrel::launch_kernel(optimal_beta_finish_kernel, dim3(vector_blocks(m)), dim3(kBlockThreads), 0, stream, workspace,
                         log_b, beta, reg, m, static_cast<int>(grid.y));
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
  const dim3 grid(std::min((static_cast<unsigned int>(m) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks),
                  std::min((static_cast<unsigned int>(n) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks));
  nimbrel::launch_kernel(compute_transport_plan_kernel, grid, dim3(kPlanTile, kPlanTile), 0, nullptr, M, alpha, beta,
                         P, reg, n, m);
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
                               const double* beta_prev, int n, int m, double* partials, cudaStream_t stream) {
  nimbrel::launch_kernel(iterate_difference_kernel, dim3(vector_blocks(static_cast<long long>(n) + m)),
                         dim3(kBlockThreads), 0, stream, alpha, beta, alpha_prev, beta_prev, n, m,
                         device_pointer_of_mapped(partials));
}

}  // namespace

double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m) {
  const cudaStream_t stream = cudaStreamPerThread;
  const nimbrel::MappedBuffer<double> partials(kIterateDifferenceValues * kPartialsPerRegion);
  launch_iterate_difference(alpha, beta, alpha_prev, beta_prev, n, m, partials, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return difference_of_partials(partials, vector_blocks(static_cast<long long>(n) + m));
}

namespace {

// The two dual vectors a BCD solve alternates between, each alpha then beta:
// an iteration reads one and writes the other, so that the iterate before it
// is still there for the stopping tests and, when they stop the solve, as the
// result.
struct DualPair {
  DualPair(int n_in, int m_in) : n(n_in), m(m_in), duals(2 * (static_cast<size_t>(n_in) + m_in)) {}
  double* alpha(int k) const { return duals.get() + static_cast<size_t>(k) * (n + m); }
  double* beta(int k) const { return alpha(k) + n; }
  int n;
  int m;
  nimbrel::DeviceBuffer<double> duals;
};

}  // namespace

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool input_on_device,
                       bool output_on_device, const IterationHook& hook) {
  using nimbrel::DeviceBuffer;
  const int nm = n * m;
  const cudaMemcpyKind input_kind = input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  const cudaMemcpyKind output_kind = output_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  const cudaStream_t stream = cudaStreamPerThread;

  // Every buffer is freed however the solve ends.
  DeviceBuffer<double> cost_copy;
  DeviceBuffer<double> source_copy;
  DeviceBuffer<double> target_copy;
  DeviceBuffer<double> plan_buffer;
  if (!input_on_device) {
    cost_copy = DeviceBuffer<double>(nm);
    source_copy = DeviceBuffer<double>(n);
    target_copy = DeviceBuffer<double>(m);
    CUDA_CHECK(cudaMemcpy(cost_copy, M, sizeof(double) * nm, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(source_copy, a, sizeof(double) * n, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(target_copy, b, sizeof(double) * m, cudaMemcpyHostToDevice));
    M = cost_copy;
    a = source_copy;
    b = target_copy;
  }
  if (!output_on_device) plan_buffer = DeviceBuffer<double>(nm);
  double* plan = output_on_device ? P : plan_buffer.get();

  // The launch geometry, fixed for the call, sizes the temporaries: nothing is
  // allocated, freed or waited for on the whole device while iterating.
  const unsigned int grid_limit = max_grid_stride_blocks();
  const dim3 alpha_grid(alpha_blocks(n, grid_limit));
  const unsigned int difference_blocks = vector_blocks(static_cast<long long>(n) + m);
  const DualPair duals(n, m);
  const DeviceBuffer<double> log_a(n);
  const DeviceBuffer<double> log_b(m);
  const DeviceBuffer<double> beta_workspace(beta_update_workspace(n, m));
  // Mapped, so that the stopping tests need no copy: the alpha update's
  // row-marginal errors, one per block, then the iterate difference's moments.
  const nimbrel::MappedBuffer<double> partials(alpha_grid.x + kIterateDifferenceValues * difference_blocks);
  double* const error_partials = partials.get();
  double* const difference_partials = partials.get() + alpha_grid.x;
  double* const device_error_partials = device_pointer_of_mapped(error_partials);

  compute_log_vector_cuda(a, log_a, n, stream);
  compute_log_vector_cuda(b, log_b, m, stream);
  if (x0 != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(duals.alpha(0), x0, sizeof(double) * (static_cast<size_t>(n) + m), input_kind,
                               stream));
  } else {
    CUDA_CHECK(cudaMemsetAsync(duals.alpha(0), 0, sizeof(double) * (static_cast<size_t>(n) + m), stream));
  }

  // The alpha update into `to` from the iterate in `from`, whose row-marginal
  // error it leaves in the partials; the beta update of `to`.
  const auto update_alpha = [&](int from, int to) {
    nimbrel::launch_kernel(optimal_alpha_kernel, alpha_grid, dim3(kUpdateThreads), 0, stream, M, duals.beta(from),
                           log_a.get(), duals.alpha(from), duals.alpha(to), device_error_partials, reg, n, m);
  };
  const auto update_beta = [&](int to) {
    compute_optimal_beta(M, duals.alpha(to), log_b, duals.beta(to), reg, n, m, stream, beta_workspace);
  };

  // The cheap iterate difference decides until the iterates settle below
  // 10 * tol; from the next iteration on, the row-marginal error does. The
  // latter is the one of the iterate in `current`, which the next alpha update
  // computes: that update is issued before the wait for the stopping test
  // (one wait per iteration), and when the test stops the solve its result
  // is left unused.
  int current = 0;
  if (max_iter > 0) {
    update_alpha(0, 1);
    update_beta(1);
    launch_iterate_difference(duals.alpha(1), duals.beta(1), duals.alpha(0), duals.beta(0), n, m,
                              difference_partials, stream);
    current = 1;
  }
  bool marginal_test = false;
  for (int k = 1; k <= max_iter; ++k) {
    const int next = 1 - current;
    const bool last = k == max_iter;
    if (marginal_test || !last) update_alpha(current, next);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    double error = 0.0;
    bool converged = false;
    if (!marginal_test) {
      error = difference_of_partials(difference_partials, difference_blocks);
      if (error < 10 * tol) marginal_test = true;
    } else {
      error = std::sqrt(sum_partials(error_partials, alpha_grid.x));
      converged = error < tol;
    }
    *niter = k;
    if (hook && !hook(IterationReport{k, error, std::nan("")})) break;
    if (converged || last) break;
    update_beta(next);
    if (!marginal_test) {
      launch_iterate_difference(duals.alpha(next), duals.beta(next), duals.alpha(current), duals.beta(current), n, m,
                                difference_partials, stream);
    }
    current = next;
  }

  compute_transport_plan(M, duals.alpha(current), duals.beta(current), plan, reg, n, m);
  if (!output_on_device) CUDA_CHECK(cudaMemcpy(P, plan_buffer, sizeof(double) * nm, cudaMemcpyDeviceToHost));
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpy(dual, duals.alpha(current), sizeof(double) * (static_cast<size_t>(n) + m), output_kind));
  }

  // Device outputs are complete, and no queued work uses the buffers any more.
  CUDA_CHECK(cudaDeviceSynchronize());
}
