// The checking macro for runtime calls whose failure ends the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "portability.cuh"

namespace nimbrel {

// "…/src/utils.cu" -> "src/utils": the source name printed in error lines.
inline std::string_view source_name(std::string_view file) {
  const size_t start = file.rfind("src/");
  if (start != std::string_view::npos) file.remove_prefix(start);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file.remove_suffix(file.size() - dot);
  return file;
}

[[noreturn]] inline void report_cuda_error(cudaError_t error, const char* file, int line) {
  const std::string_view name = source_name(file);
  std::fprintf(stderr, "CUDA Error at %.*s:%d: %s\n", static_cast<int>(name.size()), name.data(), line,
               cudaGetErrorString(error));
  std::exit(1);
}

inline void check_cuda(cudaError_t error, const char* file, int line) {
  if (error != cudaSuccess) report_cuda_error(error, file, line);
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
#define CUDA_ALLOC(T, count) ::nimbrel::device_alloc<T>((count), __FILE__, __LINE__)
