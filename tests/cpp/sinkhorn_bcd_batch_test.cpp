// Block-coordinate Sinkhorn on a batch: every problem of a batch comes out as
// it does solved alone, whatever it shares with the others and however long
// the others take; the batch's device work per iteration does not grow with
// its number of problems.
#include <gtest/gtest.h>

#include <cpu_device/ledger.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "launch_config.cuh"
#include "ot_problem.h"
#include "sinkhorn_bcd_kernel.cuh"

namespace {

constexpr int kN = 23;
constexpr int kM = 17;
constexpr double kReg = 0.05;
constexpr double kTol = 1e-9;

Vec uniform(size_t count, std::mt19937& rng, double lo, double hi) {
  std::uniform_real_distribution<double> dist(lo, hi);
  Vec v(count);
  for (double& x : v) x = dist(rng);
  return v;
}

Vec normalized(Vec v) {
  double total = 0.0;
  for (const double x : v) total += x;
  for (double& x : v) x /= total;
  return v;
}

// Costs of one of two kinds: `scale` 0.1 gives a problem that converges in a
// few iterations at kReg, scale 1 with weights far from uniform one that takes
// hundreds.
Vec cost(std::mt19937& rng, double scale) { return uniform(static_cast<size_t>(kN) * kM, rng, 0.0, scale); }

BcdBatch layout(int count, bool shared_cost, bool shared_source, bool shared_target) {
  BcdBatch batch;
  batch.count = count;
  batch.shared_cost = shared_cost;
  batch.shared_source = shared_source;
  batch.shared_target = shared_target;
  return batch;
}

struct Solution {
  Vec plan, dual;
  std::vector<int> niter;
};

// A batch of `count` problems, laid out as the batch solver takes them, with
// inputs it shares held once.
struct BatchProblem {
  BcdBatch batch;
  Vec M, a, b, x0;

  Problem problem(int p) const {
    const size_t nm = static_cast<size_t>(kN) * kM;
    const auto part = [](const Vec& v, bool shared, size_t size, int p) {
      const size_t start = shared ? 0 : p * size;
      return Vec(v.begin() + start, v.begin() + start + size);
    };
    return Problem{kN, kM, part(M, batch.shared_cost, nm, p), part(a, batch.shared_source, kN, p),
                   part(b, batch.shared_target, kM, p), kReg};
  }
  Vec start(int p) const { return Vec(x0.begin() + p * (kN + kM), x0.begin() + (p + 1) * (kN + kM)); }
};

Solution solve_batch(const BatchProblem& bp, int max_iter, const IterationHook& hook = {}) {
  const int count = bp.batch.count;
  Solution s{Vec(static_cast<size_t>(count) * kN * kM), Vec(static_cast<size_t>(count) * (kN + kM)),
             std::vector<int>(count, -1)};
  cuda_sinkhorn_bcd_batch(bp.M.data(), bp.a.data(), bp.b.data(), s.plan.data(), kReg, max_iter, kTol, kN, kM,
                          bp.batch, s.niter.data(), bp.x0.empty() ? nullptr : bp.x0.data(), s.dual.data(), false,
                          false, hook);
  return s;
}

Solution solve_alone(const Problem& p, const Vec* x0, int max_iter) {
  Solution s{Vec(static_cast<size_t>(kN) * kM), Vec(kN + kM), {-1}};
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), s.plan.data(), kReg, max_iter, kTol, kN, kM, s.niter.data(),
                    x0 != nullptr ? x0->data() : nullptr, s.dual.data(), false, false);
  return s;
}

struct BatchCase {
  const char* name;
  BcdBatch batch;
  bool with_x0;
};

// Problems 0 and 3 are hard, the others easy (by their costs, and less so by
// their weights); `shared` inputs come from problem 0 alone.
BatchProblem mixed_batch(const BatchCase& c) {
  std::mt19937 rng(17);
  BatchProblem bp{c.batch, {}, {}, {}, {}};
  const int count = c.batch.count;
  for (int p = 0; p < (c.batch.shared_cost ? 1 : count); ++p) {
    const Vec M = cost(rng, p % 3 == 0 ? 1.0 : 0.1);
    bp.M.insert(bp.M.end(), M.begin(), M.end());
  }
  for (int p = 0; p < (c.batch.shared_source ? 1 : count); ++p) {
    const Vec a = normalized(uniform(kN, rng, p % 3 == 0 ? 0.01 : 0.9, 1.0));
    bp.a.insert(bp.a.end(), a.begin(), a.end());
  }
  for (int p = 0; p < (c.batch.shared_target ? 1 : count); ++p) {
    const Vec b = normalized(uniform(kM, rng, p % 3 == 0 ? 0.01 : 0.9, 1.0));
    bp.b.insert(bp.b.end(), b.begin(), b.end());
  }
  if (c.with_x0) bp.x0 = uniform(static_cast<size_t>(count) * (kN + kM), rng, -0.2, 0.2);
  return bp;
}

class SinkhornBcdBatchTest : public ::testing::TestWithParam<BatchCase> {};

// Each problem's arithmetic is the same in a batch as alone (the batch only
// decides which launch it runs in), so results agree to the bit on this
// deterministic device; a problem that stops early and then kept moving would
// differ.
TEST_P(SinkhornBcdBatchTest, EveryProblemComesOutAsSolvedAlone) {
  const BatchProblem bp = mixed_batch(GetParam());
  const int max_iter = 2000;
  const Solution batched = solve_batch(bp, max_iter);
  int fastest = max_iter, slowest = 0;
  for (int p = 0; p < bp.batch.count; ++p) {
    SCOPED_TRACE("problem " + std::to_string(p));
    const Vec x0 = bp.x0.empty() ? Vec() : bp.start(p);
    const Solution alone = solve_alone(bp.problem(p), bp.x0.empty() ? nullptr : &x0, max_iter);
    EXPECT_EQ(batched.niter[p], alone.niter[0]);
    const size_t nm = static_cast<size_t>(kN) * kM;
    expect_near(Vec(batched.plan.begin() + p * nm, batched.plan.begin() + (p + 1) * nm), alone.plan, 0.0, "plan");
    expect_near(Vec(batched.dual.begin() + p * (kN + kM), batched.dual.begin() + (p + 1) * (kN + kM)), alone.dual,
                0.0, "dual");
    fastest = std::min(fastest, batched.niter[p]);
    slowest = std::max(slowest, batched.niter[p]);
  }
  if (bp.batch.count > 1 && !bp.batch.shared_cost) {
    EXPECT_LT(2 * fastest, slowest) << "the batch should mix easy and hard problems";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SinkhornBcdBatchTest,
    ::testing::Values(BatchCase{"EachItsOwn", layout(5, false, false, false), false},
                      BatchCase{"SharedWeights", layout(5, false, true, true), false},
                      BatchCase{"SharedCost", layout(4, true, false, false), false},
                      BatchCase{"SharedSource", layout(4, false, true, false), true},
                      BatchCase{"OneProblem", layout(1, false, false, false), true},
                      BatchCase{"WithStarts", layout(6, false, false, false), true}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// The iteration limit stops the hard problems where it stops them alone, after
// the easy ones have stopped on their own.
TEST(SinkhornBcdBatchLimitTest, IterationLimitStopsOnlyTheProblemsStillIterating) {
  const BatchProblem bp = mixed_batch({"", layout(3, false, false, false), false});
  const int max_iter = 25;
  const Solution batched = solve_batch(bp, max_iter);
  EXPECT_EQ(batched.niter[0], max_iter);
  EXPECT_LT(batched.niter[1], max_iter);
  const Solution hard = solve_alone(bp.problem(0), nullptr, max_iter);
  expect_near(Vec(batched.dual.begin(), batched.dual.begin() + kN + kM), hard.dual, 0.0, "dual of the hard problem");
}

// A stop by the hook ends every problem still iterating at that iteration.
TEST(SinkhornBcdBatchLimitTest, HookStopsTheWholeBatch) {
  const BatchProblem bp = mixed_batch({"", layout(3, false, false, false), false});
  int calls = 0;
  const Solution batched = solve_batch(bp, 2000, [&](const IterationReport&) { return ++calls < 4; });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(batched.niter[0], 4);
  const Solution four = solve_alone(bp.problem(0), nullptr, 4);
  expect_near(Vec(batched.plan.begin(), batched.plan.begin() + kN * kM), four.plan, 0.0, "plan after 4 iterations");
}

// A batch whose cost matrices do not fit in the device's L2 together is
// solved in groups that do, one after the other (the small_cache run sets an
// L2 of two of these problems): each group iterates as long as its slowest
// problem, and every problem still comes out as solved alone.
TEST(SinkhornBcdBatchGroupTest, BatchesLargerThanTheCacheGoInGroups) {
  const size_t cost_bytes = sizeof(double) * kN * kM;
  const int per_group = static_cast<int>(std::max<size_t>(device_cache_bytes() / cost_bytes, 1));
  if (per_group > 4) GTEST_SKIP() << "the device's L2 holds " << per_group << " problems";
  const int groups = 3;
  const BatchProblem bp = mixed_batch({"", layout(groups * per_group - 1, false, false, false), false});
  int hook_calls = 0;
  const Solution batched = solve_batch(bp, 2000, [&](const IterationReport&) { return ++hook_calls > 0; });
  int expected_calls = 0;
  for (int first = 0; first < bp.batch.count; first += per_group) {
    int slowest = 0;
    for (int p = first; p < std::min(first + per_group, bp.batch.count); ++p) {
      SCOPED_TRACE("problem " + std::to_string(p));
      const Solution alone = solve_alone(bp.problem(p), nullptr, 2000);
      EXPECT_EQ(batched.niter[p], alone.niter[0]);
      const size_t nm = static_cast<size_t>(kN) * kM;
      expect_near(Vec(batched.plan.begin() + p * nm, batched.plan.begin() + (p + 1) * nm), alone.plan, 0.0, "plan");
      slowest = std::max(slowest, alone.niter[0]);
    }
    expected_calls += slowest;
  }
  EXPECT_EQ(hook_calls, expected_calls);
}

// Launches, waits, allocations and copies of each iteration, read from the
// ledger, are the same for a batch of 1, 3 or 16 copies of one problem (so
// that every problem takes the same steps): only the bytes grow with the batch.
TEST(SinkhornBcdBatchLedgerTest, IterationCostsInCallsDoNotGrowWithTheBatch) {
  std::mt19937 rng(3);
  const Vec M = cost(rng, 1.0);
  const Vec a = normalized(uniform(kN, rng, 0.5, 1.0));
  const Vec b = normalized(uniform(kM, rng, 0.5, 1.0));
  std::vector<std::vector<cpu_device::ledger::Reading>> per_count;
  for (const int count : {1, 3, 16}) {
    BatchProblem bp{layout(count, false, true, true), {}, a, b, {}};
    for (int p = 0; p < count; ++p) bp.M.insert(bp.M.end(), M.begin(), M.end());
    std::vector<cpu_device::ledger::Reading> at{cpu_device::ledger::read()};
    solve_batch(bp, 2000, [&](const IterationReport&) {
      at.push_back(cpu_device::ledger::read());
      return true;
    });
    std::vector<cpu_device::ledger::Reading> iterations;
    for (size_t k = 1; k < at.size(); ++k) iterations.push_back(at[k] - at[k - 1]);
    per_count.push_back(iterations);
  }
  const auto& single = per_count[0];
  ASSERT_GE(single.size(), 3u);
  for (size_t c = 1; c < per_count.size(); ++c) {
    ASSERT_EQ(per_count[c].size(), single.size());
    for (size_t k = 1; k < single.size(); ++k) {  // the first holds the setup
      SCOPED_TRACE("batch " + std::to_string(c) + ", iteration " + std::to_string(k + 1));
      const auto& r = per_count[c][k].counts;
      const auto& s = single[k].counts;
      EXPECT_EQ(r.launches, s.launches);
      EXPECT_EQ(r.host_waits(), s.host_waits());
      EXPECT_LE(r.host_waits(), 1);
      EXPECT_EQ(r.device_waits, 0);
      EXPECT_EQ(r.device_allocations + r.device_frees + r.pinned_allocations + r.pinned_frees, 0);
      EXPECT_EQ(r.copies_to_host + r.copies_to_device + r.copies_on_device, 0);
    }
  }
}

}  // namespace
