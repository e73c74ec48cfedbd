// Device memory, mapped page-locked host memory, streams and events owned by a
// scope, so that a solve that throws (out of memory) releases what it had
// acquired. The caller must have waited for the work that uses them before
// the owner goes out of scope, as before any free; when the scope is left by
// an exception, the owner waits for the whole device itself. A failing
// release ends the process with its report.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include "error_check.cuh"

namespace nimbrel {

// `count` elements of T in device memory (cudaMalloc); empty when default-made.
// An allocation failure throws OutOfMemory naming the line that asked.
// Waits for the device before a release when an exception unwinds the scope
// that made the owner: the work queued until the throw may still use it.
class UnwindWait {
 public:
  UnwindWait() : exceptions_(std::uncaught_exceptions()) {}
  void before_release() const {
    if (std::uncaught_exceptions() > exceptions_) (void)cudaDeviceSynchronize();
  }

 private:
  int exceptions_;
};

template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(size_t count, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : ptr_(device_alloc<T>(count, file, line)) {}
  ~DeviceBuffer() { reset(); }
  DeviceBuffer(DeviceBuffer&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)), unwind_(other.unwind_) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      unwind_ = other.unwind_;
    }
    return *this;
  }

  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }  // NOLINT: used where the core takes raw device pointers

 private:
  void reset() {
    if (ptr_ == nullptr) return;
    unwind_.before_release();
    CUDA_CHECK_OR_EXIT(cudaFree(ptr_));
    ptr_ = nullptr;
  }

  T* ptr_ = nullptr;
  UnwindWait unwind_;
};

// Temporary storage of library calls (CUB's), sized once by its owner for the
// largest call it will make, so that the calls allocate and free nothing.
// A call that needs more grows it: the device is waited for, since queued work
// may still use the old storage, and the new storage is allocated; an owner
// that sized it right never pays that.
class DeviceWorkspace {
 public:
  DeviceWorkspace() = default;
  explicit DeviceWorkspace(size_t bytes, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : storage_(bytes, file, line), bytes_(bytes) {}

  // At least `bytes` of storage, valid until the next call.
  void* get(size_t bytes, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (bytes > bytes_) {
      CUDA_CHECK(cudaDeviceSynchronize());
      storage_ = DeviceBuffer<char>();
      storage_ = DeviceBuffer<char>(bytes, file, line);
      bytes_ = bytes;
    }
    return storage_.get();
  }
  size_t bytes() const { return bytes_; }

 private:
  DeviceBuffer<char> storage_;
  size_t bytes_ = 0;
};

// `count` elements of T in page-locked host memory mapped into the device's
// address space (cudaHostAlloc with cudaHostAllocMapped); the host pointer.
template <typename T>
class MappedBuffer {
 public:
  explicit MappedBuffer(size_t count, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    check_cuda(cudaHostAlloc(&ptr_, count * sizeof(T), cudaHostAllocMapped), file, line);
  }
  ~MappedBuffer() {
    unwind_.before_release();
    CUDA_CHECK_OR_EXIT(cudaFreeHost(ptr_));
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }  // NOLINT: used where the core takes raw host pointers

 private:
  T* ptr_ = nullptr;
  UnwindWait unwind_;
};

// A stream or an event of the current device, destroyed with its owner.
template <typename Handle, cudaError_t (*Destroy)(Handle)>
class DeviceHandle {
 public:
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() {
    unwind_.before_release();
    CUDA_CHECK_OR_EXIT(Destroy(handle_));
  }

  operator Handle() const { return handle_; }  // NOLINT: used where the core takes the handle

 protected:
  // `create` makes the handle; its failure is checked for the caller's line.
  template <typename Create>
  DeviceHandle(Create create, const char* file, int line) {
    check_cuda(create(&handle_), file, line);
  }

 private:
  Handle handle_ = nullptr;
  UnwindWait unwind_;
};

// A blocking stream (cudaStreamCreate).
class Stream : public DeviceHandle<cudaStream_t, cudaStreamDestroy> {
 public:
  Stream(const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : DeviceHandle([](cudaStream_t* stream) { return cudaStreamCreate(stream); }, file, line) {}
};

// An event without timing, for ordering streams.
class Event : public DeviceHandle<cudaEvent_t, cudaEventDestroy> {
 public:
  Event(const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : DeviceHandle([](cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDisableTiming); },
                     file, line) {}
};

}  // namespace nimbrel
