// The CPU device layer must give kernels CUDA's semantics: indices, shared
// memory per block, barriers, warp shuffles and atomics, across blocks that run
// in parallel and launches from several host threads.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/testing.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

// Kernels with a barrier or shuffle that not every thread reaches; external
// linkage so that the report can name them.
__global__ void half_barrier_kernel(int* out) {
  // With the 256 threads per block that the stall test launches, threads 0 to 127 wait here while
  // 128 to 255 run on to the end, so the barrier can never gather the whole block.
  if (threadIdx.x < 128) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void early_exit_shuffle_kernel(double* out) {
  // Lane 5 leaves while the mask below still names all 32 lanes, so the other 31 wait for a value
  // that never comes.
  if (threadIdx.x == 5) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, 1.0, 1);
}

namespace {

// One bit per lane of a 32-lane warp: with all of them set, every lane takes part in the shuffle.
constexpr unsigned int kFullMask = 0xffffffffu;

// Each thread reads the value its right neighbour stored before the barrier,
// and records its block and thread coordinates.
__global__ void rotate_kernel(int* out, unsigned int* coords) {
  // Holds one slot per thread for blocks of up to 1024 threads, the largest shape launched below;
  // a larger block would index past its end.
  __shared__ int slot[1024];
  // Linear index with x running fastest: in a block of (4, 2, 3), thread (1, 1, 2) gets 1 + 1 * 4
  // + 2 * 4 * 2 = 21 of 24.
  const unsigned int t = threadIdx.x + threadIdx.y * blockDim.x + threadIdx.z * blockDim.x * blockDim.y;
  const unsigned int threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned int block = blockIdx.x + blockIdx.y * gridDim.x + blockIdx.z * gridDim.x * gridDim.y;
  // The value is unique across the whole launch, so reading another block's slot gives a wrong
  // number rather than a lucky match.
  slot[t] = static_cast<int>(block * threads + t);
  // Every store must be complete before any thread reads its neighbour's slot, which another
  // thread fills.
  __syncthreads();
  // The modulo sends the last thread to slot 0; in a block of one thread, the thread reads its own
  // slot.
  const int neighbour = slot[(t + 1) % threads];
  __syncthreads();  // nobody overwrites a slot that is still to be read
  // A neighbour that read too late would get -1, which is never an expected value.
  slot[t] = -1;
  out[block * threads + t] = neighbour;
  unsigned int* c = coords + 6 * (block * threads + t);
  c[0] = threadIdx.x, c[1] = threadIdx.y, c[2] = threadIdx.z;
  c[3] = blockIdx.x, c[4] = blockIdx.y, c[5] = blockIdx.z;
}

struct Shape {
  dim3 grid, block;
};

class BarrierTest : public ::testing::TestWithParam<Shape> {};

// Runs the kernel once per shape and checks each thread's neighbour value and coordinates against
// indices recomputed on the host.
TEST_P(BarrierTest, ThreadsSeeTheirBlockSharedStateAfterTheBarrier) {
  const Shape s = GetParam();
  const unsigned int threads = s.block.x * s.block.y * s.block.z;
  const unsigned int blocks = s.grid.x * s.grid.y * s.grid.z;
  // The kernel never writes -7, so an entry no thread reached fails the comparison.
  std::vector<int> out(threads * blocks, -7);
  std::vector<unsigned int> coords(6 * out.size());
  // Reading the last error also resets it, so the check after the launch cannot pick up an error
  // left by earlier calls.
  cudaGetLastError();
  // After the kernel come the grid, the block, the bytes of dynamic shared memory and the stream
  // (null for the default one), then the kernel's own arguments.
  cpu_device::launch(rotate_kernel, s.grid, s.block, 0, nullptr, out.data(), coords.data());
  // The launch may only have been queued, so the vectors must not be read before this wait.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned int b = 0; b < blocks; ++b) {
    for (unsigned int t = 0; t < threads; ++t) {
      const unsigned int g = b * threads + t;
      // In block 2 of 256 threads, for example, thread 255 wraps round to thread 0 and expects 2 *
      // 256 + 0 = 512.
      ASSERT_EQ(out[g], static_cast<int>(b * threads + (t + 1) % threads)) << "block " << b << " thread " << t;
      const unsigned int* c = &coords[6 * g];
      EXPECT_EQ(c[0] + c[1] * s.block.x + c[2] * s.block.x * s.block.y, t);
      EXPECT_EQ(c[3] + c[4] * s.grid.x + c[5] * s.grid.x * s.grid.y, b);
    }
  }
}

// The shapes include a block of one thread, blocks whose thread count is no multiple of 32 (24 and
// 45), two- and three-dimensional ones, and one that fills all 1024 slots.
INSTANTIATE_TEST_SUITE_P(Shapes, BarrierTest,
                         ::testing::Values(Shape{dim3(1), dim3(1)}, Shape{dim3(3), dim3(256)},
                                           Shape{dim3(64), dim3(32, 8)}, Shape{dim3(2, 3, 2), dim3(4, 2, 3)},
                                           Shape{dim3(5), dim3(1024)}, Shape{dim3(7), dim3(45)}));

__global__ void shuffle_kernel(double* out, unsigned int delta) {
  const double mine = 1.5 * threadIdx.x;
  out[threadIdx.x] = __shfl_down_sync(kFullMask, mine, delta);
}

TEST(ShuffleTest, LanesBeyondTheWarpKeepTheirOwnValue) {
  // A delta of 1 leaves only lane 31 without a source, a delta of 31 leaves only lane 0 with one.
  for (unsigned int delta : {1u, 2u, 16u, 31u}) {
    std::vector<double> out(64);
    cpu_device::launch(shuffle_kernel, dim3(1), dim3(64), 0, nullptr, out.data(), delta);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned int t = 0; t < 64; ++t) {
      // With delta 16, thread 40 is lane 8 and reads thread 56, while thread 50 is lane 18 and
      // keeps its own value. The second warp matters: a shuffle that crossed warps would hand
      // thread 20 the value of thread 36.
      const unsigned int source = t % 32 + delta < 32 ? t + delta : t;
      EXPECT_EQ(out[t], 1.5 * source) << "delta " << delta << " thread " << t;
    }
  }
}

// Five shuffle rounds in a row, as a warp sum does: every round must see the
// values of its own round.
__global__ void warp_sum_kernel(const int* in, int* out) {
  int v = in[blockIdx.x * blockDim.x + threadIdx.x];
  // Offsets 16, 8, 4, 2 and 1 double the lanes summed in lane 0 each round, up to all 32. Higher
  // lanes without a source add their own value again, so their results are not warp sums.
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(kFullMask, v, offset);
  // Only lane 0 holds the full sum, so one thread per warp writes: thread 64 of block 1, with 256
  // threads per block, writes entry 320 / 32 = 10.
  if (threadIdx.x % 32 == 0) out[(blockIdx.x * blockDim.x + threadIdx.x) / 32] = v;
}

TEST(ShuffleTest, RepeatedRoundsGiveTheWarpSum) {
  const unsigned int blocks = 20, threads = 256;
  std::vector<int> in(blocks * threads);
  // The inputs run from 1 to 5120, so every warp has its own sum; the first is 1 + ... + 32 = 528.
  std::iota(in.begin(), in.end(), 1);
  std::vector<int> out(in.size() / 32);
  cpu_device::launch(warp_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, in.data(), out.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (size_t w = 0; w < out.size(); ++w) {
    EXPECT_EQ(out[w], std::accumulate(in.begin() + 32 * w, in.begin() + 32 * (w + 1), 0)) << "warp " << w;
  }
}

// Far more rounds than a lane may run ahead of the rest of its warp, with
// offsets and widths that change every round and a barrier now and then.
// Each lane folds every value it receives into a checksum.
__global__ void many_rounds_kernel(unsigned long long* out, int rounds) {
  // Unsigned arithmetic wraps in a defined way, so the host replay in the test gets the same bits
  // even after overflow.
  unsigned long long v = threadIdx.x, checksum = 0;
  for (int r = 0; r < rounds; ++r) {
    // Cycles through widths 32, 16 and 8. The offset below runs from 1 to 31, and where it reaches
    // the width every lane keeps its own value.
    const int width = 32 >> (r % 3);
    const unsigned long long received = __shfl_down_sync(kFullMask, v, 1 + r % 31, width);
    // Multiplying before adding makes the checksum depend on the order of the rounds, not just on
    // the set of values received.
    checksum = checksum * 1000003 + received;
    // The next value depends on what was received, so one value taken from the wrong round spreads
    // into later rounds.
    v = v * 3 + received + r;
    // Reached in rounds 399 and 799 of the 1000; all threads run the same rounds, so the whole
    // block arrives.
    if (r % 400 == 399) __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = checksum;
}

// Replays the kernel for one block in plain loops and compares each thread's checksum with the
// replay.
TEST(ShuffleTest, EveryRoundSeesTheValuesOfItsOwnRound) {
  const unsigned int blocks = 2, threads = 77;  // the last warp has 13 lanes
  const int rounds = 1000;
  std::vector<unsigned long long> out(blocks * threads);
  cpu_device::launch(many_rounds_kernel, dim3(blocks), dim3(threads), 0, nullptr, out.data(), rounds);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned long long> v(threads), checksum(threads, 0), received(threads);
  std::iota(v.begin(), v.end(), 0ull);
  for (int r = 0; r < rounds; ++r) {
    const unsigned int width = 32 >> (r % 3), delta = 1 + r % 31;
    for (unsigned int t = 0; t < threads; ++t) {
      // Clips the last warp to the block: thread 70 is lane 6, and its warp ends at min(77, 70 - 6
      // + 32) = 77.
      const unsigned int lane = t % 32, warp_end = std::min(threads, t - lane + 32);
      // A source must lie in the same group of `width` lanes and inside the warp. In round 1
      // (width 16, delta 2) thread 13 reads thread 15 and thread 14 keeps its own value; in round
      // 0 thread 76 keeps its own because there is no thread 77.
      received[t] = lane % width + delta < width && t + delta < warp_end ? v[t + delta] : v[t];
    }
    for (unsigned int t = 0; t < threads; ++t) {
      checksum[t] = checksum[t] * 1000003 + received[t];
      v[t] = v[t] * 3 + received[t] + r;
    }
  }
  // The kernel starts from the thread index alone, so both blocks must match the single replayed
  // one.
  for (unsigned int t = 0; t < blocks * threads; ++t) EXPECT_EQ(out[t], checksum[t % threads]) << "thread " << t;
}

// All threads of all blocks add to the same two addresses, so an update that is not atomic would
// lose additions.
__global__ void atomic_kernel(double* sum, int* count, int per_thread) {
  for (int k = 0; k < per_thread; ++k) {
    atomicAdd(sum, 0.5);
    atomicAdd(count, 1);
  }
}

TEST(AtomicTest, AddsFromParallelBlocksAreNotLost) {
  double sum = 0.0;
  int count = 0;
  cpu_device::launch(atomic_kernel, dim3(64), dim3(128), 0, nullptr, &sum, &count, 50);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(count, 64 * 128 * 50);
  // Multiples of 0.5 up to 204800 are exact in a double, so the sum is the same in any order and
  // can be compared exactly.
  EXPECT_EQ(sum, 0.5 * 64 * 128 * 50);
}

// Blocks stamp their shared memory (static and dynamic) and check it after a
// barrier: blocks running at the same time on other host threads must not
// interfere, and every block must see its own dynamic size.
__global__ void shared_isolation_kernel(int* failures) {
  __shared__ unsigned int stamp[64];
  // Its size is set by the launch, not here: the test passes 64 * sizeof(unsigned int), one entry
  // per thread.
  unsigned int* dynamic = cpu_device::dynamic_shared<unsigned int>();
  const unsigned int t = threadIdx.x;
  for (int round = 0; round < 20; ++round) {
    stamp[t] = blockIdx.x;
    dynamic[t] = blockIdx.x + 1000;
    __syncthreads();
    // The offsets 7 and 3 make each thread read entries that others wrote. Stamps run from 0 to
    // 199 and dynamic values from 1000 to 1199, so an overlap of the two arrays shows as well as
    // one between blocks.
    if (stamp[(t + 7) % 64] != blockIdx.x || dynamic[(t + 3) % 64] != blockIdx.x + 1000) atomicAdd(failures, 1);
    // Keeps the stores of the next round apart from the checks of this one.
    __syncthreads();
  }
}

TEST(SharedMemoryTest, EachBlockHasItsOwn) {
  int failures = 0;
  cpu_device::launch(shared_isolation_kernel, dim3(200), dim3(64), 64 * sizeof(unsigned int), nullptr, &failures);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(failures, 0);
}

__global__ void fill_kernel(int* out, int value, int n) {
  // Threads stride over the whole grid: with 64 blocks of 256, thread 0 of block 0 takes elements
  // 0, 16384, 32768 and 49152 of 65536.
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    // Every thread of a block must make the same number of passes, or some would wait here alone;
    // the launches that run use an n that is a multiple of the grid's thread count.
    __syncthreads();
    out[i] = value;
  }
}

TEST(LaunchTest, TwoHostThreadsLaunchAtOnce) {
  const int n = 1 << 16;
  std::vector<int> first(n), second(n);
  // Each host thread on its own per-thread stream: the legacy default stream
  // would order the two.
  const auto launches = [n](std::vector<int>& out, int sign) {
    // Work on one stream runs in launch order, so round 19 writes last and leaves -19 or 19
    // everywhere.
    for (int round = 0; round < 20; ++round) {
      cpu_device::launch(fill_kernel, dim3(64), dim3(256), 0, cudaStreamPerThread, out.data(), sign * round, n);
    }
    // This handle means the calling thread's own stream, so each host thread has to wait for its
    // own launches.
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  };
  std::thread other([&] { launches(second, 1); });
  launches(first, -1);
  other.join();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(first[i], -19);
    ASSERT_EQ(second[i], 19);
  }
}

TEST(LaunchTest, InvalidConfigurationRunsNothingAndIsReported) {
  struct Case {
    dim3 grid, block;
    size_t shared;
  };
  // In turn: an empty grid, a block one thread over the limit of 1024, an empty block, and 1 MiB
  // of dynamic shared memory.
  for (const Case& c : {Case{dim3(0), dim3(256), 0}, Case{dim3(1), dim3(1025), 0}, Case{dim3(1), dim3(0), 0},
                        Case{dim3(1), dim3(32), 1 << 20}}) {
    std::vector<int> out(256, 5);
    cpu_device::launch(fill_kernel, c.grid, c.block, c.shared, nullptr, out.data(), 9, 256);
    // The launch itself reports nothing here; the error is kept until it is read, and reading it
    // clears it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error is reported once";
    EXPECT_EQ(out[0], 5);
  }
}

TEST(StallDeathTest, BarrierThatHalfTheBlockSkipsIsReportedNotHung) {
  // This style starts the test program afresh for the death statement, as a plain fork would not
  // carry over other running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int> out(256);
  // The wait belongs inside the statement, because the launch may only queue the kernel. Either
  // block may be the one reported, hence [01] in the pattern.
  EXPECT_EXIT(
      {
        cpu_device::launch(half_barrier_kernel, dim3(2), dim3(256), 0, nullptr, out.data());
        cudaDeviceSynchronize();
      },
              ::testing::ExitedWithCode(1),
              "kernel half_barrier_kernel.* stalled in block \\([01], 0, 0\\): 128 of 256 threads wait at "
              "__syncthreads\\(\\)");
}

TEST(StallDeathTest, ShuffleThatALaneNeverReachesIsReportedNotHung) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<double> out(32);
  // The count in the message is the 32 lanes of the warp less lane 5, which returned early.
  EXPECT_EXIT(
      {
        cpu_device::launch(early_exit_shuffle_kernel, dim3(1), dim3(32), 0, nullptr, out.data());
        cudaDeviceSynchronize();
      },
              ::testing::ExitedWithCode(1), "stalled in block .* 31 at a warp shuffle");
}

TEST(RuntimeTest, ErrorStringsAreTheRuntimes) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected");
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST(RuntimeTest, BadMemoryRequestsFailCleanly) {
  // Starting from a non-null value shows that the failed allocation sets the pointer to null.
  void* ptr = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(cudaMalloc(&ptr, size_t{1} << 62), cudaErrorMemoryAllocation);
  EXPECT_EQ(ptr, nullptr);
  // The address of a local variable came from no allocation call, so both frees and the
  // device-pointer lookup must refuse it.
  int on_stack = 0;
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(&on_stack), cudaErrorInvalidValue);
  double* alias = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&alias, &on_stack, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(nullptr, &on_stack, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // The latest failure is reported, not the out-of-memory error of the first call.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST(RuntimeTest, FailureHookFailsTheChosenCallOnce) {
  // The last argument is the number of calls let through first: the first allocation succeeds, the
  // second fails, the third succeeds again.
  cpu_device::testing::fail_call("cudaMalloc", cudaErrorMemoryAllocation, 1);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  EXPECT_EQ(cudaMalloc(&first, 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&second, 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&third, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(first), cudaSuccess);
  EXPECT_EQ(cudaFree(third), cudaSuccess);

  // Without a count the very next launch fails.
  cpu_device::testing::fail_call("cudaLaunchKernel", cudaErrorLaunchFailure);
  std::vector<int> out(4, 0);
  cpu_device::launch(fill_kernel, dim3(1), dim3(4), 0, nullptr, out.data(), 1, 4);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The failed launch wrote nothing, and the wait before it still succeeded: the failure shows
  // only in the last error.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // Removes any failure still set, so that none reaches a later test.
  cpu_device::testing::clear_failures();
}

TEST(RuntimeTest, StreamsAreCreatedSynchronizedAndDestroyed) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Only the first handle was created here and is destroyed below; the others name streams that
  // exist without being created.
  for (cudaStream_t s : {stream, cudaStreamLegacy, cudaStreamPerThread, static_cast<cudaStream_t>(nullptr)}) {
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
