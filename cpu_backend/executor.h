// The kernel executor as the stream engine sees it: a grid runs to completion
// on the calling host thread and the pool of helper threads.
#pragma once

#include <cstddef>
#include <string>

#include "cpu_device/kernel.h"

namespace cpu_device::detail {

struct GridSpec {
  const void* kernel;  // for reports
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  KernelBody body;
  const void* closure;
};

// CUDA's limits on a launch: threads per block, block and grid dimensions,
// static plus dynamic shared memory.
bool valid_configuration(dim3 grid, dim3 block, size_t shared_bytes);

// The kernel's name, demangled, for reports.
std::string kernel_name(const void* kernel);

// Runs every block of the grid; returns when all are done. A host thread
// that cannot run its block (std::bad_alloc while setting it up) stops the
// grid, and its exception is rethrown here once every thread has left it.
void execute_grid(const GridSpec& spec);

}  // namespace cpu_device::detail
