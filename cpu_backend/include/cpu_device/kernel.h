// Device side of the CPU device layer: what CUDA kernel code uses (qualifiers,
// thread and block indices, shared memory, barriers, warp shuffles, atomics)
// and the launch of a kernel over a grid.
//
// Each block runs on one host thread; its CUDA threads are cooperative fibers
// on that host thread, so barrier and shuffle code runs unchanged. A thread that
// never waits runs as a plain call on a shared fiber stack. Blocks of one grid
// are spread over a pool of host threads.
//
// A kernel may also have a host implementation (register_host_kernel): a
// native function of the same arguments that a launch runs once instead of the
// grid, unless emulation is asked for (NIMBREL_CPU_KERNELS=emulate).
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_device/queue.h"
#include "cpu_device/runtime.h"

// Under ThreadSanitizer every CUDA thread is a fiber of the race detector
// (executor.cpp): the kernel's own memory accesses are checked, and barriers,
// shuffles and the grid's start and end are announced as the synchronization
// they are. Nothing of it exists in other builds.
#if defined(__SANITIZE_THREAD__)
#define NIMBREL_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBREL_TSAN_FIBERS 1
#endif
#endif
#ifdef NIMBREL_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
// The race detector's dynamic annotations, which no installed header declares.
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// Static shared memory: one instance per host thread, and a host thread runs one
// block at a time, so every block sees its own array.
#define __shared__ static thread_local

namespace cpu_device::detail {

constexpr unsigned int kLanes = 32;
// Shuffle values a lane may store ahead of the slowest lane of its warp.
// Under ThreadSanitizer each ring slot is a synchronization object, whose
// vector clock spans every fiber: a short ring keeps them few.
#ifdef NIMBREL_TSAN_FIBERS
constexpr unsigned int kShuffleRing = 2;
#else
constexpr unsigned int kShuffleRing = 256;
#endif

// The executor's state that the fibers of a block share by design (ready
// queues, barrier counts, the warps' shuffle rings) is ordered by the
// cooperative scheduling itself. Under ThreadSanitizer the current fiber's
// memory accesses are ignored from begin_bookkeeping() to end_bookkeeping();
// the count is the fiber's own, so a fiber that waits in between keeps it
// until it resumes. Kernel code runs outside these spans.
inline void begin_bookkeeping() {
#ifdef NIMBREL_TSAN_FIBERS
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

inline void end_bookkeeping() {
#ifdef NIMBREL_TSAN_FIBERS
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

struct Bookkeeping {
  Bookkeeping() { begin_bookkeeping(); }
  ~Bookkeeping() { end_bookkeeping(); }
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;
};

// Synchronization that the race detector cannot see by itself, as a release
// and an acquire on an address that stands for it (and is not written).
inline void happens_before([[maybe_unused]] const void* address) {
#ifdef NIMBREL_TSAN_FIBERS
  __tsan_release(const_cast<void*>(address));
#endif
}

inline void happens_after([[maybe_unused]] const void* address) {
#ifdef NIMBREL_TSAN_FIBERS
  __tsan_acquire(const_cast<void*>(address));
#endif
}

// Shuffle state of a warp. A shuffle does not wait for the whole warp: lane l
// stores the value of its k-th shuffle in values[l][k % kShuffleRing], where it
// stays until every lane has finished its k-th shuffle, and reads the k-th value
// of its source lane, waiting only while that value is not stored yet or while
// its own ring slot is still to be read. Sources are higher lanes, and in the
// fixed thread order the lanes of a warp start from the highest down, so a lane
// usually runs through many shuffles without waiting.
struct WarpShuffle {
  unsigned int size;
  unsigned int min_completed;  // a lower bound of the lanes' completed shuffles
  unsigned int store_waiters;  // lanes waiting for a free ring slot, one bit each
  unsigned int wake_at;        // a lane completing this many shuffles may free a waiting lane's slot
  unsigned int published[kLanes];     // shuffle values the lane has stored
  unsigned int completed[kLanes];     // shuffles the lane has finished
  unsigned int read_waiters[kLanes];  // per lane: the lanes waiting for its next value
  unsigned long long values[kLanes][kShuffleRing];  // lane by lane: read and written in sequence

  // The slot of the lane's next value is known to hold none that is still to
  // be read (min_completed may lag behind: then wait_for_slot looks again).
  bool slot_free(unsigned int lane) const {
    return completed[lane] < kShuffleRing || min_completed > completed[lane] - kShuffleRing;
  }
};

struct ThreadContext {
  uint3 thread_idx;
  unsigned int linear;  // x + y * blockDim.x + z * blockDim.x * blockDim.y
  unsigned int lane;    // linear % 32
  WarpShuffle* warp;
};

struct BlockInfo {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  void* dynamic_shared;
};

// What this host thread runs: the fiber's thread, its block and the executor's
// runner of that block. One thread-local object, so that a kernel or a barrier
// looks it up once. __thread rather than thread_local: no dynamic
// initialization, so no per-access check. The default (dynamic) TLS model,
// not initial-exec: both extension modules and PyTorch's libraries must fit in
// one process, and glibc's spare static TLS is too small for them all.
struct HostThreadState {
  ThreadContext* thread;
  const BlockInfo* block;
  void* runner;  // the executor's BlockRunner
};
extern __thread HostThreadState host_thread;

void syncthreads();

// The waits and wake-ups of a shuffle, in the executor.
void wait_for_slot(WarpShuffle& warp, unsigned int lane);
void wake_readers(WarpShuffle& warp, unsigned int lane);
void wait_for_value(WarpShuffle& warp, unsigned int lane, unsigned int source);
void wake_storers(WarpShuffle& warp);  // lanes whose ring slot is free again

// A shuffle orders what the source lane did before it before what the
// reading lane does after it: the value's ring slot stands for that.
inline unsigned long long shfl_down(unsigned long long bits, unsigned int delta, unsigned int width) {
  const Bookkeeping bookkeeping;
  ThreadContext* const me = host_thread.thread;
  WarpShuffle& warp = *me->warp;
  const unsigned int lane = me->lane;
  const unsigned int k = warp.completed[lane];  // this is the lane's k-th shuffle
  if (!warp.slot_free(lane)) wait_for_slot(warp, lane);
  warp.values[lane][k % kShuffleRing] = bits;
  warp.published[lane] = k + 1;
  happens_before(&warp.values[lane][k % kShuffleRing]);
  if (warp.read_waiters[lane] != 0) wake_readers(warp, lane);
  // Lanes without a source keep their own value; width is a power of two.
  const unsigned int source = lane + delta;
  if ((lane & (width - 1)) + delta < width && source < warp.size) {
    if (warp.published[source] <= k) wait_for_value(warp, lane, source);
    happens_after(&warp.values[source][k % kShuffleRing]);
    bits = warp.values[source][k % kShuffleRing];
  }
  warp.completed[lane] = k + 1;
  if (k + 1 == warp.wake_at) wake_storers(warp);
  return bits;
}

using KernelBody = void (*)(const void* closure);

// How a queued launch runs: `body` on every thread of the grid (the fiber
// emulator), or `body` once as the kernel's host implementation.
enum class KernelRun { emulate, host };

// Queues the grid on `stream` (kernel launch rules: a failed launch queues
// nothing and leaves its error for cudaGetLastError). The closure holds the
// kernel's arguments until the grid has run; `uses` are its pointer arguments.
void queue_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, KernelBody body,
                std::shared_ptr<const void> closure, std::vector<Use> uses, KernelRun run);

// Host kernels, registered by kernel address with their types erased; the
// typed front is cpu_device::register_host_kernel.
using ErasedHostKernel = void (*)();
void register_host_kernel(const void* kernel, ErasedHostKernel host);
// The host kernel to run for `kernel`, or null: none is registered, or
// emulation is asked for (NIMBREL_CPU_KERNELS=emulate).
ErasedHostKernel host_kernel_for(const void* kernel);

// A pointer argument is memory the kernel may touch: written unless it points
// to const.
template <typename T>
void add_use(std::vector<Use>& uses, const T& argument) {
  if constexpr (std::is_pointer_v<T>) {
    uses.push_back(Use{static_cast<const void*>(argument), !std::is_const_v<std::remove_pointer_t<T>>});
  }
}

}  // namespace cpu_device::detail

#define threadIdx (::cpu_device::detail::host_thread.thread->thread_idx)
#define blockIdx (::cpu_device::detail::host_thread.block->block_idx)
#define blockDim (::cpu_device::detail::host_thread.block->block_dim)
#define gridDim (::cpu_device::detail::host_thread.block->grid_dim)
constexpr int warpSize = 32;

inline void __syncthreads() { ::cpu_device::detail::syncthreads(); }

// All threads of the warp must take part, as with a full mask; a lane whose
// source lies beyond the width keeps its own value.
template <class T>
inline T __shfl_down_sync(unsigned int /*mask*/, T var, unsigned int delta, int width = warpSize) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(unsigned long long));
  unsigned long long bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = ::cpu_device::detail::shfl_down(bits, delta, static_cast<unsigned int>(width));
  std::memcpy(&var, &bits, sizeof(T));
  return var;
}

// Global and shared memory alike: blocks run in parallel on several host
// threads. The __atomic builtins are the race detector's atomics too.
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
  return static_cast<T*>(detail::host_thread.block->dynamic_shared);
}

// The launch a host kernel stands in for: its grid and block shapes, for
// kernels whose outputs follow them (one partial sum per block).
struct HostLaunch {
  dim3 grid;
  dim3 block;
};

// A native implementation of a kernel for this CPU device: the same arguments
// and the same outputs as the kernel run over the whole grid, computed once per
// launch (it may spread its work with cpu_device::parallel_for).
template <typename... Params>
using HostKernel = void (*)(const HostLaunch& shape, Params... args);

// From now on, launches of `kernel` run `host` unless emulation is asked for.
// Returns true, so that a registration can initialize a static.
template <typename... Params>
bool register_host_kernel(void (*kernel)(Params...), HostKernel<Params...> host) {
  detail::register_host_kernel(reinterpret_cast<const void*>(kernel), reinterpret_cast<detail::ErasedHostKernel>(host));
  return true;
}

// The instruction set whose host kernels to register (NIMBREL_CPU_KERNELS):
// the widest the processor has, or AVX2 even where it has AVX-512.
enum class HostInstructionSet { widest, avx2 };
HostInstructionSet host_instruction_set();

// Runs task(0), ..., task(count - 1) on the calling thread and the device's
// helper threads, in no particular order; returns when all are done. A task
// that throws (std::bad_alloc for its scratch memory) keeps further tasks
// from starting, and the first exception is rethrown here once every thread
// has left its task.
void parallel_for(unsigned long long count, const std::function<void(unsigned long long)>& task);

// Where parallel_for runs its tasks instead of the device's pool: the thread
// pool of the program the device lives in (PyTorch's intra-op threads), so
// that two pools do not take turns on the same CPUs. Its threads spin for a
// while after each of its parallel operations, and a helper of the device's
// pool that claimed a task then waits for a CPU, and the launching thread for
// that helper. The backend runs every task before it returns and carries a
// task's exception to its caller. Null gives the tasks back to the pool.
using ParallelForBackend = void (*)(unsigned long long count, const std::function<void(unsigned long long)>& task);
void set_parallel_for_backend(ParallelForBackend backend);

// Queues kernel<<<grid, block, shared_bytes, stream>>>(args...). The
// arguments are converted to the kernel's parameter types once, as CUDA does;
// every thread receives its own copy. A kernel with a registered host kernel
// runs that instead, once, under the same launch rules and stream order,
// unless emulation is asked for.
template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            Args&&... args) {
  const detail::ErasedHostKernel host = detail::host_kernel_for(reinterpret_cast<const void*>(kernel));
  struct Closure {
    void (*kernel)(Params...);
    HostKernel<Params...> host;  // null: the grid runs on the emulator
    HostLaunch shape;
    std::tuple<std::decay_t<Params>...> params;
  };
  auto closure = std::make_shared<const Closure>(
      Closure{kernel, reinterpret_cast<HostKernel<Params...>>(host), HostLaunch{grid, block},
              std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)});
  std::vector<detail::Use> uses;
  if (detail::tracks_uses()) {
    std::apply([&uses](const auto&... p) { (detail::add_use(uses, p), ...); }, closure->params);
  }
  detail::queue_grid(
      reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
      [](const void* c) {
        const Closure& cl = *static_cast<const Closure*>(c);
        if (cl.host != nullptr) {
          std::apply([&cl](const auto&... p) { cl.host(cl.shape, p...); }, cl.params);
        } else {
          std::apply(cl.kernel, cl.params);
        }
      },
      std::move(closure), std::move(uses), host != nullptr ? detail::KernelRun::host : detail::KernelRun::emulate);
}

}  // namespace cpu_device
