// Launch shapes of the core's one-dimensional kernels and the host side of
// their mapped partial sums. The launchers take their grids from here, so a
// block size or the size of a partials region is named once, apart from the
// kernels that run on it and the solvers that call the launchers.
#pragma once

#include <algorithm>
#include <cstddef>

#include "portability.cuh"

// Threads per block of the one-dimensional kernels, element-wise and reducing.
constexpr unsigned int kBlockThreads = 256;

// A reduction kernel leaves one partial sum per block in a region of mapped
// page-locked host memory; region r of a partials buffer starts at double
// r * kPartialsPerRegion. The region size caps the blocks of a reduction, and
// the element-wise launches beside them keep the same cap.
constexpr unsigned int kPartialsPerRegion = 256;

// Blocks of kBlockThreads that give each of `count` elements its own thread.
inline unsigned int blocks_covering(long long count) {
  return static_cast<unsigned int>((count + kBlockThreads - 1) / kBlockThreads);
}

// Grid of a one-dimensional launch over `count` elements: one thread per
// element up to kPartialsPerRegion blocks, whose threads then walk the further
// elements grid-stride.
inline unsigned int vector_blocks(long long count) { return std::min(blocks_covering(count), kPartialsPerRegion); }

// Most blocks of a kernel that loops grid-stride over a long range: 32 per
// multiprocessor (320 at least), enough to keep every multiprocessor busy.
inline unsigned int max_grid_stride_blocks() {
  int device = 0;
  cudaGetDevice(&device);
  int multiprocessors = 0;
  cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device);
  return 32u * static_cast<unsigned int>(std::max(multiprocessors, 10));
}

// The current device's level-2 cache in bytes: how much data a kernel that
// reads it again soon finds there rather than in device memory.
inline size_t device_cache_bytes() {
  int device = 0;
  cudaGetDevice(&device);
  int bytes = 0;
  cudaDeviceGetAttribute(&bytes, cudaDevAttrL2CacheSize, device);
  return static_cast<size_t>(std::max(bytes, 0));
}

// The address under which kernels write into mapped partials.
inline double* device_pointer_of_mapped(double* partials) {
  double* device_partials = nullptr;
  cudaHostGetDevicePointer(&device_partials, partials, 0);
  return device_partials;
}

// Adds the first `blocks` partials of a region in block order, so a reduction
// gives the same bits at every call. Read only after the launch that wrote them
// has finished.
inline double sum_partials(const double* region, unsigned int blocks) {
  double sum = 0.0;
  for (unsigned int b = 0; b < blocks; ++b) sum += region[b];
  return sum;
}
