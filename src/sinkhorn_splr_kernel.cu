#include "sinkhorn_splr_kernel.cuh"

#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_scan.cuh>
#include <cub/device/device_topk.cuh>
#include <cuda/execution.determinism.h>
#include <cuda/execution.output_ordering.h>
#include <cuda/execution.require.h>
#include <cuda/std/execution>
#include <cuda/stream>

#include <algorithm>
#include <cmath>

#include "device_resources.cuh"
#include "error_check.cuh"
#include "launch_config.cuh"
#include "plan_pass.cuh"
#include "utils.cuh"

namespace {

int kept_couplings(int n, int m, int K) { return std::min(n * (m - 1), std::max(K, 1)); }

// The selection of the largest candidates, in no particular order.
auto selection_env(cudaStream_t stream) {
  return cuda::std::execution::env{cuda::stream_ref{stream},
                                   cuda::execution::require(cuda::execution::determinism::not_guaranteed,
                                                            cuda::execution::output_ordering::unsorted)};
}

// The bits of a flat Hessian index below N * N: the sort looks at no others.
int flat_index_bits(int N) {
  int bits = 1;
  while (bits < 31 && (1LL << bits) < static_cast<long long>(N) * N) ++bits;
  return bits;
}

}  // namespace

dim3 plan_grid(int n, int m) {
  const unsigned int gx = (static_cast<unsigned int>(m) + kPlanBlockX - 1) / kPlanBlockX;
  const unsigned int block_rows = (static_cast<unsigned int>(n) + kPlanBlockY - 1) / kPlanBlockY;
  const unsigned int gy = std::min(block_rows, std::max(1u, max_grid_stride_blocks() / gx));
  return dim3(gx, gy);
}

__global__ void T_fused_kernel(const double* alpha, const double* beta, const double* M, double reg, int n, int m,
                               bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues, int* Tflatind) {
  plan_pass(alpha, beta, M, reg, n, m, store_T, Trowsums, Tcolsums, Tvalues, Tflatind);
}

__global__ void obj_grad_kernel(const double* ab, const double* x, const double* Trowsums, const double* Tcolsums,
                                double reg, int n, int m, bool compute_gnorm, double* grad, double* partial_obj,
                                double* partial_gnorm2) {
  const int N = n + m - 1;
  double dot = 0.0;   // x . ab, the fixed coordinate included
  double sumT = 0.0;  // plan mass, from the row sums
  double gg = 0.0;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n + m; k += gridDim.x * blockDim.x) {
    dot = fma(x[k], ab[k], dot);
    if (k < N) {
      const double s = k < n ? Trowsums[k] : Tcolsums[k - n];
      const double g = s - ab[k];
      grad[k] = g;
      if (k < n) sumT += s;
      if (compute_gnorm) gg = fma(g, g, gg);
    }
  }
  sumT = block_sum(sumT);
  dot = block_sum(dot);
  if (compute_gnorm) gg = block_sum(gg);
  if (threadIdx.x == 0) {
    partial_obj[blockIdx.x] = fma(reg, sumT, -dot);
    if (compute_gnorm) partial_gnorm2[blockIdx.x] = gg;
  }
}

__global__ void shift_gamma_kernel(double* x, int n, int m) {
  const int last = n + m - 1;
  const double gamma = x[last];  // never written here, so every thread reads the same value
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < last; k += gridDim.x * blockDim.x) {
    x[k] = k < n ? x[k] + gamma : x[k] - gamma;
  }
}

__global__ void write_diagonal_kernel(const double* Trowsums, const double* Tcolsums, double shift, int n, int m,
                                      double* val, int* flat) {
  const int N = n + m - 1;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    const double value = k < n ? Trowsums[k] : Tcolsums[k - n];
    val[k] = value + shift;
    flat[k] = k * (n + m);  // k * N + k
  }
}

__global__ void extract_columns_and_count_kernel(const int* flat, int* colind, int* counts, int nnz, int N) {
  for (int e = blockIdx.x * blockDim.x + threadIdx.x; e < nnz; e += gridDim.x * blockDim.x) {
    const int r = flat[e] / N;
    colind[e] = flat[e] - r * N;
    atomicAdd(&counts[r], 1);
  }
}

__global__ void recompute_nonzero_values_kernel(const int* flat, const double* Trowsums, const double* Tcolsums,
                                                const double* alpha, const double* beta, const double* M, double reg,
                                                double shift, int n, int m, int K, double* val) {
  const int N = n + m - 1;
  for (int e = blockIdx.x * blockDim.x + threadIdx.x; e < K + N; e += gridDim.x * blockDim.x) {
    const int r = flat[e] / N;
    const int c = flat[e] - r * N;
    if (r < n) {
      val[e] = Trowsums[r] + shift;  // an alpha row holds only its diagonal
    } else if (c >= n) {
      val[e] = Tcolsums[c - n] + shift;  // in a beta row, c >= n is the diagonal
    } else {
      const int i = c;
      const int j = r - n;
      val[e] = exp(((alpha[i] + beta[j]) - M[i * m + j]) / reg);
    }
  }
}

NIMBREL_DECLARE_TRAFFIC(T_fused_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, int n, int m,
                                            bool store_T, auto, auto, auto, auto) {
  return plan_pass_traffic(n, m, store_T);
});
// The O(n + m) kernels read and write each of their vectors once.
NIMBREL_DECLARE_TRAFFIC(obj_grad_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, auto, int n,
                                             int m, bool compute_gnorm, auto, auto, auto) {
  using namespace nimbrel::traffic;
  return 4 * contiguous(n + m) + per_block(shape, compute_gnorm ? 2 : 1);
});
NIMBREL_DECLARE_TRAFFIC(shift_gamma_kernel, [](const nimbrel::LaunchShape&, auto, int n, int m) {
  return 2 * nimbrel::traffic::contiguous(n + m);
});
NIMBREL_DECLARE_TRAFFIC(write_diagonal_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, int n, int m, auto,
                                                   auto) {
  using namespace nimbrel::traffic;
  const double N = n + m - 1;
  return 2 * contiguous(N) + contiguous(N, sizeof(int));
});
NIMBREL_DECLARE_TRAFFIC(extract_columns_and_count_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, int nnz, int N) {
                          using namespace nimbrel::traffic;
                          return 2 * contiguous(nnz, sizeof(int)) + 2 * contiguous(N, sizeof(int));
                        });
// Each kept coupling gathers its cost from anywhere in M: a sector apiece.
NIMBREL_DECLARE_TRAFFIC(recompute_nonzero_values_kernel,
                        [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, auto, auto, auto, int n, int m,
                           int K, auto) {
                          using namespace nimbrel::traffic;
                          const double entries = static_cast<double>(K) + n + m - 1;
                          return contiguous(entries, sizeof(int)) + contiguous(entries) + scattered(K) +
                                 4 * contiguous(n + m);
                        });

void launch_T_objfn_grad(const double* x, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool compute_gnorm, double* grad, double& objfn, double& gnorm, double* T_work, int* Tflatind,
                         double* partials, cudaStream_t stream) {
  CUDA_CHECK(cudaMemsetAsync(T_work, 0, static_cast<size_t>(n + m) * sizeof(double), stream));
  nimbrel::launch_kernel(T_fused_kernel, plan_grid(n, m), dim3(kPlanBlockX, kPlanBlockY), 0, stream, x, x + n, M,
                         reg, n, m, store_T, T_work, T_work + n, T_work + n + m, Tflatind);

  double* d_partials = device_pointer_of_mapped(partials);
  const unsigned int blocks = vector_blocks(n + m);
  nimbrel::launch_kernel(obj_grad_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, ab, x, T_work, T_work + n,
                         reg, n, m, compute_gnorm, grad, d_partials, d_partials + kPartialsPerRegion);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  objfn = sum_partials(partials, blocks);
  if (compute_gnorm) gnorm = std::sqrt(sum_partials(partials + kPartialsPerRegion, blocks));
}

void shift_gamma(double* x, int n, int m, cudaStream_t stream) {
  if (n == 0 && m == 0) return;
  const int last = n + m - 1;
  if (n + m > 1) {
    nimbrel::launch_kernel(shift_gamma_kernel, dim3(vector_blocks(last)), dim3(kBlockThreads), 0, stream, x, n, m);
  }
  CUDA_CHECK(cudaMemsetAsync(&x[last], 0, sizeof(double), stream));
}

size_t sparsification_workspace_bytes(int n, int m, int kept) {
  const int candidates = n * (m - 1);
  const int N = n + m - 1;
  size_t selection = 0;
  if (candidates > 0) {
    CUDA_CHECK(cub::DeviceTopK::MaxPairs(nullptr, selection, static_cast<const double*>(nullptr),
                                         static_cast<double*>(nullptr), static_cast<const int*>(nullptr),
                                         static_cast<int*>(nullptr), candidates, kept, selection_env(nullptr)));
  }
  size_t sort = 0;
  CUDA_CHECK(cub::DeviceRadixSort::SortPairs(nullptr, sort, static_cast<const int*>(nullptr), static_cast<int*>(nullptr),
                                             static_cast<const double*>(nullptr), static_cast<double*>(nullptr),
                                             kept + N, 0, flat_index_bits(N), nullptr));
  size_t scan = 0;
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(nullptr, scan, static_cast<const int*>(nullptr), static_cast<int*>(nullptr),
                                           N, nullptr));
  return std::max({selection, sort, scan});
}

void launch_sphess(const double* x, const double* M, const double* T_work, int* int_work, double reg, double shift,
                   int n, int m, int K, double* val, int* flat, int* colind, int* rowptr, double* selected,
                   nimbrel::DeviceWorkspace& workspace, bool reuse_pattern, cudaStream_t stream) {
  const int kept = kept_couplings(n, m, K);
  const int N = n + m - 1;
  if (reuse_pattern) {
    // The pattern, and so colind and rowptr, stay as the last full build left them.
    const unsigned int blocks = std::min(blocks_covering(kept + N), max_grid_stride_blocks());
    nimbrel::launch_kernel(recompute_nonzero_values_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, flat, T_work,
                           T_work + n, x, x + n, M, reg, shift, n, m, kept, val);
    return;
  }
  // colind holds the unsorted flat indices until the conversion writes it.
  launch_H_sparsification(T_work + n + m, int_work, T_work, T_work + n, n, m, kept, shift, selected, colind, val, flat,
                          workspace, stream);
  launch_csr_conversion(flat, colind, rowptr, int_work, kept, n, m, workspace, stream);
}

void launch_H_sparsification(const double* Tvalues, const int* Tflatind, const double* Trowsums,
                             const double* Tcolsums, int n, int m, int K, double shift, double* selected,
                             int* selected_flat, double* val, int* flat, nimbrel::DeviceWorkspace& workspace,
                             cudaStream_t stream) {
  const int candidates = n * (m - 1);
  const int kept = kept_couplings(n, m, K);
  const int N = n + m - 1;

  // The K' largest candidates, in no particular order. Without candidates
  // (m = 1) there is nothing to select, and the selection's grids would be
  // empty.
  if (candidates > 0) {
    size_t bytes = 0;
    CUDA_CHECK(cub::DeviceTopK::MaxPairs(nullptr, bytes, Tvalues, selected, Tflatind, selected_flat, candidates, kept,
                                         selection_env(stream)));
    CUDA_CHECK(cub::DeviceTopK::MaxPairs(workspace.get(bytes), bytes, Tvalues, selected, Tflatind, selected_flat,
                                         candidates, kept, selection_env(stream)));
  }
  nimbrel::launch_kernel(write_diagonal_kernel, dim3(blocks_covering(N)), dim3(kBlockThreads), 0, stream, Trowsums,
                         Tcolsums, shift, n, m, selected + kept, selected_flat + kept);
  // Flat indices are distinct; ascending order is row-major CSR order.
  size_t bytes = 0;
  const int bits = flat_index_bits(N);
  CUDA_CHECK(cub::DeviceRadixSort::SortPairs(nullptr, bytes, selected_flat, flat, selected, val, kept + N, 0, bits,
                                             stream));
  CUDA_CHECK(cub::DeviceRadixSort::SortPairs(workspace.get(bytes), bytes, selected_flat, flat, selected, val, kept + N,
                                             0, bits, stream));
}

void launch_csr_conversion(const int* flat, int* colind, int* rowptr, int* counts, int K, int n, int m,
                           nimbrel::DeviceWorkspace& workspace, cudaStream_t stream) {
  const int N = n + m - 1;
  const int nnz = K + N;
  CUDA_CHECK(cudaMemsetAsync(counts, 0, static_cast<size_t>(N) * sizeof(int), stream));
  const unsigned int blocks = std::min(max_grid_stride_blocks(), blocks_covering(nnz));
  nimbrel::launch_kernel(extract_columns_and_count_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, flat, colind,
                         counts, nnz, N);

  CUDA_CHECK(cudaMemsetAsync(rowptr, 0, sizeof(int), stream));
  size_t bytes = 0;
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(nullptr, bytes, counts, rowptr + 1, N, stream));
  CUDA_CHECK(cub::DeviceScan::InclusiveSum(workspace.get(bytes), bytes, counts, rowptr + 1, N, stream));
}

void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 int* Tflatind, double* val, int* rowptr, int* colind) {
  const cudaStream_t stream = cudaStreamPerThread;
  const int kept = kept_couplings(n, m, K);
  const int N = n + m - 1;
  // Element counts in 64 bits: n * m itself must stay below 2^31 (M is indexed
  // in 32 bits), but the byte counts do not.
  const size_t duals = static_cast<size_t>(n) + static_cast<size_t>(m);
  const size_t cost_entries = static_cast<size_t>(n) * static_cast<size_t>(m);
  const size_t candidates = static_cast<size_t>(n) * static_cast<size_t>(m - 1);
  const size_t nnz = static_cast<size_t>(kept) + static_cast<size_t>(N);

  using nimbrel::DeviceBuffer;
  const DeviceBuffer<double> d_x(duals);
  const DeviceBuffer<double> d_M(cost_entries);
  const DeviceBuffer<double> d_ab(duals);
  const DeviceBuffer<double> d_T_work(duals + candidates);
  const DeviceBuffer<double> d_grad(N);
  const DeviceBuffer<double> d_val(nnz);
  const DeviceBuffer<double> d_selected(nnz);
  const DeviceBuffer<int> d_Tflatind(candidates);
  const DeviceBuffer<int> d_flat(nnz);
  const DeviceBuffer<int> d_colind(nnz);
  const DeviceBuffer<int> d_rowptr(duals);
  const DeviceBuffer<int> d_counts(N);
  const nimbrel::MappedBuffer<double> partials(2 * kPartialsPerRegion);
  nimbrel::DeviceWorkspace workspace(sparsification_workspace_bytes(n, m, kept));

  CUDA_CHECK(cudaMemcpy(d_x, alpha, n * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_x + n, beta, m * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_M, M, cost_entries * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_ab, a, n * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_ab + n, b, m * sizeof(double), cudaMemcpyHostToDevice));

  for (int run = 0; run < nrun; ++run) {
    launch_T_objfn_grad(d_x, d_M, d_ab, reg, n, m, true, true, d_grad, *objfn, *gnorm, d_T_work, d_Tflatind, partials,
                        stream);
    // d_colind holds the unsorted flat indices until the conversion below.
    launch_H_sparsification(d_T_work + n + m, d_Tflatind, d_T_work, d_T_work + n, n, m, kept, shift, d_selected,
                            d_colind, d_val, d_flat, workspace, stream);
    CUDA_CHECK(cudaDeviceSynchronize());
  }
  launch_csr_conversion(d_flat, d_colind, d_rowptr, d_counts, kept, n, m, workspace, stream);

  CUDA_CHECK(cudaMemcpy(Trowsums, d_T_work, n * sizeof(double), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(Tcolsums, d_T_work + n, m * sizeof(double), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(grad, d_grad, N * sizeof(double), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(Tvalues, d_T_work + n + m, candidates * sizeof(double), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(Tflatind, d_Tflatind, candidates * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(val, d_val, nnz * sizeof(double), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(colind, d_colind, nnz * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(rowptr, d_rowptr, (N + 1) * sizeof(int), cudaMemcpyDeviceToHost));
}
