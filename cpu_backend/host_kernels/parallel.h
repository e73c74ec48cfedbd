// How the host kernels share their work between the device's host threads.
#pragma once

#if defined(__x86_64__) && !HOST_KERNELS_PORTABLE
#include <xmmintrin.h>
#endif

#include <algorithm>

#include <cpu_device/kernel.h>

namespace host_kernels {

// Results below the smallest normal double (2.2e-308) become 0 and such inputs
// count as 0 while it lives, on this thread: the plan's underflowing entries
// would otherwise take the processor's slow path for subnormal numbers, and
// at a small reg most of them underflow. A GPU keeps them, so a host kernel's
// result differs from the kernel's by less than 2.2e-308 per entry (3.3e-308
// for an exponential, which simd.h's exp flushes a little earlier). The x86
// sets set MXCSR's flush-to-zero and denormals-are-zero bits, ARM64 FPCR's
// flush-to-zero bit; elsewhere subnormals are kept.
class FlushSubnormals {
 public:
  FlushSubnormals() : saved_(read()) { write(saved_ | kFlush); }
  ~FlushSubnormals() { write(saved_); }
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
#if defined(__x86_64__) && !HOST_KERNELS_PORTABLE
  using Control = unsigned int;
  static constexpr Control kFlush = 0x8000 | 0x0040;  // flush to zero, denormals are zero
  static Control read() { return _mm_getcsr(); }
  static void write(Control c) { _mm_setcsr(c); }
#elif defined(__aarch64__)
  using Control = unsigned long;
  static constexpr Control kFlush = 1ul << 24;  // FPCR.FZ
  static Control read() {
    Control c;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(c));
    return c;
  }
  static void write(Control c) { __asm__ __volatile__("msr fpcr, %0" : : "r"(c)); }
#else
  using Control = unsigned int;
  static constexpr Control kFlush = 0;
  static Control read() { return 0; }
  static void write(Control) {}
#endif
  Control saved_;
};

// The number of ranges of `grain` elements (at least 1) that for_ranges cuts
// `count` elements into.
inline long long range_count(long long count, long long grain) { return (count + grain - 1) / grain; }

// Runs body(begin, end) over consecutive ranges of [0, count) of `grain`
// elements (the last one shorter) on the device's host threads, subnormals
// flushed. The ranges do not depend on the number of threads, so a kernel
// that combines per-range results in range order gives the same bits on every
// machine.
template <typename Body>
void for_ranges(long long count, long long grain, const Body& body) {
  if (count <= 0) return;
  grain = std::max(grain, 1LL);
  const long long ranges = range_count(count, grain);
  if (ranges == 1) {
    const FlushSubnormals flush;
    body(0LL, count);
    return;
  }
  cpu_device::parallel_for(static_cast<unsigned long long>(ranges), [&](unsigned long long r) {
    const FlushSubnormals flush;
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
