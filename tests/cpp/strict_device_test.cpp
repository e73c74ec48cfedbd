// The strict CPU device behaves as a GPU is allowed to: streams run later and
// are ordered only by CUDA's rules, devices own their streams and memory,
// fresh memory is garbage, and misuse that a GPU would punish is reported.
// Each check here plants the fault it is meant to catch.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/testing.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream_gate.h"

namespace {

// The store is atomic with release order because the ordering test loads the flag with acquire
// order while this kernel may still be queued or running; a plain store would be a data race.
__global__ void set_kernel(int* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }

// One thread adds up the whole array, so a single NaN element is enough to turn the result into
// NaN.
__global__ void sum_kernel(const double* x, int n, double* sum) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  *sum = s;
}

// Polls rather than synchronizes, so a stream wrongly held behind a closed gate gives false after
// ten seconds instead of hanging the test. The loop goes on only for cudaErrorNotReady; any other
// status ends it with true.
bool eventually_done(cudaStream_t stream) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cudaStreamQuery(stream) == cudaErrorNotReady) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Legacy and PerThread name streams that exist without being created. Blocking and NonBlocking are
// created ones, which differ in whether CUDA orders them with the legacy stream.
enum class Kind { Legacy, PerThread, Blocking, NonBlocking };

// Adds a handle to `created` only if it was created here, since the caller destroys everything in
// that list and the built-in streams must not be in it. Each call with Blocking makes a new
// stream, so a case that names Blocking twice gets two distinct ones.
cudaStream_t make_stream(Kind kind, std::vector<cudaStream_t>& created) {
  switch (kind) {
    case Kind::Legacy: return nullptr;
    case Kind::PerThread: return cudaStreamPerThread;
    case Kind::Blocking:
    case Kind::NonBlocking: {
      cudaStream_t stream = nullptr;
      EXPECT_EQ(cudaStreamCreateWithFlags(&stream, kind == Kind::Blocking ? cudaStreamDefault : cudaStreamNonBlocking),
                cudaSuccess);
      created.push_back(stream);
      return stream;
    }
  }
  return nullptr;
}

// Work on `follower` queued after a closed gate on `gated`: it must wait for
// the gate exactly when CUDA orders the two streams.
struct OrderingCase {
  const char* name;
  Kind gated;
  Kind follower;
  bool via_event;  // the follower waits for an event recorded after the gate
  // True means the follower must stay pending while the gate is closed; false means it must finish
  // while the gate is still closed.
  bool follows;
};

class StreamOrderingTest : public ::testing::TestWithParam<OrderingCase> {};

// The order of the calls is the test: first the gate, then the event if there is one, then the
// follower's kernel. An event recorded before the gate would already be complete and would order
// nothing.
TEST_P(StreamOrderingTest, FollowsExactlyWhenCudaOrdersTheStreams) {
  if (!cpu_device::testing::queues_work()) {
    GTEST_SKIP() << "streams run at the call on the fast path";
  }
  const OrderingCase& c = GetParam();
  std::vector<cudaStream_t> created;
  const cudaStream_t gated = make_stream(c.gated, created);
  const cudaStream_t follower = make_stream(c.follower, created);
  int flag = 0;
  StreamGate gate(gated);
  cudaEvent_t event = nullptr;
  if (c.via_event) {
    ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, gated), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(follower, event, 0), cudaSuccess);
  }
  cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, follower, &flag);
  if (c.follows) {
    // Gives a follower that is wrongly unordered the time to run. Without the pause the two checks
    // below could pass merely because the kernel had not started yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cudaStreamQuery(follower), cudaErrorNotReady);
    EXPECT_EQ(__atomic_load_n(&flag, __ATOMIC_ACQUIRE), 0);
  } else {
    // The gate is still closed here, so finishing at all proves that the follower does not depend
    // on the gated stream.
    EXPECT_TRUE(eventually_done(follower)) << "the follower waited for an unrelated stream";
  }
  // Must come before the device wait, which covers the gated stream too and would never return
  // with the gate closed.
  gate.open();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // A plain read is enough now, because the device wait has finished the kernel that writes the
  // flag.
  EXPECT_EQ(flag, 1);
  if (event != nullptr) {
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  }
  for (cudaStream_t stream : created) EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Apart from the last case, the follower's behavior comes from the kinds of the two streams alone.
// In the last one a blocking and a non-blocking stream have no order of their own, so only the
// event can hold the follower back.
INSTANTIATE_TEST_SUITE_P(
    Rules, StreamOrderingTest,
    ::testing::Values(OrderingCase{"BlockingStreamFollowsLegacy", Kind::Legacy, Kind::Blocking, false, true},
                      OrderingCase{"PerThreadStreamFollowsLegacy", Kind::Legacy, Kind::PerThread, false, true},
                      OrderingCase{"LegacyFollowsBlockingStream", Kind::Blocking, Kind::Legacy, false, true},
                      OrderingCase{"LegacyFollowsPerThreadStream", Kind::PerThread, Kind::Legacy, false, true},
                      OrderingCase{"NonBlockingIgnoresLegacy", Kind::Legacy, Kind::NonBlocking, false, false},
                      OrderingCase{"LegacyIgnoresNonBlocking", Kind::NonBlocking, Kind::Legacy, false, false},
                      OrderingCase{"BlockingStreamsIgnoreEachOther", Kind::Blocking, Kind::Blocking, false, false},
                      OrderingCase{"PerThreadIgnoresBlocking", Kind::Blocking, Kind::PerThread, false, false},
                      OrderingCase{"EventOrdersUnrelatedStreams", Kind::Blocking, Kind::NonBlocking, true, true}),
    [](const ::testing::TestParamInfo<OrderingCase>& info) { return std::string(info.param.name); });

TEST(StreamTest, SynchronousCopyToTheHostWaitsForItsStream) {
  if (!cpu_device::testing::queues_work()) {
    GTEST_SKIP() << "streams run at the call on the fast path";
  }
  int* device_flag = nullptr;
  ASSERT_EQ(cudaMalloc(&device_flag, sizeof(int)), cudaSuccess);
  // Sets a known 0, so that a copy which overtakes the kernel returns 0 and not garbage that might
  // happen to be 1.
  ASSERT_EQ(cudaMemset(device_flag, 0, sizeof(int)), cudaSuccess);
  {
    StreamGate gate(nullptr);
    cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, nullptr, device_flag);
    // This thread is about to block in the copy, so another one has to open the gate. Opening it
    // here directly could let the kernel finish first and hide a copy that does not wait.
    gate.open_soon();
    int flag = 0;
    ASSERT_EQ(cudaMemcpy(&flag, device_flag, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(flag, 1);
  }
  EXPECT_EQ(cudaFree(device_flag), cudaSuccess);
}

TEST(DeviceTest, EveryHostThreadStartsOnDeviceZero) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  // The test makes device 1 current, so it needs at least two devices.
  ASSERT_GE(count, 2);
  // Valid device numbers run from 0 to count - 1, which makes count the first invalid one; with
  // two devices that is 2.
  EXPECT_EQ(cudaSetDevice(count), cudaErrorInvalidDevice);
  // Reading the last error also resets it, so the failure provoked above does not show up in a
  // later check.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int in_new_thread = -1;
  // The join comes before the result is read, so the new thread's write is complete and does not
  // race with the check.
  std::thread([&in_new_thread] { cudaGetDevice(&in_new_thread); }).join();
  int here = -1;
  ASSERT_EQ(cudaGetDevice(&here), cudaSuccess);
  EXPECT_EQ(here, 1);
  EXPECT_EQ(in_new_thread, 0);
  // The current device belongs to the host thread, and later tests on this thread would otherwise
  // start on device 1.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST(MemoryTest, FreshMemoryIsPoisoned) {
  if (!cpu_device::testing::reports_misuse()) {
    GTEST_SKIP() << "fresh memory is not poisoned on the fast path";
  }
  const int n = 64;
  double* device = nullptr;
  double* mapped = nullptr;
  double* sum = nullptr;
  ASSERT_EQ(cudaMalloc(&device, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&sum, sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&mapped, n * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  // A kernel that reads memory nobody wrote gets NaN, not a plausible zero.
  cpu_device::launch(sum_kernel, dim3(1), dim3(1), 0, nullptr, device, n, sum);
  double result = 0.0;
  // The kernel runs on the legacy stream, and the synchronous copy waits for that stream, so the
  // sum has been written by the time it is copied.
  ASSERT_EQ(cudaMemcpy(&result, sum, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(std::isnan(result)) << result;
  // Mapped memory can be read on the host directly, so here each element is checked by itself; no
  // kernel in this test uses it.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(std::isnan(mapped[i])) << i;
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFree(sum), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(mapped), cudaSuccess);
}

TEST(MemoryTest, MappedMemoryWrittenOnTheDeviceIsReadOnTheHostAfterTheWait) {
  int* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 4 * sizeof(int), cudaHostAllocMapped), cudaSuccess);
  // Fresh memory holds garbage, so the element needs a known value that differs from the 1 the
  // kernel writes.
  host[2] = 0;
  int* alias = nullptr;
  // Asks for the alias of an address inside the allocation, the third of four ints, so the device
  // pointer has to keep the offset.
  ASSERT_EQ(cudaHostGetDevicePointer(&alias, host + 2, 0), cudaSuccess);
  cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, cudaStreamPerThread, alias);
  // No copy follows that could wait for the kernel, so this wait is what makes the host's read
  // valid.
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(host[2], 1);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

// Misuse on the strict device ends the process with a report (so no test can
// pass over it); without reports the call fails as the runtime's would.
struct MisuseCase {
  const char* name;
  // Commits the fault and returns the resulting error. It runs in a death test's child process if
  // misuse is reported, otherwise in the test process itself.
  std::function<cudaError_t()> misuse;
  cudaError_t error;
  // A regular expression for the report, without the "cpu device: " prefix that the test puts in
  // front.
  const char* report;
};

// The returned handle is already dead and is good only for calls that are expected to refuse it.
cudaStream_t destroyed_stream() {
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  return stream;
}

// Switches back to device 0 before returning, so the caller holds a stream whose device is not the
// current one.
cudaStream_t stream_of_device_one() {
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  return stream;
}

// A target for the misused calls. No test looks at its value.
int scratch = 0;

const MisuseCase kMisuses[] = {
    {"SecondDestroy", [] { return cudaStreamDestroy(destroyed_stream()); }, cudaErrorInvalidResourceHandle,
     "cudaStreamDestroy: stream .* was destroyed or never created"},
    {"SynchronizeDestroyedStream", [] { return cudaStreamSynchronize(destroyed_stream()); },
     cudaErrorInvalidResourceHandle, "cudaStreamSynchronize: stream .* was destroyed"},
    {"LaunchOnDestroyedStream",
     [] {
       // The error of a launch is read through cudaGetLastError, unlike that of the calls which
       // return it.
       cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, destroyed_stream(), &scratch);
       return cudaGetLastError();
     },
     cudaErrorInvalidResourceHandle, "kernel launch: stream .* was destroyed"},
    {"CopyOnDestroyedStream",
     [] { return cudaMemcpyAsync(&scratch, &scratch, sizeof(int), cudaMemcpyHostToHost, destroyed_stream()); },
     cudaErrorInvalidResourceHandle, "cudaMemcpyAsync: stream .* was destroyed"},
    {"LaunchIntoAnotherDevicesStream",
     [] {
       cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, stream_of_device_one(), &scratch);
       return cudaGetLastError();
     },
     cudaErrorInvalidResourceHandle, "kernel launch: stream .* belongs to device 1, but device 0 is current"},
    {"FillIntoAnotherDevicesStream",
     [] { return cudaMemsetAsync(&scratch, 0, sizeof(int), stream_of_device_one()); },
     cudaErrorInvalidResourceHandle, "cudaMemsetAsync: stream .* belongs to device 1, but device 0 is current"},
    // A new host thread starts on device 0, whatever the thread that made the
    // stream had made current.
    {"LaunchFromANewHostThread",
     [] {
       EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
       cudaStream_t stream = nullptr;
       EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
       cudaError_t error = cudaSuccess;
       std::thread([&] {
         cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, stream, &scratch);
         // The last error is kept per host thread, so it has to be read in the thread that
         // launched; the creating thread would not see it.
         error = cudaGetLastError();
       }).join();
       // Needed when the case runs in the test process, where the next test expects device 0.
       EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
       return error;
     },
     cudaErrorInvalidResourceHandle, "kernel launch: stream .* belongs to device 1, but device 0 is current"},
};

class MisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(MisuseTest, IsReportedOrFailsTheCall) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would carry
  // over only the calling thread, not others the process has running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const MisuseCase& c = GetParam();
  if (cpu_device::testing::reports_misuse()) {
    EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(1), std::string("cpu device: ") + c.report);
  } else {
    EXPECT_EQ(c.misuse(), c.error);
    // Clears the error that a failed launch leaves behind, so that it cannot reach the next test.
    cudaGetLastError();
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, MisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// Work queued behind a closed gate still uses its memory.
class QueuedWorkDeathTest : public ::testing::Test {
 protected:
  // Skipping here also skips the test body. Both conditions matter: without queued work the gate
  // would block at its own launch, and without reports the child would not exit with code 1.
  void SetUp() override {
    if (!cpu_device::testing::queues_work() || !cpu_device::testing::reports_misuse()) {
      GTEST_SKIP() << "needs queued work and misuse reports";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The gate is closed when the memory is freed, so the kernel that writes to it is certainly still
// queued. The report has to end the process inside cudaFree; a child that gets past it fails the
// test.
TEST_F(QueuedWorkDeathTest, FreeingMemoryThatQueuedWorkUsesIsReported) {
  EXPECT_EXIT(
      {
        int* flag = nullptr;
        cudaMalloc(&flag, sizeof(int));
        StreamGate gate(cudaStreamPerThread);
        cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, cudaStreamPerThread, flag);
        cudaFree(flag);
      },
      ::testing::ExitedWithCode(1), "cpu device: cudaFree\\(.*\\): queued work still uses this memory");
}

// The host reads through a volatile pointer and prints the value, so the compiler cannot drop the
// access that is to be caught. The kernel was given the device alias, so the report depends on
// tying both addresses to the same memory.
TEST_F(QueuedWorkDeathTest, HostReadOfMappedMemoryBeforeTheWaitIsReported) {
  EXPECT_EXIT(
      {
        int* host = nullptr;
        cudaHostAlloc(&host, sizeof(int), cudaHostAllocMapped);
        int* alias = nullptr;
        cudaHostGetDevicePointer(&alias, host, 0);
        StreamGate gate(cudaStreamPerThread);
        cpu_device::launch(set_kernel, dim3(1), dim3(1), 0, cudaStreamPerThread, alias);
        std::printf("%d\n", *static_cast<volatile int*>(host));
      },
      ::testing::ExitedWithCode(1), "cpu device: host access to mapped memory at .* while queued work may still");
}

}  // namespace
