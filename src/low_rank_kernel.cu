#include "low_rank_kernel.cuh"

#include "error_check.cuh"
#include "launch_config.cuh"
#include "utils.cuh"

__global__ void low_rank_fused_kernel(const double* g_new, const double* g_old, const double* x_new,
                                      const double* x_old, double* y, double* s, double* partial_ys,
                                      double* partial_yy, int N) {
  double ys = 0.0;
  double yy = 0.0;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    const double y_k = g_new[k] - g_old[k];
    const double s_k = x_new[k] - x_old[k];
    y[k] = y_k;
    s[k] = s_k;
    ys = fma(y_k, s_k, ys);
    yy = fma(y_k, y_k, yy);
  }
  ys = block_sum(ys);
  yy = block_sum(yy);
  if (threadIdx.x == 0) {
    partial_ys[blockIdx.x] = ys;
    partial_yy[blockIdx.x] = yy;
  }
}

__global__ void search_direc_dot_kernel(const double* s, const double* grad, const double* y, const double* Hinv_y,
                                        const double* direc, double* partial_sg, double* partial_yw,
                                        double* partial_yu, int N) {
  double sg = 0.0;
  double yw = 0.0;
  double yu = 0.0;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    sg = fma(s[k], grad[k], sg);
    yw = fma(y[k], Hinv_y[k], yw);
    yu = fma(y[k], direc[k], yu);
  }
  sg = block_sum(sg);
  yw = block_sum(yw);
  yu = block_sum(yu);
  if (threadIdx.x == 0) {
    partial_sg[blockIdx.x] = sg;
    partial_yw[blockIdx.x] = yw;
    partial_yu[blockIdx.x] = yu;
  }
}

__global__ void update_direc_kernel(const double* s, const double* Hinv_y, double c1, double c2, double* direc,
                                    int N) {
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    direc[k] = fma(c1, s[k], -(c2 * Hinv_y[k])) + direc[k];
  }
}

NIMBREL_DECLARE_TRAFFIC(low_rank_fused_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, auto,
                                                   auto, auto, auto, int N) {
  return 6 * nimbrel::traffic::contiguous(N) + nimbrel::traffic::per_block(shape, 2);
});
NIMBREL_DECLARE_TRAFFIC(search_direc_dot_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, auto,
                                                     auto, auto, auto, int N) {
  return 5 * nimbrel::traffic::contiguous(N) + nimbrel::traffic::per_block(shape, 3);
});
NIMBREL_DECLARE_TRAFFIC(update_direc_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, auto, int N) {
  return 4 * nimbrel::traffic::contiguous(N);
});

void launch_low_rank(const double* g_new, const double* g_old, const double* x_new, const double* x_old, double* y,
                     double* s, double& ys, double& yy, int N, double* partials, cudaStream_t stream) {
  double* d_partials = device_pointer_of_mapped(partials);
  const unsigned int blocks = vector_blocks(N);
  nimbrel::launch_kernel(low_rank_fused_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, g_new, g_old, x_new,
                         x_old, y, s, d_partials, d_partials + kPartialsPerRegion, N);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  ys = sum_partials(partials, blocks);
  yy = sum_partials(partials + kPartialsPerRegion, blocks);
}

void launch_low_rank_search_direc(double* direc, const double* Hinv_y, const double* grad, const double* y,
                                  const double* s, double ys, double reg, int N, double* partials,
                                  cudaStream_t stream) {
  double* d_partials = device_pointer_of_mapped(partials);
  const unsigned int blocks = vector_blocks(N);
  nimbrel::launch_kernel(search_direc_dot_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, s, grad, y, Hinv_y,
                         direc, d_partials, d_partials + kPartialsPerRegion, d_partials + 2 * kPartialsPerRegion, N);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  const double sg = sum_partials(partials, blocks);
  const double yw = sum_partials(partials + kPartialsPerRegion, blocks);
  const double yu = sum_partials(partials + 2 * kPartialsPerRegion, blocks);

  const double c2 = sg / ys;
  const double c1 = (1.0 / reg + yw / ys) * (sg / ys) - yu / ys;
  nimbrel::launch_kernel(update_direc_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, s, Hinv_y, c1, c2, direc,
                         N);
}
