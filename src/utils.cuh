// Vector primitives on device arrays of doubles: element-wise log, scaling and
// axpy, and the reductions dot product, norm and distance, with the block sum
// that every reduction kernel of the core shares.
#pragma once

#include "portability.cuh"

// Sum over the 32 lanes of a warp; the total lands in lane 0.
__device__ __forceinline__ double warp_sum(double v) {
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  return v;
}

// Sum over a one-dimensional block; the total lands in thread 0. Every thread of
// the block must call it. It ends with a barrier, so a kernel may take several
// block sums in a row through the same per-warp slots.
__device__ __forceinline__ double block_sum(double v) {
  __shared__ double slot[32];
  const unsigned int lane = threadIdx.x % 32;
  const unsigned int warp = threadIdx.x / 32;
  v = warp_sum(v);
  if (lane == 0) slot[warp] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    v = lane < (blockDim.x + 31) / 32 ? slot[lane] : 0.0;
    v = warp_sum(v);
  }
  __syncthreads();
  return v;
}

__global__ void compute_log_vector_kernel(const double* x, double* out, int n);
__global__ void compute_scaling_inplace_kernel(double s, double* x, int n);
__global__ void compute_axpy_kernel(const double* x, const double* y, double s, double* out, int n);
__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* result, int n);
__global__ void compute_squared_l2_norm_kernel(const double* x, double* result, int n);
__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* result, int n);
__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n);
__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n);

// Element-wise launchers: queued on `stream`, not waited for.
void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream);
void compute_scaling_inplace_cuda(double s, double* x, int n, cudaStream_t stream);
void compute_axpy_cuda(const double* x, const double* y, double s, double* out, int n, cudaStream_t stream);

// Reductions that return their value. Without `partials` they accumulate into a
// device double allocated per call; with `partials` (mapped page-locked host
// memory of at least 256 doubles) each block writes one partial sum there and
// the host adds them in block order.
double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream);
double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream);
double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream);
double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream);
double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream);
