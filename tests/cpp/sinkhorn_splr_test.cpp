// The SPLR driver entry: null outputs, host/device flags, the iteration count
// it leaves alone, and its tested runtime calls.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "ot_problem.h"
#include "sinkhorn_splr.cuh"

namespace {

// Runs the SPLR Sinkhorn driver on small seeded problems and judges its answers by a gradient norm
// recomputed on the host from the returned plan. A wrapper passes a set of options to the driver
// with host memory and hands back plan, dual and iteration count; tests that need null outputs, a
// hook or device pointers call the driver directly. The dual holds n entries for the rows, then m
// for the columns, with the last one fixed at zero. The failure suite finds each checked call's
// line in the driver's source text and expects the child process to exit naming that line.
Problem random_problem(int n, int m, double reg, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), weight(0.5, 1.5);
  Problem p{n, m, Vec(n * m), Vec(n), Vec(m), reg};
  for (double& x : p.M) x = unit(rng);
  double sa = 0, sb = 0;
  for (double& x : p.a) sa += x = weight(rng);
  for (double& x : p.b) sb += x = weight(rng);
  for (double& x : p.a) x /= sa;
  for (double& x : p.b) x /= sb;
  return p;
}

// Near the solution the objective's changes are rounding; the line search
// then decides on slopes, so tolerances far below 1e-8 are reached.
struct Options {
  int max_iter = 100;
  double tol = 1e-11;
  double density = 1.0;
  int cycle = 30;
  // The device test runs this at 3 and at -1 to cover both candidate modes; the failure test sets
  // it to 0.
  int candidate = 3;
};

struct Result {
  Vec plan, dual;
  int niter;
};

// The negative start value of niter cannot be an iteration count, so finding it afterwards proves
// that the driver did not write there.
Result solve(const Problem& p, const Options& o, const Vec* x0 = nullptr, int niter_start = -7) {
  Result r{Vec(p.n * p.m), Vec(p.n + p.m), niter_start};
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), p.reg, o.max_iter, o.tol, p.n, p.m, &r.niter,
                     o.density, 0.001, o.cycle, o.candidate, 0, x0 != nullptr ? x0->data() : nullptr, r.dual.data(),
                     false, false);
  return r;
}

// The norm of the marginal errors over the n + m - 1 free coordinates, the quantity the driver
// compares with tol.
double gradient_norm(const Problem& p, const Vec& plan) {
  double sum = 0;
  for (int i = 0; i < p.n; ++i) {
    double row = 0;
    for (int j = 0; j < p.m; ++j) row += plan[i * p.m + j];
    sum += (row - p.a[i]) * (row - p.a[i]);
  }
  // The last column is left out because its dual entry is fixed. Nothing is lost: a and b both sum
  // to one, so once all rows and the other columns fit, the last column fits too. With m = 11,
  // columns 0 to 9 are summed.
  for (int j = 0; j + 1 < p.m; ++j) {
    double column = 0;
    for (int i = 0; i < p.n; ++i) column += plan[i * p.m + j];
    sum += (column - p.b[j]) * (column - p.b[j]);
  }
  return std::sqrt(sum);
}

TEST(SinkhornSplrTest, NiterIsLeftUntouchedWhenNoIterationCompletes) {
  const Problem p = random_problem(6, 5, 0.1, 1);
  Options no_iteration;
  no_iteration.max_iter = 0;
  EXPECT_EQ(solve(p, no_iteration).niter, -7);
  no_iteration.max_iter = -4;
  EXPECT_EQ(solve(p, no_iteration).niter, -7);

  // A start that already meets the tolerance: converge, then restart from it.
  const Result converged = solve(p, Options{});
  // At least one iteration must have run, and the cap must not have ended it; otherwise the
  // restart below would not begin from a converged point.
  ASSERT_GT(converged.niter, 0);
  ASSERT_LT(converged.niter, 100);
  Options loose;
  // The converged point has a gradient norm below 1e-11, so it meets 1e-6 before any iteration and
  // niter keeps its 42.
  loose.tol = 1e-6;
  const Result restarted = solve(p, loose, &converged.dual, 42);
  EXPECT_EQ(restarted.niter, 42);
  // The converged dual already ends in zero, so fixing the last entry again changes nothing and
  // exact equality can be asked for.
  expect_near(restarted.dual, converged.dual, 0.0, "dual");
}

TEST(SinkhornSplrTest, NiterIsWrittenAfterEveryIterationUpToMaxIter) {
  const Problem p = random_problem(7, 9, 0.05, 2);
  Options capped;
  capped.max_iter = 3;
  // The gradient norm cannot be below zero, so only the cap of 3 ends this solve.
  capped.tol = 0.0;
  EXPECT_EQ(solve(p, capped).niter, 3);
}

TEST(SinkhornSplrTest, ConvergedDualMeetsTheTolerance) {
  const Problem p = random_problem(15, 11, 0.05, 3);
  const Result r = solve(p, Options{});
  ASSERT_LT(r.niter, 100);
  // Exactly zero, not merely small: the last column's entry is held fixed rather than solved for.
  EXPECT_EQ(r.dual.back(), 0.0);
  // Recomputed from the returned plan, so the check does not rely on the error the driver reports
  // about itself.
  EXPECT_LT(gradient_norm(p, r.plan), Options{}.tol);
  expect_near(r.plan, plan_of(p, r.dual), 1e-15, "plan");
}

// The hook sees every completed iteration with the gradient norm and the
// objective of the new point, and stopping it ends the solve there with the
// outputs of that point.
TEST(SinkhornSplrTest, HookSeesEveryIterationAndCanStopTheSolve) {
  const Problem p = random_problem(15, 11, 0.05, 3);
  const Options o;
  std::vector<IterationReport> reports;
  Result r{Vec(p.n * p.m), Vec(p.n + p.m), 0};
  const auto solve_with_hook = [&](int stop_after) {
    // Both runs share reports and r, so the reports and the count are reset here; the second run
    // overwrites the plan and dual of the first, and the checks on the first must come before it.
    reports.clear();
    r.niter = 0;
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), p.reg, o.max_iter, o.tol, p.n, p.m,
                       &r.niter, o.density, 0.001, o.cycle, o.candidate, 0, nullptr, r.dual.data(), false, false,
                       [&](const IterationReport& report) {
                         reports.push_back(report);
                         EXPECT_EQ(r.niter, report.iteration) << "niter is written before the hook runs";
                         // Returning false ends the solve. Iterations count from 1, so -1 lets it
                         // run until it converges.
                         return report.iteration != stop_after;
                       });
  };

  solve_with_hook(-1);
  ASSERT_LT(r.niter, o.max_iter);
  ASSERT_EQ(reports.size(), static_cast<size_t>(r.niter));
  for (size_t k = 0; k < reports.size(); ++k) {
    EXPECT_EQ(reports[k].iteration, static_cast<int>(k) + 1);
    EXPECT_TRUE(std::isfinite(reports[k].objective)) << k;
    if (k > 0) {
      // The line search may not raise the objective; the 1e-12 allows for rounding near the
      // solution, where the changes are that small.
      EXPECT_LE(reports[k].objective, reports[k - 1].objective + 1e-12) << k;
    }
  }
  EXPECT_LT(reports.back().error, o.tol);
  EXPECT_NEAR(reports.back().error, gradient_norm(p, r.plan), 1e-12);

  solve_with_hook(3);
  EXPECT_EQ(r.niter, 3);
  ASSERT_EQ(reports.size(), 3u);
  // After three iterations the error may still be far above tol, so the allowance scales with it.
  // Outputs taken from the point before or after the stop would miss it.
  EXPECT_NEAR(reports.back().error, gradient_norm(p, r.plan), 1e-9 * reports.back().error) << "outputs of the stop";
  expect_near(r.plan, plan_of(p, r.dual), 1e-15, "plan");
}

// Each output is written on its own, and is the converged one. Two solves of
// one problem may differ at rounding level (atomic sums), so each result is
// checked against the tolerance, not against another run.
TEST(SinkhornSplrTest, NullOutputsAreSkipped) {
  const Problem p = random_problem(8, 6, 0.1, 4);
  const double tol = Options{}.tol;

  // Filled with -1 because a plan has no negative entries: an output the driver failed to write
  // gives a large gradient norm instead of passing by chance.
  Vec plan(p.n * p.m, -1.0), dual(p.n + p.m, -1.0);
  int niter = 0;
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), nullptr, p.reg, 100, tol, p.n, p.m, &niter, 1.0, 0.001, 30,
                     3, 0, nullptr, dual.data(), false, false);
  EXPECT_GT(niter, 0);
  EXPECT_LT(niter, 100);
  EXPECT_LT(gradient_norm(p, plan_of(p, dual)), tol) << "dual without plan";

  // Reset so that a positive count below can only come from this call.
  niter = 0;
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 100, tol, p.n, p.m, &niter, 1.0, 0.001,
                     30, 3, 0, nullptr, nullptr, false, false);
  EXPECT_GT(niter, 0);
  EXPECT_LT(niter, 100);
  EXPECT_LT(gradient_norm(p, plan), tol) << "plan without dual";

  niter = 0;
  // With both outputs null, niter is the only sign that the solve ran and converged.
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), nullptr, p.reg, 100, tol, p.n, p.m, &niter, 1.0, 0.001, 30,
                     3, 0, nullptr, nullptr, false, false);
  EXPECT_GT(niter, 0);
  EXPECT_LT(niter, 100);
}

// Whatever device is current when the solve starts is the solve's device, the
// background candidate thread's included (a new host thread starts on device
// 0). Fixed-count and signal-mode candidates, several of them per solve.
class SinkhornSplrDeviceTest : public ::testing::TestWithParam<int> {};

TEST_P(SinkhornSplrDeviceTest, SolvesOnDeviceOne) {
  const Problem p = random_problem(15, 11, 0.05, 3);
  Options o;
  o.candidate = GetParam();
  // A short cycle makes one solve go through several candidates, so the background work is
  // repeated on the chosen device.
  o.cycle = 3;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  const Result r = solve(p, o);
  // The current device is state of this host thread and outlives the test, so it is set back
  // before the result is checked; later tests would otherwise start on device 1.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_LT(r.niter, o.max_iter);
  EXPECT_LT(gradient_norm(p, r.plan), o.tol);
}

INSTANTIATE_TEST_SUITE_P(Candidates, SinkhornSplrDeviceTest, ::testing::Values(3, -1));

struct Flags {
  bool input_on_device, output_on_device;
};

class SinkhornSplrFlagsTest : public ::testing::TestWithParam<Flags> {};

TEST_P(SinkhornSplrFlagsTest, EachSideFollowsItsOwnFlag) {
  const Flags flags = GetParam();
  const Problem p = random_problem(12, 10, 0.05, 5);
  std::mt19937 rng(6);
  std::normal_distribution<double> normal(0.0, 0.1);
  Vec x0(p.n + p.m);
  for (double& x : x0) x = normal(rng);
  Options o;
  o.max_iter = 15;
  // Tolerance 0 with a fixed cap makes both solves take exactly 15 iterations, so rounding cannot
  // make one of them stop earlier.
  o.tol = 0.0;
  const Result expected = solve(p, o, &x0);
  ASSERT_EQ(expected.niter, 15);

  DeviceBuffer<double> dM(p.M), da(p.a), db(p.b), dx0(x0), dP(p.n * p.m), ddual(p.n + p.m);
  Vec plan(p.n * p.m), dual(p.n + p.m);
  int niter = 0;
  const bool in = flags.input_on_device, out = flags.output_on_device;
  // The literals repeat what solve() passes for these options: density 1.0, 0.001, cycle 30,
  // candidate 3 and 0. If the defaults in Options change, these must change too, or the two runs
  // are no longer comparable.
  cuda_sinkhorn_splr(in ? dM.get() : p.M.data(), in ? da.get() : p.a.data(), in ? db.get() : p.b.data(),
                     out ? dP.get() : plan.data(), p.reg, 15, 0.0, p.n, p.m, &niter, 1.0, 0.001, 30, 3, 0,
                     in ? dx0.get() : x0.data(), out ? ddual.get() : dual.data(), in, out);
  if (out) {
    plan = dP.to_host();
    dual = ddual.to_host();
  }
  EXPECT_EQ(niter, expected.niter);
  // Not an exact comparison: sums built by atomics may differ in their last bits between two runs.
  expect_near(dual, expected.dual, 1e-12, "dual");
  expect_near(plan, expected.plan, 1e-12, "plan");
  if (in) {
    expect_near(dM.to_host(), p.M, 0.0, "M is left unchanged");
    // The driver shifts the start to fix its last entry, so it has to do that on its own copy and
    // not in the caller's buffer.
    expect_near(dx0.to_host(), x0, 0.0, "x0 is left unchanged");
  }
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, SinkhornSplrFlagsTest,
                         ::testing::Values(Flags{false, false}, Flags{true, false}, Flags{false, true},
                                           Flags{true, true}));

struct FailingCall {
  // Becomes the test's name suffix, so it must be unique in the list and hold only letters, digits
  // and underscores.
  const char* name;
  const char* call;
  // Counted over the whole solve, so its target depends on the other fields. cudaMemcpy with 3
  // hits the copy of x0 when there is one, the copy of gamma to gamma_prev when one iteration runs
  // without x0, and the dual's copy when none runs.
  int skip;
  cudaError_t error;
  // 0 is enough to reach the setup and output calls; the copies into gamma_prev and grad_prev need
  // one iteration.
  int max_iter;
  bool with_x0;
  // Must fit on a single source line, and the first line containing it is taken, so it has to be
  // specific enough not to match earlier.
  const char* source_text;  // identifies the checked call's line in the driver's source
};

// The line of src/sinkhorn_splr.cu holding `text`, or 0.
int source_line(const std::string& text) {
  std::string root = __FILE__;
  // Cuts this file's path down to the directory above tests/cpp/, so /x/tests/cpp/name.cpp becomes
  // /x/. The path the compiler was given must contain tests/cpp/, or erase throws.
  root.erase(root.rfind("tests/cpp/"));
  std::ifstream source(root + "src/sinkhorn_splr.cu");
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    // The source is read when the test runs, so the tree must still be there. If the file does not
    // open, the loop ends at once and the result is 0, which the caller reports as a failure.
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

class SinkhornSplrDeathTest : public ::testing::TestWithParam<FailingCall> {};

TEST_P(SinkhornSplrDeathTest, FailingRuntimeCallEndsTheProcessWithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailingCall f = GetParam();
  // Looking the line up keeps the test valid when the driver's source moves, yet still requires
  // the message to name exactly the failing call.
  const int line = source_line(f.source_text);
  ASSERT_GT(line, 0) << f.source_text;
  const Problem p = random_problem(4, 3, 0.5, 7);
  // Nonzero entries, used only by the cases that start from x0.
  const Vec x0(p.n + p.m, 0.1);
  Options o;
  o.max_iter = f.max_iter;
  // Keeps the solve from stopping on its tolerance, so the cases with one iteration do reach the
  // copies they target.
  o.tol = 0.0;
  o.candidate = 0;
  const std::string expected = "^CUDA Error at src/sinkhorn_splr:" + std::to_string(line) + ": " +
                               cudaGetErrorString(f.error) + "\n$";
  // The failure is armed in the child alone, so the parent and later cases run with working calls.
  EXPECT_EXIT(
      {
        cpu_device::testing::fail_call(f.call, f.error, f.skip);
        solve(p, o, f.with_x0 ? &x0 : nullptr);
      },
      ::testing::ExitedWithCode(1), expected);
}

// Host input: the constructor copies M, a and b (cudaMemcpy 0 to 2) and fills
// grad_prev (cudaMemsetAsync 0); the driver's calls follow in source order,
// with the gauge shift of x0 filling one entry (cudaMemsetAsync 1) before
// gamma_prev is zeroed.
INSTANTIATE_TEST_SUITE_P(
    TestedCalls, SinkhornSplrDeathTest,
    ::testing::Values(
        FailingCall{"x0_copy", "cudaMemcpy", 3, cudaErrorInvalidValue, 0, true, "cudaMemcpy(solver_.gamma, x0,"},
        FailingCall{"beta_fill", "cudaMemsetAsync", 1, cudaErrorInvalidValue, 0, false,
                    "cudaMemsetAsync(solver_.beta, 0"},
        FailingCall{"gamma_prev_fill_after_x0", "cudaMemsetAsync", 2, cudaErrorInvalidValue, 0, true,
                    "cudaMemsetAsync(solver_.gamma_prev, 0"},
        FailingCall{"history_gamma_copy", "cudaMemcpy", 3, cudaErrorIllegalAddress, 1, false,
                    "cudaMemcpy(solver_.gamma_prev, solver_.gamma,"},
        FailingCall{"history_grad_copy", "cudaMemcpy", 4, cudaErrorIllegalAddress, 1, false,
                    "cudaMemcpy(solver_.grad_prev, solver_.grad,"},
        FailingCall{"dual_copy", "cudaMemcpy", 3, cudaErrorLaunchFailure, 0, false, "cudaMemcpy(dual, solver_.gamma"},
        FailingCall{"plan_copy", "cudaMemcpy", 4, cudaErrorLaunchFailure, 0, false, "cudaMemcpy(P, solver_.T_work"},
        FailingCall{"final_sync", "cudaDeviceSynchronize", 0, cudaErrorLaunchFailure, 0, false,
                    "CUDA_CHECK(cudaDeviceSynchronize())"}),
    [](const ::testing::TestParamInfo<FailingCall>& info) { return std::string(info.param.name); });

}  // namespace
