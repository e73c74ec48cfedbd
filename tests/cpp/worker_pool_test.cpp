// The device's host threads: every one of them takes part in a job, an
// exception on any of them reaches the thread that launched the work only
// once the others have left it (and never ends the process), and a queued
// item's exception is raised by the call that ran or waited for it. How
// many threads there are follows the CPU quota of the process's cgroups.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/queue.h>
#include <cpu_device/testing.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int device_threads() {
  int threads = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&threads, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  return threads;
}

// Waits until `count` callers have arrived, or for 10 s; true when they all did.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool arrive() {
    ++arrived_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived_.load() < count_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  const int count_;
  std::atomic<int> arrived_{0};
};

TEST(PoolTest, EveryDeviceThreadTakesPartInAJob) {
  // The multiprocessor count is the number of host threads that run a job at
  // once: each task waits until that many hold one.
  const int threads = device_threads();
  ASSERT_GE(threads, 1);
  Rendezvous all(threads);
  std::atomic<int> missed{0};
  std::mutex mutex;
  std::set<std::thread::id> seen;
  cpu_device::parallel_for(static_cast<unsigned long long>(threads), [&](unsigned long long) {
    if (!all.arrive()) ++missed;
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(missed, 0) << "fewer host threads than the device's " << threads << " multiprocessors";
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads));
}

struct TaskFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Thrower { launching_thread, helper, every_thread };

struct FailureCase {
  const char* name;
  Thrower thrower;
  bool single_task;  // one task: run on the launching thread alone
};

class PoolFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The first tasks, one per thread, meet; then the thrower throws at once
// while every other thread is still inside its task for a while. The
// launching thread must rethrow only after they have left, and no task may
// start after the throw.
TEST_P(PoolFailureTest, ExceptionReachesTheLaunchingThreadAfterEveryHelperLeft) {
  const FailureCase c = GetParam();
  const int threads = c.single_task ? 1 : device_threads();
  if (c.thrower == Thrower::helper && threads < 2) GTEST_SKIP() << "the device has no helper threads";
  const std::thread::id launching = std::this_thread::get_id();
  Rendezvous first_round(threads);
  std::atomic<int> started{0}, active{0};
  std::atomic<bool> thrown{false};
  const unsigned long long tasks = c.single_task ? 1 : 100000;
  const auto task = [&](unsigned long long i) {
    ++started;
    ++active;
    struct Leave {
      std::atomic<int>& active;
      ~Leave() { --active; }
    } leave{active};
    if (i >= static_cast<unsigned long long>(threads)) return;
    ASSERT_TRUE(first_round.arrive());
    const bool on_launching = std::this_thread::get_id() == launching;
    const bool mine = c.thrower == Thrower::every_thread || (c.thrower == Thrower::launching_thread) == on_launching;
    if (mine) {
      thrown = true;
      throw TaskFailure("task " + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  try {
    cpu_device::parallel_for(tasks, task);
    ADD_FAILURE() << "no exception";
  } catch (const TaskFailure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("task ", 0), 0u);
    EXPECT_EQ(active, 0) << "a thread was still in a task when the exception came back";
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(started, threads) << "tasks started after the throw";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started, threads);

  // The pool works on, with all its threads.
  Rendezvous again(device_threads());
  std::atomic<int> met{0};
  cpu_device::parallel_for(static_cast<unsigned long long>(device_threads()),
                           [&](unsigned long long) { met += again.arrive(); });
  EXPECT_EQ(met, device_threads());
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolFailureTest,
                         ::testing::Values(FailureCase{"launching_thread", Thrower::launching_thread, false},
                                           FailureCase{"helper", Thrower::helper, false},
                                           FailureCase{"every_thread", Thrower::every_thread, false},
                                           FailureCase{"single_task", Thrower::launching_thread, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a host kernel does when a helper cannot get its scratch memory: the
// item's exception comes out of the launch on the fast path, where the item
// runs at the call, and out of the next wait on the strict device, which
// skips the device's later work until then.
TEST(QueuedWorkFailureTest, RaisedByTheCallThatRanOrWaitedForTheItem) {
  const int threads = device_threads();
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const auto failing_item = [threads] {
    const std::thread::id launching_thread = std::this_thread::get_id();
    Rendezvous meet(threads);
    cpu_device::parallel_for(static_cast<unsigned long long>(threads), [&](unsigned long long) {
      meet.arrive();
      const bool on_helper = std::this_thread::get_id() != launching_thread;
      if (on_helper || threads == 1) throw std::bad_alloc();
    });
  };
  int marker = 0;
  if (cpu_device::testing::queues_work()) {
    ASSERT_EQ(cpu_device::detail::enqueue("failing item", stream, failing_item, {}), cudaSuccess);
    ASSERT_EQ(cpu_device::detail::enqueue("marker", stream, [&marker] { marker = 1; }, {}), cudaSuccess);
    EXPECT_THROW(cudaStreamSynchronize(stream), std::bad_alloc);
    EXPECT_EQ(marker, 0) << "work after the failed item ran";
  } else {
    EXPECT_THROW(cpu_device::detail::enqueue("failing item", stream, failing_item, {}), std::bad_alloc);
  }
  // Raised once; the device works again.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cpu_device::detail::enqueue("marker", stream, [&marker] { marker = 2; }, {}), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(marker, 2);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A scratch directory of fake cgroup files.
class CgroupTree {
 public:
  CgroupTree() {
    char pattern[] = "/tmp/nimbrel-cgroup-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;
  ~CgroupTree() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  void write(const std::string& path, const std::string& text) const {
    std::system(("mkdir -p \"$(dirname '" + root_ + path + "')\"").c_str());
    std::ofstream(root_ + path) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

struct QuotaCase {
  const char* name;
  // Files under the scratch root, "path=content".
  std::vector<std::pair<std::string, std::string>> files;
  // /proc/self/mountinfo lines with "@" for the scratch root.
  std::string mountinfo;
  std::string own_cgroups;
  unsigned int cpus;
};

std::string with_root(std::string text, const std::string& root) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

class CgroupQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuotaTest, CpusAreTheTightestQuotaRoundedUp) {
  const QuotaCase& c = GetParam();
  const CgroupTree tree;
  for (const auto& [path, text] : c.files) tree.write(path, text);
  EXPECT_EQ(cpu_device::testing::cgroup_cpu_limit(with_root(c.mountinfo, tree.root()), c.own_cgroups), c.cpus);
}

const char* const kV2Mount = "30 23 0:26 / @/unified rw,nosuid - cgroup2 cgroup2 rw\n";
const char* const kV1Mount = "33 32 0:30 / @/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CgroupQuotaTest,
    ::testing::Values(
        QuotaCase{"v2_no_quota", {{"/unified/job/cpu.max", "max 100000\n"}}, kV2Mount, "0::/job\n", 0},
        QuotaCase{"v2_quota_rounded_up", {{"/unified/job/cpu.max", "150000 100000\n"}}, kV2Mount, "0::/job\n", 2},
        QuotaCase{"v2_half_a_cpu_is_one", {{"/unified/job/cpu.max", "50000 100000\n"}}, kV2Mount, "0::/job\n", 1},
        QuotaCase{"v2_parent_caps_child",
                  {{"/unified/a/cpu.max", "100000 100000\n"}, {"/unified/a/b/cpu.max", "400000 100000\n"}},
                  kV2Mount, "0::/a/b\n", 1},
        QuotaCase{"v2_child_tighter_than_parent",
                  {{"/unified/a/cpu.max", "800000 100000\n"}, {"/unified/a/b/cpu.max", "300000 100000\n"}},
                  kV2Mount, "0::/a/b\n", 3},
        QuotaCase{"v2_container_sees_its_cgroup_as_root",
                  {{"/unified/cpu.max", "200000 100000\n"}},
                  "30 23 0:26 /docker/abc @/unified rw - cgroup2 cgroup2 rw\n", "0::/docker/abc\n", 2},
        QuotaCase{"v2_cgroup_outside_the_mount",
                  {{"/unified/cpu.max", "200000 100000\n"}},
                  "30 23 0:26 /docker/abc @/unified rw - cgroup2 cgroup2 rw\n", "0::/other\n", 0},
        QuotaCase{"v1_quota",
                  {{"/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"}, {"/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
                  kV1Mount, "4:memory:/job\n3:cpu,cpuacct:/job\n0::/\n", 3},
        QuotaCase{"v1_no_quota",
                  {{"/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                  kV1Mount, "3:cpu,cpuacct:/\n", 0},
        QuotaCase{"hybrid_takes_the_tighter",
                  {{"/unified/job/cpu.max", "400000 100000\n"},
                   {"/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n"},
                   {"/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
                  std::string(kV2Mount) + kV1Mount, "3:cpu,cpuacct:/job\n0::/job\n", 2},
        QuotaCase{"mount_point_with_a_space",
                  {{"/my cgroup/job/cpu.max", "100000 100000\n"}},
                  "30 23 0:26 / @/my\\040cgroup rw - cgroup2 cgroup2 rw\n", "0::/job\n", 1},
        QuotaCase{"malformed_files_are_no_quota",
                  {{"/unified/job/cpu.max", "lots 100000\n"}, {"/unified/cpu.max", "100000 0\n"}},
                  kV2Mount, "0::/job\n", 0},
        QuotaCase{"no_cgroup_mounts", {}, "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
