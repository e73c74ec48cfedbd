// Kernels for a build with a race detector (-fsanitize=thread), one case per
// run: kernel_races CASE. Each racy case plants one race that a GPU may turn
// into a wrong result, and the detector must report it; its twin orders the
// same accesses the way CUDA does, and the detector must stay silent. A run
// exits non-zero when a correctly ordered kernel computes a wrong result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "utils.cuh"

// Each thread stores into its slot of shared memory and then reads its right
// neighbour's slot: without the barrier the neighbour's store is unordered
// with the read.
__global__ void shared_handoff_kernel(int* out, bool barrier) {
  __shared__ int slot[64];
  slot[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
  if (barrier) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = slot[(threadIdx.x + 1) % blockDim.x];
}

// Thread 0 of each of two blocks adds one to the same word, as a plain update
// or atomically. Blocks run one after the other on one host thread are
// ordered for the detector (they reuse that thread's shared memory), so
// block 0 first waits, for a bounded time, until block 1 has begun on another
// host thread. The flag is relaxed: it orders nothing.
__global__ void same_word_kernel(int* word, int* started, bool atomic) {
  if (threadIdx.x != 0) return;
  if (blockIdx.x == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(started, __ATOMIC_RELAXED) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  } else {
    __atomic_store_n(started, 1, __ATOMIC_RELAXED);
  }
  if (atomic) {
    atomicAdd(word, 1);
  } else {
    *word += 1;
  }
}

// Lane `writer` stores to shared memory before a shuffle and lane `reader`
// loads it after: ordered when the reader receives the writer's value (lane
// 0 reads lane 1 in a shift down by one), unordered otherwise.
__global__ void shuffle_handoff_kernel(int* out, unsigned int writer, unsigned int reader) {
  __shared__ int slot;
  if (threadIdx.x == writer) slot = 42;
  const int received = __shfl_down_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
  if (threadIdx.x == reader) *out = slot + received;
}

// block_sum twice in a row, as a reduction kernel that loops does: the second
// call reuses the shared slots of the first.
__global__ void block_sum_kernel(const double* x, double* sums, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const double v = i < n ? x[i] : 0.0;
  const double sum = block_sum(v);
  const double sum_of_squares = block_sum(v * v);
  if (threadIdx.x == 0) {
    sums[2 * blockIdx.x] = sum;
    sums[2 * blockIdx.x + 1] = sum_of_squares;
  }
}

namespace {

bool synchronized() {
  if (cudaDeviceSynchronize() == cudaSuccess && cudaGetLastError() == cudaSuccess) return true;
  std::fprintf(stderr, "kernel_races: the launch failed\n");
  return false;
}

bool shared_handoff(bool barrier) {
  const unsigned int blocks = 8, threads = 64;
  std::vector<int> out(blocks * threads);
  cpu_device::launch(shared_handoff_kernel, dim3(blocks), dim3(threads), 0, nullptr, out.data(), barrier);
  if (!synchronized()) return false;
  if (!barrier) return true;
  for (unsigned int t = 0; t < out.size(); ++t) {
    if (out[t] != static_cast<int>((t + 1) % threads) + 1) {
      std::fprintf(stderr, "kernel_races: thread %u read %d\n", t, out[t]);
      return false;
    }
  }
  return true;
}

bool same_word(bool atomic) {
  int word = 0, started = 0;
  cpu_device::launch(same_word_kernel, dim3(2), dim3(32), 0, nullptr, &word, &started, atomic);
  if (!synchronized()) return false;
  if (atomic && word != 2) {
    std::fprintf(stderr, "kernel_races: the word is %d, not 2\n", word);
    return false;
  }
  return true;
}

bool shuffle_handoff(unsigned int writer, unsigned int reader) {
  int out = 0;
  cpu_device::launch(shuffle_handoff_kernel, dim3(1), dim3(32), 0, nullptr, &out, writer, reader);
  if (!synchronized()) return false;
  if (writer == reader + 1 && out != 42 + static_cast<int>(writer)) {
    std::fprintf(stderr, "kernel_races: lane %u read %d\n", reader, out);
    return false;
  }
  return true;
}

bool block_sums() {
  const int n = 5000, threads = 256, blocks = (n + threads - 1) / threads;
  std::vector<double> x(n);
  std::iota(x.begin(), x.end(), 1.0);
  std::vector<double> sums(2 * blocks);
  cpu_device::launch(block_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, x.data(), sums.data(), n);
  if (!synchronized()) return false;
  for (int b = 0; b < blocks; ++b) {
    double sum = 0, sum_of_squares = 0;
    for (int i = b * threads; i < std::min(n, (b + 1) * threads); ++i) {
      sum += x[i];
      sum_of_squares += x[i] * x[i];
    }
    // Sums of integers well below 2^53: exact in any order.
    if (sums[2 * b] != sum || sums[2 * b + 1] != sum_of_squares) {
      std::fprintf(stderr, "kernel_races: block %d summed to %g and %g\n", b, sums[2 * b], sums[2 * b + 1]);
      return false;
    }
  }
  return true;
}

struct Case {
  const char* name;
  bool (*run)();
};

const Case kCases[] = {
    {"shared-missing-barrier", [] { return shared_handoff(false); }},
    {"shared-barrier", [] { return shared_handoff(true); }},
    {"global-same-word", [] { return same_word(false); }},
    {"global-atomic", [] { return same_word(true); }},
    {"shuffle-unordered", [] { return shuffle_handoff(0, 1); }},
    {"shuffle-ordered", [] { return shuffle_handoff(1, 0); }},
    {"block-sum", block_sums},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) return c.run() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: kernel_races CASE, with CASE one of:");
  for (const Case& c : kCases) std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}
