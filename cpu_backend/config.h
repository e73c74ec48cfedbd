// How strict the CPU device layer is, read once from the environment.
//
// The fast path (nothing set) runs every stream's work at the call, leaves
// fresh memory as the allocator returns it and starts a block's threads in a
// fixed order: right for benchmarks and users of the cpu flavor. The tests ask
// for the strict device, which behaves the way a GPU is allowed to:
//
//   NIMBREL_CPU_STRICT   "1" or "all" for every check below, or a comma list of
//                        async     queued work runs later on a worker of its
//                                  stream, with CUDA's ordering rules only
//                        delay     a seeded random delay before each queued item
//                        poison    fresh device and mapped memory is NaN-filled
//                        order     seeded random thread order in a block, random
//                                  choice among tied top-K keys
//                        report    misuse (a stream of another device, a destroyed
//                                  stream, freeing memory that queued work still
//                                  uses, a host read of mapped memory before its
//                                  work is waited for) is reported on standard
//                                  error and ends the process
//                        Two more, not part of "all", stand for builds and
//                        callers the core must also be right with:
//                        ptds         the default stream is the per-thread
//                                     stream, as with nvcc --default-stream
//                                     per-thread (synchronous copies and fills
//                                     included)
//                        nonblocking  cudaStreamCreate makes non-blocking streams
//
// Kernels with a native host implementation (cpu_backend/host_kernels/) run it,
// once per launch, unless the fiber emulator is asked for:
//
//   NIMBREL_CPU_KERNELS  "host" (the default: the widest instruction set the
//                        processor has), "avx2" (the AVX2 host kernels even
//                        where AVX-512 is there; x86 builds) or "emulate":
//                        every kernel runs on the emulator, thread by thread
//                        as on a GPU
//   NIMBREL_CPU_SEED     seed of the random choices above (default 1)
//   NIMBREL_CPU_DELAY_US largest delay in microseconds (default 50)
//   NIMBREL_CPU_DEVICES  number of devices (default 2)
//
// Everywhere, fast path or strict:
//
//   NIMBREL_CPU_THREADS  host threads that run kernels (the launching thread
//                        and the pool's helpers); default: the CPUs that the
//                        affinity mask and the cgroup's CPU quota leave this
//                        process (thread_count.h)
//   NIMBREL_CPU_L2_BYTES the device's L2 cache size (cudaDevAttrL2CacheSize);
//                        default: the level-2 caches of the device's threads
#pragma once

#include <cstdint>

namespace cpu_device::detail {

struct Config {
  int devices = 2;
  bool async = false;
  bool delay = false;
  bool poison = false;
  bool order = false;
  bool report = false;
  bool ptds = false;
  bool nonblocking = false;
  bool emulate_kernels = false;
  bool avx2_kernels = false;
  unsigned int threads = 0;  // 0: from the affinity mask and the CPU quota
  int l2_bytes = 0;          // 0: from the host's caches
  unsigned int max_delay_us = 50;
  std::uint64_t seed = 1;
};

const Config& config();

// A seeded generator's next value (splitmix64), for the random choices above.
std::uint64_t next_random(std::uint64_t& state);

}  // namespace cpu_device::detail
