#include "sinkhorn_bcd_kernel.cuh"

#include <cuda/std/functional>
#include <thrust/functional.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform_reduce.h>

#include <algorithm>
#include <cmath>

#include "device_resources.cuh"
#include "error_check.cuh"
#include "launch_config.cuh"
#include "utils.cuh"

namespace {

constexpr unsigned int kUpdateThreads = 256;
constexpr size_t kUpdateSharedBytes = kUpdateThreads * sizeof(double);
constexpr unsigned int kRowSumThreads = 256;
constexpr unsigned int kMaxRowSumBlocks = 256;
constexpr unsigned int kPlanTile = 16;
constexpr unsigned int kMaxPlanBlocks = 64;

// A dual update takes one block per row or column, at most `limit` of them
// (max_grid_stride_blocks()); blocks loop over further rows or columns.
unsigned int update_blocks(int count, unsigned int limit) {
  return std::min(static_cast<unsigned int>(count), limit);
}

struct MaxOp {
  __device__ double operator()(double x, double y) const { return fmax(x, y); }
};

struct SumOp {
  __device__ double operator()(double x, double y) const { return x + y; }
};

// Tree reduction of one slot per thread (blockDim.x a power of two); the result
// is in slot[0] after the last barrier.
template <typename Op>
__device__ void tree_reduce(double* slot, Op op) {
  const unsigned int t = threadIdx.x;
  for (unsigned int s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) slot[t] = op(slot[t], slot[t + s]);
    __syncthreads();
  }
}

// reg * (log_marginal - log sum_k exp((other[k] - cost[k * stride]) / reg)),
// with the maximum shifted out; valid in thread 0. The quotients are computed
// twice rather than stored. len reaches 2^31 - 1 for a single row or column, so
// k counts in 64 bits rather than wrap on its last step.
__device__ double block_exact_update(const double* cost, int stride, const double* other, int len,
                                     double log_marginal, double reg, double* slot) {
  const unsigned int t = threadIdx.x;
  double mx = -INFINITY;
  for (long long k = t; k < len; k += blockDim.x) mx = fmax(mx, (other[k] - cost[k * stride]) / reg);
  slot[t] = mx;
  __syncthreads();
  tree_reduce(slot, MaxOp{});
  mx = slot[0];
  __syncthreads();

  double sum = 0.0;
  for (long long k = t; k < len; k += blockDim.x) sum += exp((other[k] - cost[k * stride]) / reg - mx);
  slot[t] = sum;
  __syncthreads();
  tree_reduce(slot, SumOp{});
  return reg * (log_marginal - (mx + log(slot[0])));
}

}  // namespace

// Row and column loops count in 64 bits: with n * m < 2^31, n or m alone may lie
// within one stride of INT_MAX, where a 32-bit index would wrap negative.
__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m) {
  NIMBREL_DYNAMIC_SHARED(double, slot);
  for (long long i = blockIdx.x; i < n; i += gridDim.x) {
    const double value = block_exact_update(M + i * m, 1, beta, m, log_a[i], reg, slot);
    if (threadIdx.x == 0) alpha[i] = value;
  }
}

__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta,
                                    double reg, int n, int m) {
  NIMBREL_DYNAMIC_SHARED(double, slot);
  for (long long j = blockIdx.x; j < m; j += gridDim.x) {
    const double value = block_exact_update(M + j, m, alpha, n, log_b[j], reg, slot);
    if (threadIdx.x == 0) beta[j] = value;
  }
}

__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* r,
                                          double reg, int n, int m) {
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    double sum = 0.0;
    for (int j = 0; j < m; ++j) sum += exp(((alpha[i] + beta[j]) - M[i * m + j]) / reg);
    r[i] = sum;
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

// The updates make two passes over M (the maximum, then the exponentials):
// along rows for alpha, down columns for beta, where each element is a sector
// of its own. The row sums walk each thread down its own row, so that a warp
// reads 32 rows at once.
NIMBREL_DECLARE_TRAFFIC(optimal_alpha_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m) {
                          using namespace nimbrel::traffic;
                          return 2 * contiguous(static_cast<double>(n) * m) + contiguous(m) + 2 * contiguous(n);
                        });
NIMBREL_DECLARE_TRAFFIC(optimal_beta_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m) {
                          using namespace nimbrel::traffic;
                          return 2 * scattered(static_cast<double>(n) * m) + contiguous(n) + 2 * contiguous(m);
                        });
NIMBREL_DECLARE_TRAFFIC(compute_marginal_a_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m) {
                          using namespace nimbrel::traffic;
                          return scattered(static_cast<double>(n) * m) + 2 * contiguous(n) + contiguous(m);
                        });
// A half-warp of the 16 x 16 blocks reads 16 consecutive entries of a row.
NIMBREL_DECLARE_TRAFFIC(compute_transport_plan_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int n, int m) {
                          using namespace nimbrel::traffic;
                          return 2 * contiguous(static_cast<double>(n) * m) + contiguous(n) + contiguous(m);
                        });

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream) {
  nimbrel::launch_kernel(optimal_alpha_kernel, dim3(update_blocks(n, max_grid_stride_blocks())), dim3(kUpdateThreads),
                         kUpdateSharedBytes, stream, M, beta, log_a, alpha, reg, n, m);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream) {
  nimbrel::launch_kernel(optimal_beta_kernel, dim3(update_blocks(m, max_grid_stride_blocks())), dim3(kUpdateThreads),
                         kUpdateSharedBytes, stream, M, alpha, log_b, beta, reg, n, m);
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
  const dim3 grid(std::min((static_cast<unsigned int>(m) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks),
                  std::min((static_cast<unsigned int>(n) + kPlanTile - 1) / kPlanTile, kMaxPlanBlocks));
  nimbrel::launch_kernel(compute_transport_plan_kernel, grid, dim3(kPlanTile, kPlanTile), 0, nullptr, M, alpha, beta,
                         P, reg, n, m);
}

// Distance between two dual vectors after moving each along (+1 on alpha, -1 on
// beta) until its alpha and beta sums agree: blind to the constant that leaves
// the plan unchanged.
double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m) {
  // Each algorithm on its own policy, so that each is counted as a GPU runs it.
  const auto policy = [] { return nimbrel::execution_policy(cudaStreamLegacy); };
  const double sa = thrust::reduce(policy(), alpha, alpha + n, 0.0);
  const double sb = thrust::reduce(policy(), beta, beta + m, 0.0);
  const double sap = thrust::reduce(policy(), alpha_prev, alpha_prev + n, 0.0);
  const double sbp = thrust::reduce(policy(), beta_prev, beta_prev + m, 0.0);
  const double count = static_cast<double>(n + m);
  const double s = (sb - sa) / count - (sbp - sap) / count;

  const auto alpha_pairs = thrust::make_zip_iterator(thrust::make_tuple(alpha, alpha_prev));
  const auto beta_pairs = thrust::make_zip_iterator(thrust::make_tuple(beta, beta_prev));
  const double e_alpha = thrust::transform_reduce(policy(), alpha_pairs, alpha_pairs + n, SquaredDiffWithShift{s}, 0.0,
                                                  cuda::std::plus<double>());
  const double e_beta = thrust::transform_reduce(policy(), beta_pairs, beta_pairs + m, SquaredDiffWithShift{-s}, 0.0,
                                                 cuda::std::plus<double>());
  return std::sqrt(e_alpha + e_beta);
}

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool input_on_device,
                       bool output_on_device, const IterationHook& hook) {
  using nimbrel::DeviceBuffer;
  const int nm = n * m;
  const cudaMemcpyKind input_kind = input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  const cudaMemcpyKind output_kind = output_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;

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

  const DeviceBuffer<double> alpha(n);
  const DeviceBuffer<double> beta(m);
  const DeviceBuffer<double> log_a(n);
  const DeviceBuffer<double> log_b(m);
  const DeviceBuffer<double> alpha_prev(n);
  const DeviceBuffer<double> beta_prev(m);
  const DeviceBuffer<double> marginal(std::max(n, m));

  compute_log_vector_cuda(a, log_a, n, cudaStreamPerThread);
  compute_log_vector_cuda(b, log_b, m, cudaStreamPerThread);

  if (x0 != nullptr) {
    CUDA_CHECK(cudaMemcpy(alpha, x0, sizeof(double) * n, input_kind));
    CUDA_CHECK(cudaMemcpy(beta, x0 + n, sizeof(double) * m, input_kind));
  } else {
    CUDA_CHECK(cudaMemset(alpha, 0, sizeof(double) * n));
    CUDA_CHECK(cudaMemset(beta, 0, sizeof(double) * m));
  }
  CUDA_CHECK(cudaMemset(alpha_prev, 0, sizeof(double) * n));
  CUDA_CHECK(cudaMemset(beta_prev, 0, sizeof(double) * m));

  const unsigned int grid_limit = max_grid_stride_blocks();
  const dim3 alpha_grid(update_blocks(n, grid_limit));
  const dim3 beta_grid(update_blocks(m, grid_limit));
  const dim3 row_sum_grid(std::min((static_cast<unsigned int>(n) + kRowSumThreads - 1) / kRowSumThreads,
                                   kMaxRowSumBlocks));

  // The cheap iterate difference runs until the iterates settle below 10 * tol;
  // from the next iteration on, the row-marginal error decides.
  bool marginal_test = false;
  for (int k = 1; k <= max_iter; ++k) {
    CUDA_CHECK(cudaMemcpy(alpha_prev, alpha, sizeof(double) * n, cudaMemcpyDeviceToDevice));
    CUDA_CHECK(cudaMemcpy(beta_prev, beta, sizeof(double) * m, cudaMemcpyDeviceToDevice));
    nimbrel::launch_kernel(optimal_alpha_kernel, alpha_grid, dim3(kUpdateThreads), kUpdateSharedBytes, nullptr, M,
                           beta.get(), log_a.get(), alpha.get(), reg, n, m);
    nimbrel::launch_kernel(optimal_beta_kernel, beta_grid, dim3(kUpdateThreads), kUpdateSharedBytes, nullptr, M,
                           alpha.get(), log_b.get(), beta.get(), reg, n, m);
    double error = 0.0;
    bool converged = false;
    if (!marginal_test) {
      error = compute_iter_difference(alpha, beta, alpha_prev, beta_prev, n, m);
      if (error < 10 * tol) marginal_test = true;
    } else {
      nimbrel::launch_kernel(compute_marginal_a_kernel, row_sum_grid, dim3(kRowSumThreads), 0, nullptr, M,
                             alpha.get(), beta.get(), marginal.get(), reg, n, m);
      error = compute_l2_distance_cuda(marginal, a, n, cudaStreamPerThread);
      converged = error < tol;
    }
    *niter = k;
    if (hook && !hook(IterationReport{k, error, std::nan("")})) break;
    if (converged) break;
  }

  compute_transport_plan(M, alpha, beta, plan, reg, n, m);
  if (!output_on_device) CUDA_CHECK(cudaMemcpy(P, plan_buffer, sizeof(double) * nm, cudaMemcpyDeviceToHost));
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpy(dual, alpha, sizeof(double) * n, output_kind));
    CUDA_CHECK(cudaMemcpy(dual + n, beta, sizeof(double) * m, output_kind));
  }

  // Device outputs are complete, and no queued work uses the buffers any more.
  CUDA_CHECK(cudaDeviceSynchronize());
}
