// Device side of the CPU device layer: what CUDA kernel code uses (qualifiers,
// thread and block indices, shared memory, barriers, warp shuffles, atomics)
// and the launch of a kernel over a grid.
//
// Each block runs on one host thread; its CUDA threads are cooperative fibers
// on that host thread, so barrier and shuffle code runs unchanged. A thread that
// never waits runs as a plain call on a shared fiber stack. Blocks of one grid
// are spread over a pool of host threads.
#pragma once

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_device/runtime.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// Static shared memory: one instance per host thread, and a host thread runs one
// block at a time, so every block sees its own array.
#define __shared__ static thread_local

namespace cpu_device::detail {

struct ThreadContext {
  uint3 thread_idx;
  unsigned int linear;  // x + y * blockDim.x + z * blockDim.x * blockDim.y
};

struct BlockInfo {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  void* dynamic_shared;
};

// The fiber running on this host thread and the block it belongs to. __thread
// rather than thread_local: no dynamic initialization, so no per-access check.
extern __thread ThreadContext* current_thread __attribute__((tls_model("initial-exec")));
extern __thread const BlockInfo* current_block __attribute__((tls_model("initial-exec")));

void syncthreads();
unsigned long long shfl_down(unsigned long long bits, unsigned int delta, int width);

using KernelBody = void (*)(const void* closure);
void run_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
              KernelBody body, const void* closure);

}  // namespace cpu_device::detail

#define threadIdx (::cpu_device::detail::current_thread->thread_idx)
#define blockIdx (::cpu_device::detail::current_block->block_idx)
#define blockDim (::cpu_device::detail::current_block->block_dim)
#define gridDim (::cpu_device::detail::current_block->grid_dim)
constexpr int warpSize = 32;

inline void __syncthreads() { ::cpu_device::detail::syncthreads(); }

// All threads of the warp must take part, as with a full mask; a lane whose
// source lies beyond the width keeps its own value.
template <class T>
inline T __shfl_down_sync(unsigned int /*mask*/, T var, unsigned int delta, int width = warpSize) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(unsigned long long));
  unsigned long long bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = ::cpu_device::detail::shfl_down(bits, delta, width);
  std::memcpy(&var, &bits, sizeof(T));
  return var;
}

// Global and shared memory alike: blocks run in parallel on several host threads.
inline double atomicAdd(double* address, double val) {
  double old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  double desired;
  do {
    desired = old + val;
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return old;
}

inline int atomicAdd(int* address, int val) { return __atomic_fetch_add(address, val, __ATOMIC_RELAXED); }

namespace cpu_device {

template <class T>
inline T* dynamic_shared() {
  return static_cast<T*>(detail::current_block->dynamic_shared);
}

// Runs kernel<<<grid, block, shared_bytes, stream>>>(args...) to completion.
// The arguments are converted to the kernel's parameter types once, as CUDA
// does; every thread receives its own copy.
template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            Args&&... args) {
  struct Closure {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> params;
  };
  const Closure closure{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
  detail::run_grid(
      reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
      [](const void* c) {
        const Closure& cl = *static_cast<const Closure*>(c);
        std::apply(cl.kernel, cl.params);
      },
      &closure);
}

}  // namespace cpu_device
