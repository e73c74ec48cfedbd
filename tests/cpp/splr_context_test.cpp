// The SPLR solve context kept across solves: a solve of a size solved before
// (the next rung of an epsilon-scaling ladder, a loop of solves) sets up
// nothing on the device, read from the CPU device's cost ledger; two solves
// at once never share one; running out of memory releases the cached ones and
// retries once; a forked child never uses its parent's.
#include <gtest/gtest.h>

#include <cpu_device/ledger.h>
#include <cpu_device/testing.h>
#include <cudss.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include "../../cpu_backend/memory.h"
#include "error_check.cuh"
#include "ot_problem.h"
#include "sinkhorn_splr.cuh"
#include "splr_context.cuh"

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_FORK_UNSAFE_RUNTIME 1
#endif

namespace {

using cpu_device::ledger::Counts;

struct Solution {
  Vec dual;
  int niter = 0;
};

// Six iterations on a pattern cycle of two with a background candidate: the
// context's every part (sparse solver, both streams, both events, the mapped
// partial sums) is used.
Solution solve(const Problem& p) {
  Solution s{Vec(p.n + p.m)};
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), nullptr, p.reg, 6, 0.0, p.n, p.m, &s.niter, 0.3, 1e-3, 2, 3,
                     0, nullptr, s.dual.data(), false, false);
  return s;
}

// Two solves of one problem agree within this: the emulated kernels vary
// their threads' order as a GPU does, so sums built by atomics differ in the
// last bits from run to run; a solve on a wrong or shared context is off by
// far more.
constexpr double kSameSolve = 1e-12;

bool same_solution(const Solution& s, const Solution& t) {
  if (s.niter != t.niter || s.dual.size() != t.dual.size()) return false;
  for (size_t k = 0; k < s.dual.size(); ++k) {
    if (!(std::fabs(s.dual[k] - t.dual[k]) <= kSameSolve)) return false;
  }
  return true;
}

Counts counts_of(const Problem& p) {
  const Counts before = cpu_device::ledger::read().counts;
  solve(p);
  return cpu_device::ledger::read().counts - before;
}

// Every cached context released before and after each test, so that each
// starts from an empty cache and leaves none.
class SplrContextTest : public ::testing::Test {
 protected:
  void SetUp() override { release_splr_contexts(); }
  void TearDown() override {
    cpu_device::testing::clear_failures();
    release_splr_contexts();
  }
};

struct RepeatCase {
  const char* name;
  Problem next;  // solved after a 40 x 30 problem at reg 0.02
  bool same_context;
};

class SplrContextRepeatTest : public SplrContextTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(SplrContextRepeatTest, ASolveOfASizeSolvedBeforeSetsNothingUp) {
  const RepeatCase& c = GetParam();
  solve(point_clouds(40, 30, 0.02));
  const Counts r = counts_of(c.next);
  if (c.same_context) {
    EXPECT_EQ(r.library_handles_created, 0);
    EXPECT_EQ(r.streams_created, 0);
    EXPECT_EQ(r.events_created, 0);
    EXPECT_EQ(r.pinned_allocations, 0);
    EXPECT_EQ(r.pinned_frees, 0);
    EXPECT_EQ(r.device_allocations, 0);
    EXPECT_EQ(r.device_frees, 0);
  } else {
    // A new size makes its own context and releases the one it displaces.
    EXPECT_EQ(r.library_handles_created, 1);
    EXPECT_EQ(r.streams_created, 2);  // the sparse solver's and the background candidate's
    EXPECT_EQ(r.events_created, 2);
    EXPECT_EQ(r.pinned_allocations, 2);
    EXPECT_EQ(r.pinned_frees, 2);
    EXPECT_GT(r.device_allocations, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Solves, SplrContextRepeatTest,
    ::testing::Values(RepeatCase{"SameProblemAgain", point_clouds(40, 30, 0.02), true},
                      RepeatCase{"NextRungOfALadder", point_clouds(40, 30, 0.002), true},
                      RepeatCase{"TransposedSize", point_clouds(30, 40, 0.02), false}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// Two threads solving problems of one size at once, three times each: each
// result is the one its problem gives alone. A shared context would mix the
// two solves' vectors.
TEST_F(SplrContextTest, SolvesRunningAtOnceNeverShareAContext) {
  const Problem first = point_clouds(40, 30, 0.02);
  const Problem second = point_clouds(40, 30, 0.05);
  const Solution first_alone = solve(first);
  const Solution second_alone = solve(second);
  auto run = [](const Problem& p, const Solution& alone) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_solution(solve(p), alone));
    }
  };
  std::thread other(run, std::cref(second), std::cref(second_alone));
  run(first, first_alone);
  other.join();
}

struct FailureCase {
  const char* name;
  const char* call;
  int error;
  int skip;      // calls of `call` that succeed before the failing one
  bool retried;  // the solve succeeds on its second run
};

class SplrContextMemoryTest : public SplrContextTest, public ::testing::WithParamInterface<FailureCase> {};

// A context of another size is cached when the solve runs out of memory: it
// is released, and the solve runs once more, unless an iteration was already
// reported (its second run would report it again). Nothing stays allocated.
TEST_P(SplrContextMemoryTest, RunningOutOfMemoryReleasesCachedContexts) {
  const FailureCase& c = GetParam();
  const size_t before = cpu_device::detail::bytes_in_use();
  const Problem p = point_clouds(40, 30, 0.02);
  const Solution alone = solve(p);
  solve(point_clouds(30, 40, 0.02));  // cached instead of p's
  cpu_device::testing::fail_call(c.call, c.error, c.skip);
  if (c.retried) {
    EXPECT_TRUE(same_solution(solve(p), alone));
  } else {
    EXPECT_THROW(solve(p), nimbrel::OutOfMemory);
  }
  EXPECT_EQ(release_splr_contexts(), c.retried ? 1u : 0u) << "the solve's own context is kept only when it succeeded";
  EXPECT_EQ(cpu_device::detail::bytes_in_use(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SplrContextMemoryTest,
    ::testing::Values(FailureCase{"FirstDeviceAllocation", "cudaMalloc", cudaErrorMemoryAllocation, 0, true},
                      FailureCase{"FirstPinnedAllocation", "cudaHostAlloc", cudaErrorMemoryAllocation, 0, true},
                      // reordering, symbolic factorization, then the first factorization
                      FailureCase{"FirstFactorization", "cudssExecute", CUDSS_STATUS_ALLOC_FAILED, 2, true},
                      // the second iteration's factorization, after the first was reported
                      FailureCase{"AfterAnIteration", "cudssExecute", CUDSS_STATUS_ALLOC_FAILED, 4, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A forked child solving the size its parent cached makes its own cuDSS
// handle, streams and events: the parent's belong to the parent's device
// context on a GPU.
TEST_F(SplrContextTest, AForkedChildMakesItsOwnContext) {
#ifdef NIMBREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the AddressSanitizer runtime of GCC 12 is not fork-safe";
#endif
  const Problem p = point_clouds(40, 30, 0.02);
  const Solution alone = solve(p);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const Counts before = cpu_device::ledger::read().counts;
    const Solution s = solve(p);
    const Counts r = cpu_device::ledger::read().counts - before;
    const bool own = r.library_handles_created == 1 && r.streams_created == 2 && r.events_created == 2;
    _exit(!own ? 1 : !same_solution(s, alone) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "the child used its parent's context";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child solved differently";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
