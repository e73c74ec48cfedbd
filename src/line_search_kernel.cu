#include "line_search_kernel.cuh"

#include "error_check.cuh"
#include "launch_config.cuh"
#include "plan_pass.cuh"
#include "utils.cuh"

__global__ void line_search_fused_kernel1(const double* x, const double* direc, double step, int n, int m,
                                          double* x_trial, double* sums) {
  const int N = n + m - 1;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n + m; k += gridDim.x * blockDim.x) {
    x_trial[k] = k < N ? fma(step, direc[k], x[k]) : 0.0;
    sums[k] = 0.0;  // the row and column sums the plan pass accumulates
  }
}

__global__ void line_search_fused_kernel2(const double* alpha, const double* beta, const double* M, double reg, int n,
                                          int m, bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues,
                                          int* Tflatind) {
  plan_pass(alpha, beta, M, reg, n, m, store_T, Trowsums, Tcolsums, Tvalues, Tflatind);
}

__global__ void line_search_fused_kernel3(const double* ab, const double* x_trial, const double* direc,
                                          const double* Trowsums, const double* Tcolsums, double reg, int n, int m,
                                          double* grad, double* partial_obj, double* partial_dirderiv) {
  const int N = n + m - 1;
  double sumT = 0.0;  // plan mass, from the row sums
  double dot = 0.0;   // x_trial . ab
  double dd = 0.0;    // grad . direc
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n + m; k += gridDim.x * blockDim.x) {
    dot = fma(x_trial[k], ab[k], dot);
    if (k < N) {
      const double s = k < n ? Trowsums[k] : Tcolsums[k - n];
      const double g = s - ab[k];
      grad[k] = g;
      if (k < n) sumT += s;
      dd = fma(g, direc[k], dd);
    }
  }
  sumT = block_sum(sumT);
  dot = block_sum(dot);
  dd = block_sum(dd);
  if (threadIdx.x == 0) {
    partial_obj[blockIdx.x] = fma(reg, sumT, -dot);
    partial_dirderiv[blockIdx.x] = dd;
  }
}

NIMBREL_DECLARE_TRAFFIC(line_search_fused_kernel1, [](const nimbrel::LaunchShape&, auto, auto, auto, int n, int m,
                                                       auto, auto) {
  return 4 * nimbrel::traffic::contiguous(n + m);
});
NIMBREL_DECLARE_TRAFFIC(line_search_fused_kernel2, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, int n,
                                                       int m, bool store_T, auto, auto, auto, auto) {
  return plan_pass_traffic(n, m, store_T);
});
NIMBREL_DECLARE_TRAFFIC(line_search_fused_kernel3, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, auto,
                                                       auto, int n, int m, auto, auto, auto) {
  using namespace nimbrel::traffic;
  return 5 * contiguous(n + m) + per_block(shape, 2);
});

void launch_line_search_computation(const double* x, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* x_trial, double* grad,
                                    double& objfn, double& dirderiv, double* T_work, int* Tflatind, double* partials,
                                    bool store_T, cudaStream_t stream) {
  const unsigned int blocks = vector_blocks(n + m);
  nimbrel::launch_kernel(line_search_fused_kernel1, dim3(blocks), dim3(kBlockThreads), 0, stream, x, direc, step, n,
                         m, x_trial, T_work);
  nimbrel::launch_kernel(line_search_fused_kernel2, plan_grid(n, m), dim3(kPlanBlockX, kPlanBlockY), 0, stream,
                         x_trial, x_trial + n, M, reg, n, m, store_T, T_work, T_work + n, T_work + n + m, Tflatind);
  double* d_partials = device_pointer_of_mapped(partials);
  nimbrel::launch_kernel(line_search_fused_kernel3, dim3(blocks), dim3(kBlockThreads), 0, stream, ab, x_trial, direc,
                         T_work, T_work + n, reg, n, m, grad, d_partials, d_partials + kPartialsPerRegion);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  objfn = sum_partials(partials, blocks);
  dirderiv = sum_partials(partials + kPartialsPerRegion, blocks);
}
