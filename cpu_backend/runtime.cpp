// Runtime calls of the CPU device layer: memory, copies, fills, device queries
// and errors. Device memory is host memory. Copies and fills are queued on
// their stream (streams.cpp) with the runtime's rules for what a synchronous
// call waits for.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cpu_device/queue.h"
#include "cpu_device/runtime.h"
#include "cpu_device/testing.h"
#include "config.h"
#include "fork_handlers.h"
#include "last_error.h"
#include "ledger.h"
#include "memory.h"
#include "streams.h"
#include "thread_count.h"

namespace {

// One slot per host thread, so a failure on one thread is not seen by another. Success is not
// stored here, so an earlier failure stays until cudaGetLastError takes it.
thread_local cudaError_t last_error = cudaSuccess;

// Returns its argument, so a return statement can store and report an error in one step; passing
// cudaSuccess through it leaves the stored error alone.
cudaError_t record(cudaError_t error) { return cpu_device::detail::record_error(error); }

using cpu_device::detail::injected;

// A range test, so it holds only while the kinds have contiguous values from cudaMemcpyHostToHost
// to cudaMemcpyDefault.
bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// The direction of a copy, with cudaMemcpyDefault resolved by where the
// pointers lie.
cudaMemcpyKind direction(cudaMemcpyKind kind, const void* dst, const void* src) {
  // An explicit kind is taken at its word: the pointers are looked up only for cudaMemcpyDefault.
  if (kind != cudaMemcpyDefault) return kind;
  const bool from_device = cpu_device::detail::is_device_memory(src);
  const bool to_device = cpu_device::detail::is_device_memory(dst);
  if (from_device) return to_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  return to_device ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost;
}

// A copy queued on `stream`. A copy from the host reads its source at the call
// (pageable memory is staged), so the caller may reuse it at once. The
// synchronous cudaMemcpy (on the legacy default stream) returns once a copy to
// the host is done; a copy to the device may still be queued when it returns.
cudaError_t copy(const char* call, void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream, bool synchronous) {
  cudaError_t error;
  // Comes before the argument checks, so an injected failure is returned even for bad arguments,
  // and nothing is queued.
  if (injected(call, &error)) return error;
  // Null pointers are accepted when count is 0.
  if (!valid_kind(kind) || (count > 0 && (dst == nullptr || src == nullptr))) return record(cudaErrorInvalidValue);
  const cudaMemcpyKind resolved = direction(kind, dst, src);
  const bool from_host = resolved == cudaMemcpyHostToDevice || resolved == cudaMemcpyHostToHost;
  std::function<void()> work;
  // The flag marks a write. The source joins the list below only when the queued work itself will
  // read it; a staged source is no longer needed once the call returns.
  std::vector<cpu_device::detail::Use> uses{{dst, true}};
  if (from_host && cpu_device::detail::tracks_uses()) {
    // Held by a shared_ptr, so copies of the std::function share one buffer, which lives until the
    // last of them is gone. Without use tracking, enqueue runs the work before it returns, and no
    // staging is needed.
    auto staged = std::make_shared<std::vector<char>>(static_cast<const char*>(src),
                                                      static_cast<const char*>(src) + count);
    work = [dst, staged] { std::memmove(dst, staged->data(), staged->size()); };
  } else {
    // Captures the bare pointers, so on a strict device both ranges must stay valid until the item
    // has run. memmove allows them to overlap.
    work = [dst, src, count] { std::memmove(dst, src, count); };
    uses.push_back({src, false});
  }
  // An empty copy is still queued, so its stream is checked and it takes its place in the order,
  // but it never touches the pointers, which may be null.
  if (count == 0) work = [] {};
  error = cpu_device::detail::enqueue(call, stream, std::move(work), std::move(uses));
  if (error != cudaSuccess) return record(error);
  // Counted only once the item is accepted, under the resolved direction and never as
  // cudaMemcpyDefault.
  cpu_device::ledger::detail::count_copy(resolved, count);
  // Waits for the two directions that end in host memory. For example, cudaMemcpyDefault with a
  // device source and a host destination resolves to cudaMemcpyDeviceToHost and waits here. The
  // wait can also throw the exception of an earlier item that failed on the device.
  if (synchronous && !(resolved == cudaMemcpyHostToDevice || resolved == cudaMemcpyDeviceToDevice)) {
    return record(cpu_device::detail::wait_for(call, stream));
  }
  return cudaSuccess;
}

// A fill queued on `stream`; the synchronous cudaMemset does not wait for it
// either (it is asynchronous for device memory).
cudaError_t fill(const char* call, void* ptr, int value, size_t count, cudaStream_t stream) {
  cudaError_t error;
  if (injected(call, &error)) return error;
  if (count > 0 && ptr == nullptr) return record(cudaErrorInvalidValue);
  error = cpu_device::detail::enqueue(
      call, stream, [ptr, value, count] { std::memset(ptr, value, count); }, {{ptr, true}});
  if (error == cudaSuccess) cpu_device::ledger::detail::count_fill(count);
  // May pass on cudaSuccess, which does not clear an earlier stored error.
  return record(error);
}

}  // namespace

namespace cpu_device {

namespace {

// One failure to inject: `call` is compared by its text with the name a runtime function passes,
// and `skip` is how many matching calls still go through before it fires.
struct PendingFailure {
  std::string call;
  int error;
  int skip;
};

std::mutex failures_mutex;
std::vector<PendingFailure> failures;
// Changed only under failures_mutex but read without it, so calls take no lock while nothing is
// pending.
std::atomic<bool> any_failures{false};

}  // namespace

// Failures for the same call are kept in the order added and fire one after another, each once.
void testing::fail_call(const char* call, int error, int skip) {
  std::lock_guard<std::mutex> lock(failures_mutex);
  failures.push_back({call, error, skip});
  any_failures = true;
}

void testing::clear_failures() {
  std::lock_guard<std::mutex> lock(failures_mutex);
  failures.clear();
  any_failures = false;
}

// Holding the mutex across the fork keeps the child from inheriting a list that another thread was
// halfway through changing.
void detail::injected_failures_before_fork() { failures_mutex.lock(); }

void detail::injected_failures_after_fork_in_parent() { failures_mutex.unlock(); }

// Builds a new mutex in place of the one locked before the fork. The pending failures are kept, so
// they can still fire in the child.
void detail::injected_failures_after_fork_in_child() { new (&failures_mutex) std::mutex; }

cudaError_t detail::record_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// Also stores the code as this thread's last error, so callers return *error without recording it
// again. When it returns false, *error is left unset.
bool detail::injected(const char* call, cudaError_t* error) {
  int code = 0;
  if (!take_injected_failure(call, &code)) return false;
  *error = record_error(static_cast<cudaError_t>(code));
  return true;
}

bool detail::take_injected_failure(const char* call, int* error) {
  if (!any_failures) return false;
  std::lock_guard<std::mutex> lock(failures_mutex);
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->call != call) continue;
    // With skip 2, the first two matching calls see 2 and 1 and go through, and the third sees 0
    // and fails. Returning here, rather than looking further, means that a later entry for the
    // same call starts counting only after this one has fired.
    if (it->skip-- > 0) return false;
    *error = it->error;
    // Erasing invalidates the iterator, so the loop must not go on after it.
    failures.erase(it);
    any_failures = !failures.empty();
    return true;
  }
  return false;
}

}  // namespace cpu_device

const char* cudaGetErrorString(cudaError_t error) {
  // There is no default case: a value outside the list, such as an arbitrary injected code,
  // reaches the return after the switch.
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

// Reading resets the slot, so a second call in a row returns cudaSuccess; cudaPeekAtLastError
// leaves it in place.
cudaError_t cudaGetLastError() {
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  cudaError_t error;
  if (injected("cudaDeviceGetAttribute", &error)) return error;
  if (value == nullptr) return record(cudaErrorInvalidValue);
  // Checked before the attribute; *value is written only on success.
  if (device < 0 || device >= cpu_device::detail::config().devices) return record(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount:
      // The device's host threads: as many blocks run at once.
      *value = static_cast<int>(cpu_device::detail::device_threads());
      return cudaSuccess;
    case cudaDevAttrL2CacheSize: {
      // The level-2 caches of the device's threads' cores, which the host
      // kernels reuse as a GPU reuses its L2; 1 MiB per thread where the C
      // library does not know the size.
      if (cpu_device::detail::config().l2_bytes > 0) {
        *value = cpu_device::detail::config().l2_bytes;
        // A configured size stands for the whole device and is not multiplied by the thread count.
        return cudaSuccess;
      }
      const long per_core = sysconf(_SC_LEVEL2_CACHE_SIZE);
      // sysconf gives 0 or -1 when the size is unknown. With 8 threads the fallback makes 8 MiB,
      // or 8388608 bytes. The product is clamped to fit the int result: 2 MiB for 1024 threads is
      // 2147483648, one too many, and becomes 2147483647.
      const long bytes = (per_core > 0 ? per_core : 1L << 20) * cpu_device::detail::device_threads();
      *value = static_cast<int>(std::min<long>(bytes, std::numeric_limits<int>::max()));
      return cudaSuccess;
    }
  }
  return record(cudaErrorInvalidValue);
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  cudaError_t error;
  if (injected("cudaMalloc", &error)) return error;
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  *ptr = nullptr;
  // An empty allocation succeeds with a null pointer, which cudaFree accepts.
  if (size == 0) return cudaSuccess;
  return record(cpu_device::detail::allocate_device(ptr, size, cpu_device::detail::current_device()));
}

cudaError_t cudaFree(void* ptr) {
  cudaError_t error;
  if (injected("cudaFree", &error)) return error;
  if (ptr == nullptr) return cudaSuccess;
  return record(cpu_device::detail::free_device(ptr));
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaHostAlloc", &error)) return error;
  // Any combination of the low four flag bits passes on to allocate_mapped; 0x10 or higher is
  // refused.
  if (ptr == nullptr || (flags & ~0x0fu) != 0) return record(cudaErrorInvalidValue);
  return record(cpu_device::detail::allocate_mapped(ptr, size, flags, cpu_device::detail::current_device()));
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaHostGetDevicePointer", &error)) return error;
  if (device_ptr == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  return record(cpu_device::detail::mapped_device_pointer(device_ptr, host_ptr));
}

cudaError_t cudaFreeHost(void* ptr) {
  cudaError_t error;
  if (injected("cudaFreeHost", &error)) return error;
  if (ptr == nullptr) return cudaSuccess;
  return record(cpu_device::detail::free_mapped(ptr));
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  // The null stream is the legacy default stream, or this thread's default stream when
  // config().ptds is set; the same holds for cudaMemset.
  return copy("cudaMemcpy", dst, src, count, kind, nullptr, true);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return copy("cudaMemcpyAsync", dst, src, count, kind, stream, false);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) { return fill("cudaMemset", ptr, value, count, nullptr); }

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  return fill("cudaMemsetAsync", ptr, value, count, stream);
}
