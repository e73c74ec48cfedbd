// The only core header that knows which flavor is built: the real CUDA runtime
// or the CPU device layer. It provides the kernel launch helper and dynamic
// shared memory; everything else in the core is written once against the CUDA
// API. On the CPU device every launch is also
// counted in the device's cost ledger with its traffic model
// (kernel_traffic.h).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "error_report.h"
#include "kernel_traffic.h"

#ifdef NIMBREL_CPU_BACKEND
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/ledger.h>

#define NIMBREL_DYNAMIC_SHARED(type, name) type* name = ::cpu_device::dynamic_shared<type>()
#else
#include <cuda_runtime.h>

#define NIMBREL_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#endif

namespace nimbrel {

// A kernel's name, for the report of a failed launch.
inline std::string kernel_name(const void* kernel) {
#ifdef NIMBREL_CPU_BACKEND
  // Kernels are plain host functions here, named in the dynamic symbol table.
  Dl_info info{};
  if (dladdr(kernel, &info) == 0 || info.dli_sname == nullptr) return "<unknown kernel>";
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 ? demangled.get() : info.dli_sname;
  return name.substr(0, name.find('('));
#else
  const char* name = nullptr;
  return cudaFuncGetName(&name, kernel) == cudaSuccess && name != nullptr ? name : "<unknown kernel>";
#endif
}

// The grid of a launch and the source line that issues it: call sites pass a
// dim3, and the line is taken where they stand.
struct LaunchGrid {
  LaunchGrid(dim3 grid_in, const char* file_in = __builtin_FILE(), int line_in = __builtin_LINE())
      : grid(grid_in), file(file_in), line(line_in) {}
  dim3 grid;
  const char* file;
  int line;
};

// kernel<<<grid, block, shared_bytes, stream>>>(args...), checked at once: a
// launch that the device refuses (no code for this GPU, a bad configuration,
// an earlier fault) would otherwise be skipped without a word, and its error
// would surface later under another call's name. The report names the line
// that launched and the kernel, and ends the process.
template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), LaunchGrid grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, Args&&... args) {
#ifdef NIMBREL_CPU_BACKEND
  const ModeledLaunch modeled = modeled_launch(
      kernel, LaunchShape{{grid.grid.x, grid.grid.y, grid.grid.z}, {block.x, block.y, block.z}}, args...);
  ::cpu_device::launch(kernel, grid.grid, block, shared_bytes, stream, std::forward<Args>(args)...);
#elif defined(__CUDACC__)
  kernel<<<grid.grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
  // Host-compiled sources (the front ends) see this header but launch nothing.
  static_assert(sizeof...(Args) < 0, "nimbrel::launch_kernel is for sources compiled by nvcc");
#endif
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    const std::string what = std::string(cudaGetErrorString(error)) + " (launching " +
                             kernel_name(reinterpret_cast<const void*>(kernel)) + ")";
    report_cuda_failure(grid.file, grid.line, what.c_str());
  }
#ifdef NIMBREL_CPU_BACKEND
  if (modeled.name != nullptr) {
    ::cpu_device::ledger::count_launch(modeled.name, modeled.bytes);
  } else {
    ::cpu_device::ledger::count_launch(kernel_name(reinterpret_cast<const void*>(kernel)).c_str(), modeled.bytes);
  }
#endif
}

}  // namespace nimbrel
