// How the host kernels share their work between the device's host threads.
#pragma once

#include <algorithm>

#include <cpu_device/kernel.h>

namespace host_kernels {

// Runs body(begin, end) over consecutive ranges of [0, count) of `grain`
// elements (the last one shorter) on the device's host threads. The ranges do
// not depend on the number of threads, so a kernel that combines per-range
// results in range order gives the same bits on every machine.
template <typename Body>
void for_ranges(long long count, long long grain, const Body& body) {
  if (count <= 0) return;
  grain = std::max(grain, 1LL);
  const long long ranges = (count + grain - 1) / grain;
  if (ranges == 1) {
    body(0LL, count);
    return;
  }
  cpu_device::parallel_for(static_cast<unsigned long long>(ranges), [&](unsigned long long r) {
    const long long begin = static_cast<long long>(r) * grain;
    body(begin, std::min(begin + grain, count));
  });
}

// A grain that cuts `count` elements into about `pieces` ranges of at least
// `least` elements each.
inline long long grain_for(long long count, long long pieces, long long least) {
  return std::max((count + pieces - 1) / pieces, least);
}

// A single reduction result where the kernel leaves one partial per block of
// its grid: the whole sum in the first, zeros in the others, so the caller's
// sum over the blocks' partials is the sum.
inline void write_partials(double* partials, unsigned int blocks, double total) {
  partials[0] = total;
  std::fill(partials + 1, partials + std::max(blocks, 1u), 0.0);
}

}  // namespace host_kernels
