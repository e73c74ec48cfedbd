// fork() of a process that has used the device (os.fork, a multiprocessing
// pool of the "fork" kind): the child has all the device's host threads
// again, its stream workers run (strict device), work it inherited queued is
// done there, and no fork deadlocks the child, also while other threads of
// the parent launch work and hold the device's locks.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/testing.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

// GCC 12's AddressSanitizer runtime takes no lock of its allocator around
// fork(): a child forked while another thread allocates may wait forever in
// malloc, whatever the device does. These tests run in every other build.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_FORK_UNSAFE_RUNTIME 1
#endif

namespace {

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NIMBREL_FORK_UNSAFE_RUNTIME
    GTEST_SKIP() << "the AddressSanitizer runtime of GCC 12 is not fork-safe";
#endif
  }
};

__global__ void fill_kernel(int* out, int value, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) out[i] = value;
}

// Exit statuses of the child's checks.
enum ChildStatus { kChildOk = 0, kChildThrew = 1, kHelpersMissing = 2, kWrongResult = 3, kChildHung = -1 };

// Runs `child` in a forked child and returns its exit status, or kChildHung
// when it has not ended within 60 s (it is killed then).
int run_in_child(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = kChildThrew;
    try {
      status = child();
    } catch (...) {
    }
    _exit(status);
  }
  EXPECT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int device_threads() {
  int threads = 0;
  cudaDeviceGetAttribute(&threads, cudaDevAttrMultiProcessorCount, 0);
  return threads;
}

// Whether a job has all of the device's host threads: each task waits (up
// to 10 s) until every thread holds one.
bool every_thread_takes_part() {
  const int threads = device_threads();
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  cpu_device::parallel_for(static_cast<unsigned long long>(threads), [&](unsigned long long) {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (arrived.load() >= threads) ++met;
  });
  return met == threads;
}

// A grid of several blocks on `stream`, waited for and read back.
bool kernel_runs(cudaStream_t stream) {
  const int n = 4096;
  int* values = nullptr;
  if (cudaMalloc(&values, n * sizeof(int)) != cudaSuccess) return false;
  cpu_device::launch(fill_kernel, dim3(8), dim3(128), 0, stream, values, 7, n);
  std::vector<int> host(n);
  const bool copied = cudaStreamSynchronize(stream) == cudaSuccess &&
                      cudaMemcpy(host.data(), values, n * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaFree(values);
  for (int v : host) {
    if (v != 7) return false;
  }
  return copied;
}

int child_uses_the_device() {
  if (!every_thread_takes_part()) return kHelpersMissing;
  if (!kernel_runs(nullptr) || !kernel_runs(cudaStreamPerThread)) return kWrongResult;
  return kChildOk;
}

TEST_F(ForkTest, ChildHasEveryDeviceThreadAndItsStreamsRun) {
  // The parent's helpers and stream workers exist before the fork.
  ASSERT_TRUE(every_thread_takes_part());
  ASSERT_TRUE(kernel_runs(nullptr));
  EXPECT_EQ(run_in_child(child_uses_the_device), kChildOk);
  // So does a grandchild, and the parent goes on as before.
  EXPECT_EQ(run_in_child([] { return run_in_child(child_uses_the_device); }), kChildOk);
  EXPECT_TRUE(every_thread_takes_part());
  EXPECT_TRUE(kernel_runs(nullptr));
}

TEST_F(ForkTest, ForkWhileOtherThreadsLaunchNeverDeadlocksTheChild) {
  // Two threads keep the pool's helpers, the stream workers and the memory
  // bookkeeping busy (kernel_runs allocates and frees), so that a fork often
  // comes while one of them holds a lock of the device.
  std::atomic<bool> stop{false};
  std::vector<std::thread> launchers;
  for (int t = 0; t < 2; ++t) {
    launchers.emplace_back([&stop, t] {
      while (!stop) {
        if (t == 0) {
          cpu_device::parallel_for(64, [](unsigned long long) {});
        } else {
          kernel_runs(cudaStreamPerThread);
        }
      }
    });
  }
  for (int fork_count = 0; fork_count < 20; ++fork_count) {
    ASSERT_EQ(run_in_child(child_uses_the_device), kChildOk) << "fork " << fork_count;
  }
  stop = true;
  for (std::thread& launcher : launchers) launcher.join();
}

// Counts its runs, then waits until the host opens it.
__global__ void hold_kernel(int* runs, const int* open) {
  __atomic_fetch_add(runs, 1, __ATOMIC_ACQ_REL);
  while (__atomic_load_n(open, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
}

TEST_F(ForkTest, ChildRunsTheWorkItInheritedQueuedAndNothingTwice) {
  if (!cpu_device::testing::queues_work()) GTEST_SKIP() << "streams run at the call on the fast path";
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const int n = 1000;
  int* values = nullptr;
  ASSERT_EQ(cudaMalloc(&values, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(values, 0, n * sizeof(int), stream), cudaSuccess);
  // The fork comes while the hold kernel runs, and opens it a little later:
  // fork() waits for the running item, and the fill behind it is still
  // queued when the process forks.
  int runs = 0, open = 0;
  cpu_device::launch(hold_kernel, dim3(1), dim3(1), 0, stream, &runs, &open);
  cpu_device::launch(fill_kernel, dim3(4), dim3(64), 0, stream, values, 5, n);
  while (__atomic_load_n(&runs, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
  std::thread opener([&open] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_store_n(&open, 1, __ATOMIC_RELEASE);
  });
  const auto filled = [&] {
    std::vector<int> host(n);
    if (cudaMemcpy(host.data(), values, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) return false;
    for (int v : host) {
      if (v != 5) return false;
    }
    return true;
  };
  const auto child = [&] {
    if (cudaStreamSynchronize(stream) != cudaSuccess || !filled()) return kWrongResult;
    return __atomic_load_n(&runs, __ATOMIC_ACQUIRE) == 1 ? kChildOk : kWrongResult;
  };
  EXPECT_EQ(run_in_child(child), kChildOk);
  opener.join();
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_TRUE(filled());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cudaFree(values), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
