// The checking macros of runtime calls. Running out of memory throws
// nimbrel::OutOfMemory, which a caller can handle (free memory, take a smaller
// problem); every other failure ends the process with its report.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "error_report.h"
#include "portability.cuh"

namespace nimbrel {

// Device memory, mapped host memory or a library's workspace could not be had.
// A std::bad_alloc, so that it reaches Python as MemoryError; what() says where.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "CUDA out of memory at <source>:<line>: <what>".
[[noreturn]] inline void throw_out_of_memory(const char* file, int line, const char* what) {
  throw OutOfMemory("CUDA out of memory at " + std::string(source_name(file)) + ":" + std::to_string(line) + ": " +
                    what);
}

inline void check_cuda(cudaError_t error, const char* file, int line) {
  if (error == cudaSuccess) return;
  if (error == cudaErrorMemoryAllocation) {
    // The runtime also keeps the error for cudaGetLastError, where the next
    // launch check would take it for a failed launch.
    (void)cudaGetLastError();
    throw_out_of_memory(file, line, cudaGetErrorString(error));
  }
  report_cuda_failure(file, line, cudaGetErrorString(error));
}

// For destructors, which must not throw: every failure ends the process.
inline void check_cuda_or_exit(cudaError_t error, const char* file, int line) {
  if (error != cudaSuccess) report_cuda_failure(file, line, cudaGetErrorString(error));
}

// cudaMalloc of `count` elements of T, checked for the caller's file and line.
template <typename T>
T* device_alloc(size_t count, const char* file, int line) {
  T* ptr = nullptr;
  check_cuda(cudaMalloc(&ptr, count * sizeof(T)), file, line);
  return ptr;
}

}  // namespace nimbrel

#define CUDA_CHECK(call) ::nimbrel::check_cuda((call), __FILE__, __LINE__)
#define CUDA_CHECK_OR_EXIT(call) ::nimbrel::check_cuda_or_exit((call), __FILE__, __LINE__)
#define CUDA_ALLOC(T, count) ::nimbrel::device_alloc<T>((count), __FILE__, __LINE__)
