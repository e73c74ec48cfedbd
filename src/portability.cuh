// The only core header that knows which flavor is built: the real CUDA runtime
// or the CPU device layer. It provides the kernel launch helper, dynamic shared
// memory and the Thrust execution policy; everything else in the core is
// written once against the CUDA API.
#pragma once

#include <cstddef>
#include <utility>

#ifdef NIMBREL_CPU_BACKEND
#include <thrust/system/cpp/execution_policy.h>

#include <cpu_device/cuda_runtime.h>

#define NIMBREL_DYNAMIC_SHARED(type, name) type* name = ::cpu_device::dynamic_shared<type>()
#else
#include <cuda_runtime.h>
#include <thrust/system/cuda/execution_policy.h>

#define NIMBREL_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif

namespace nimbrel {

// kernel<<<grid, block, shared_bytes, stream>>>(args...)
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, Args&&... args) {
#ifdef NIMBREL_CPU_BACKEND
  ::cpu_device::launch(kernel, grid, block, shared_bytes, stream, std::forward<Args>(args)...);
#elif defined(__CUDACC__)
  kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
  // Host-compiled sources (the front ends) see this header but launch nothing.
  static_assert(sizeof...(Args) < 0, "nimbrel::launch_kernel is for sources compiled by nvcc");
#endif
}

// Thrust algorithms on device memory, ordered on `stream`.
inline auto execution_policy(cudaStream_t stream) {
#ifdef NIMBREL_CPU_BACKEND
  // Thrust's host backend runs the algorithm on this thread at the call. On a
  // GPU it runs on `stream`, after what work there follows, and Thrust waits
  // for it; waiting for that first gives the same order.
  ::cpu_device::host_step_on(stream);
  return thrust::cpp::par;
#else
  return thrust::cuda::par.on(stream);
#endif
}

}  // namespace nimbrel
