// Runtime calls of the CPU device layer: memory, copies, fills, streams, device
// queries and errors. Device memory is host memory; all work runs at the call.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_device/runtime.h"
#include "cpu_device/testing.h"
#include "last_error.h"

namespace {

constexpr size_t kAlignment = 256;

thread_local cudaError_t last_error = cudaSuccess;

cudaError_t record(cudaError_t error) { return cpu_device::detail::record_error(error); }

// Fails the call when a test asked for it.
bool injected(const char* call, cudaError_t* error) {
  int code = 0;
  if (!cpu_device::detail::take_injected_failure(call, &code)) return false;
  *error = record(static_cast<cudaError_t>(code));
  return true;
}

// The device has three quarters of the host's memory, so absurd requests fail
// with "out of memory" instead of being overcommitted.
size_t device_memory_limit() {
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return static_cast<size_t>(-1);
    return static_cast<size_t>(pages) / 4 * 3 * static_cast<size_t>(page_size);
  }();
  return limit;
}

// Live allocations, so frees and mapped-pointer lookups of unknown addresses are
// refused like on a GPU instead of corrupting the heap.
class Allocations {
 public:
  void* allocate(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size > device_memory_limit() - used_) return nullptr;
    void* ptr = std::aligned_alloc(kAlignment, (size + kAlignment - 1) / kAlignment * kAlignment);
    if (ptr == nullptr) return nullptr;
    blocks_.emplace(ptr, size);
    used_ += size;
    return ptr;
  }

  bool release(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = blocks_.find(ptr);
    if (it == blocks_.end()) return false;
    used_ -= it->second;
    blocks_.erase(it);
    std::free(ptr);
    return true;
  }

  bool contains(const void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.upper_bound(const_cast<void*>(ptr));
    if (it == blocks_.begin()) return false;
    --it;
    const char* base = static_cast<const char*>(it->first);
    return static_cast<const char*>(ptr) < base + std::max<size_t>(it->second, 1);
  }

 private:
  std::mutex mutex_;
  std::map<void*, size_t> blocks_;
  size_t used_ = 0;
};

Allocations& device_memory() {
  static Allocations* allocations = new Allocations;
  return *allocations;
}

Allocations& mapped_host_memory() {
  static Allocations* allocations = new Allocations;
  return *allocations;
}

class Streams {
 public:
  cudaStream_t create() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* stream = reinterpret_cast<cudaStream_t>(new char);
    streams_.insert(stream);
    return stream;
  }

  bool destroy(cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.erase(stream) == 0) return false;
    delete reinterpret_cast<char*>(stream);
    return true;
  }

  bool valid(cudaStream_t stream) {
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.count(stream) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<cudaStream_t> streams_;
};

Streams& streams() {
  static Streams* all = new Streams;
  return *all;
}

bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

cudaError_t copy(const char* call, void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream) {
  cudaError_t error;
  if (injected(call, &error)) return error;
  if (!valid_kind(kind) || (count > 0 && (dst == nullptr || src == nullptr))) return record(cudaErrorInvalidValue);
  if (!streams().valid(stream)) return record(cudaErrorInvalidResourceHandle);
  if (count > 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t fill(const char* call, void* ptr, int value, size_t count, cudaStream_t stream) {
  cudaError_t error;
  if (injected(call, &error)) return error;
  if (count > 0 && ptr == nullptr) return record(cudaErrorInvalidValue);
  if (!streams().valid(stream)) return record(cudaErrorInvalidResourceHandle);
  if (count > 0) std::memset(ptr, value, count);
  return cudaSuccess;
}

}  // namespace

namespace cpu_device {

namespace {

struct PendingFailure {
  std::string call;
  int error;
  int skip;
};

std::mutex failures_mutex;
std::vector<PendingFailure> failures;
std::atomic<bool> any_failures{false};

}  // namespace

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

cudaError_t detail::record_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

bool detail::take_injected_failure(const char* call, int* error) {
  if (!any_failures) return false;
  std::lock_guard<std::mutex> lock(failures_mutex);
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip-- > 0) return false;
    *error = it->error;
    failures.erase(it);
    any_failures = !failures.empty();
    return true;
  }
  return false;
}

}  // namespace cpu_device

const char* cudaGetErrorString(cudaError_t error) {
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
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

cudaError_t cudaGetDevice(int* device) {
  cudaError_t error;
  if (injected("cudaGetDevice", &error)) return error;
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  cudaError_t error;
  if (injected("cudaDeviceGetAttribute", &error)) return error;
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device != 0) return record(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount:
      *value = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      return cudaSuccess;
  }
  return record(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize() {
  cudaError_t error;
  if (injected("cudaDeviceSynchronize", &error)) return error;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  cudaError_t error;
  if (injected("cudaMalloc", &error)) return error;
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  *ptr = device_memory().allocate(size);
  return *ptr == nullptr ? record(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  cudaError_t error;
  if (injected("cudaFree", &error)) return error;
  if (ptr == nullptr) return cudaSuccess;
  return device_memory().release(ptr) ? cudaSuccess : record(cudaErrorInvalidValue);
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaHostAlloc", &error)) return error;
  if (ptr == nullptr || (flags & ~0x0fu) != 0) return record(cudaErrorInvalidValue);
  *ptr = mapped_host_memory().allocate(std::max<size_t>(size, 1));
  return *ptr == nullptr ? record(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaHostGetDevicePointer", &error)) return error;
  if (device_ptr == nullptr || flags != 0 || !mapped_host_memory().contains(host_ptr)) {
    return record(cudaErrorInvalidValue);
  }
  *device_ptr = host_ptr;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  cudaError_t error;
  if (injected("cudaFreeHost", &error)) return error;
  if (ptr == nullptr) return cudaSuccess;
  return mapped_host_memory().release(ptr) ? cudaSuccess : record(cudaErrorInvalidValue);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return copy("cudaMemcpy", dst, src, count, kind, nullptr);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return copy("cudaMemcpyAsync", dst, src, count, kind, stream);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) { return fill("cudaMemset", ptr, value, count, nullptr); }

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  return fill("cudaMemsetAsync", ptr, value, count, stream);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  cudaError_t error;
  if (injected("cudaStreamCreate", &error)) return error;
  if (stream == nullptr) return record(cudaErrorInvalidValue);
  *stream = streams().create();
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  cudaError_t error;
  if (injected("cudaStreamDestroy", &error)) return error;
  return streams().destroy(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  cudaError_t error;
  if (injected("cudaStreamSynchronize", &error)) return error;
  return streams().valid(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}
