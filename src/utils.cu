#include "utils.cuh"

#include <cmath>

#include "device_resources.cuh"
#include "error_check.cuh"
#include "launch_config.cuh"

namespace {

// One-value form: a device double, zeroed on the stream, receives one atomic add
// per block; it is read back on the same stream, which is then waited for, so
// the read follows the kernel whatever kind of stream `stream` is.
template <typename... Params, typename... Args>
double reduce_to_one_value(void (*kernel)(Params...), int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return 0.0;  // an empty grid is an invalid launch
  const nimbrel::DeviceBuffer<double> d_result(1);
  CUDA_CHECK(cudaMemsetAsync(d_result, 0, sizeof(double), stream));
  nimbrel::launch_kernel(kernel, dim3(vector_blocks(n)), dim3(kBlockThreads), 0, stream, args..., d_result.get(), n);
  double result = 0.0;
  CUDA_CHECK(cudaMemcpyAsync(&result, d_result, sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return result;
}

// Element-wise form: one thread per element up to the grid cap.
template <typename... Params, typename... Args>
void for_each_element(void (*kernel)(Params...), int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return;  // an empty grid is an invalid launch
  nimbrel::launch_kernel(kernel, dim3(vector_blocks(n)), dim3(kBlockThreads), 0, stream, args..., n);
}

// Partial-sum form: each block writes its sum into mapped host memory; the host
// adds the partials in block order after the stream has drained.
template <typename... Params, typename... Args>
double reduce_by_partials(void (*kernel)(Params...), double* partials, int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return 0.0;  // an empty grid is an invalid launch
  const unsigned int blocks = vector_blocks(n);
  nimbrel::launch_kernel(kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, args...,
                         device_pointer_of_mapped(partials), n);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return sum_partials(partials, blocks);
}

}  // namespace

// The element loops count in 64 bits: n may lie within one grid stride of
// INT_MAX, where a 32-bit index would wrap negative on its last step.
__global__ void compute_log_vector_kernel(const double* x, double* out, int n) {
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) out[i] = log(x[i]);
}

__global__ void compute_scaling_inplace_kernel(double s, double* x, int n) {
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) x[i] = x[i] * s;
}

__global__ void compute_axpy_kernel(const double* x, const double* y, double s, double* out, int n) {
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    out[i] = fma(x[i], s, y[i]);
  }
}

__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* result, int n) {
  double sum = 0.0;
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    const double d = x[i] - y[i];
    sum = fma(d, d, sum);
  }
  sum = block_sum(sum);
  if (threadIdx.x == 0) atomicAdd(result, sum);
}

__global__ void compute_squared_l2_norm_kernel(const double* x, double* result, int n) {
  double sum = 0.0;
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    sum = fma(x[i], x[i], sum);
  }
  sum = block_sum(sum);
  if (threadIdx.x == 0) atomicAdd(result, sum);
}

__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* result, int n) {
  double sum = 0.0;
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    sum = fma(x[i], y[i], sum);
  }
  sum = block_sum(sum);
  if (threadIdx.x == 0) atomicAdd(result, sum);
}

__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n) {
  double sum = 0.0;
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    sum = fma(x[i], x[i], sum);
  }
  sum = block_sum(sum);
  if (threadIdx.x == 0) partials[blockIdx.x] = sum;
}

__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n) {
  double sum = 0.0;
  for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    sum = fma(x[i], y[i], sum);
  }
  sum = block_sum(sum);
  if (threadIdx.x == 0) partials[blockIdx.x] = sum;
}

// Each element is read and written once, by consecutive threads; a reduction
// adds one value per block.
NIMBREL_DECLARE_TRAFFIC(compute_log_vector_kernel, [](const nimbrel::LaunchShape&, auto, auto, int n) {
  return 2 * nimbrel::traffic::contiguous(n);
});
NIMBREL_DECLARE_TRAFFIC(compute_scaling_inplace_kernel, [](const nimbrel::LaunchShape&, auto, auto, int n) {
  return 2 * nimbrel::traffic::contiguous(n);
});
NIMBREL_DECLARE_TRAFFIC(compute_axpy_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, auto, int n) {
  return 3 * nimbrel::traffic::contiguous(n);
});
NIMBREL_DECLARE_TRAFFIC(compute_squared_l2_distance_kernel,
                        [](const nimbrel::LaunchShape& shape, auto, auto, auto, int n) {
                          return 2 * nimbrel::traffic::contiguous(n) + nimbrel::traffic::per_block(shape);
                        });
NIMBREL_DECLARE_TRAFFIC(compute_squared_l2_norm_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, int n) {
  return nimbrel::traffic::contiguous(n) + nimbrel::traffic::per_block(shape);
});
NIMBREL_DECLARE_TRAFFIC(compute_dot_prod_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, int n) {
  return 2 * nimbrel::traffic::contiguous(n) + nimbrel::traffic::per_block(shape);
});
NIMBREL_DECLARE_TRAFFIC(compute_block_squared_l2_norm_kernel,
                        [](const nimbrel::LaunchShape& shape, auto, auto, int n) {
                          return nimbrel::traffic::contiguous(n) + nimbrel::traffic::per_block(shape);
                        });
NIMBREL_DECLARE_TRAFFIC(compute_block_dot_prod_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, int n) {
  return 2 * nimbrel::traffic::contiguous(n) + nimbrel::traffic::per_block(shape);
});

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream) {
  for_each_element(compute_log_vector_kernel, n, stream, x, out);
}

void compute_scaling_inplace_cuda(double s, double* x, int n, cudaStream_t stream) {
  for_each_element(compute_scaling_inplace_kernel, n, stream, s, x);
}

void compute_axpy_cuda(const double* x, const double* y, double s, double* out, int n, cudaStream_t stream) {
  for_each_element(compute_axpy_kernel, n, stream, x, y, s, out);
}

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  return std::sqrt(reduce_to_one_value(compute_squared_l2_distance_kernel, n, stream, x, y));
}

double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream) {
  return std::sqrt(reduce_to_one_value(compute_squared_l2_norm_kernel, n, stream, x));
}

double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream) {
  return std::sqrt(reduce_by_partials(compute_block_squared_l2_norm_kernel, partials, n, stream, x));
}

double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  return reduce_to_one_value(compute_dot_prod_kernel, n, stream, x, y);
}

double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream) {
  return reduce_by_partials(compute_block_dot_prod_kernel, partials, n, stream, x, y);
}
