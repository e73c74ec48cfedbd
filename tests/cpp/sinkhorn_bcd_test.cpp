// Block-coordinate Sinkhorn: the iterate difference, the driver's stopping
// rules, its host/device flags and its error paths.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "ot_problem.h"
#include "sinkhorn_bcd_kernel.cuh"

namespace {

// Checks the block-coordinate Sinkhorn driver and its iterate difference against plain host
// arithmetic. Seeded random problems go through one wrapper that runs the driver with host memory
// and returns plan, dual and iteration count; the tests compare these with a host-side update
// step, with the marginals, or with a second run. The dual is one vector, the n alpha entries
// followed by the m beta entries, and matrices are row-major n by m. Parameterized suites repeat a
// solve with each side on host or device, and make one chosen runtime call fail in a child
// process.
Vec random_vector(int n, std::mt19937& rng, double lo = -1.0, double hi = 1.0) {
  std::uniform_real_distribution<double> dist(lo, hi);
  Vec v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Uploads the four host vectors and takes n and m from the current iterate, so the previous
// vectors must have the same lengths as alpha and beta.
double iter_difference(const Vec& alpha, const Vec& beta, const Vec& alpha_prev, const Vec& beta_prev) {
  DeviceBuffer<double> a(alpha), b(beta), ap(alpha_prev), bp(beta_prev);
  return compute_iter_difference(a.get(), b.get(), ap.get(), bp.get(), static_cast<int>(alpha.size()),
                                 static_cast<int>(beta.size()));
}

TEST(IterDifferenceTest, SingleEntryExample) {
  // The sums give a shift of (0 - 1) / 2 = -0.5, so the alpha change becomes 1 - 0.5 = 0.5 and the
  // beta change 0 + 0.5 = 0.5; the norm is sqrt(0.25 + 0.25).
  EXPECT_DOUBLE_EQ(iter_difference({1.0}, {0.0}, {0.0}, {0.0}), std::sqrt(0.5));
}

TEST(IterDifferenceTest, IgnoresTheConstantThatLeavesThePlanUnchanged) {
  std::mt19937 rng(1);
  for (int n : {1, 7, 300}) {
    const int m = n + 5;
    const Vec alpha = random_vector(n, rng), beta = random_vector(m, rng);
    Vec alpha_moved = alpha, beta_moved = beta;
    for (double& x : alpha_moved) x += 2.5;
    // Opposite moves keep every alpha[i] + beta[j]. The balancing shift changes by (-2.5 m - 2.5
    // n) / (n + m) = -2.5, which cancels the move on both sides.
    for (double& x : beta_moved) x -= 2.5;
    EXPECT_NEAR(iter_difference(alpha_moved, beta_moved, alpha, beta), 0.0, 1e-12) << n;
  }
}

TEST(IterDifferenceTest, MatchesTheBalancedDistance) {
  std::mt19937 rng(2);
  const int n = 70000, m = 3;  // the reductions cross their grid-stride wrap
  const Vec alpha = random_vector(n, rng), beta = random_vector(m, rng);
  const Vec alpha_prev = random_vector(n, rng), beta_prev = random_vector(m, rng);
  double sa = 0, sb = 0, sap = 0, sbp = 0;
  for (int i = 0; i < n; ++i) sa += alpha[i], sap += alpha_prev[i];
  for (int j = 0; j < m; ++j) sb += beta[j], sbp += beta_prev[j];
  // Adding t = (sum beta - sum alpha) / (n + m) to alpha and subtracting it from beta makes the
  // two sums equal. s is the difference of the two iterates' t, which is why it enters with
  // opposite signs below.
  const double s = (sb - sa) / (n + m) - (sbp - sap) / (n + m);
  double e = 0;
  for (int i = 0; i < n; ++i) e += std::pow(alpha[i] - alpha_prev[i] + s, 2);
  for (int j = 0; j < m; ++j) e += std::pow(beta[j] - beta_prev[j] - s, 2);
  EXPECT_NEAR(iter_difference(alpha, beta, alpha_prev, beta_prev), std::sqrt(e), 1e-10);
}

// The braced initializers run left to right, so one generator yields M, then a, then b, and a seed
// fixes the whole problem. Weights start at 0.5 or more, which keeps log(a) and log(b) finite.
Problem random_problem(int n, int m, double reg, unsigned seed) {
  std::mt19937 rng(seed);
  Problem p{n, m, random_vector(n * m, rng, 0.0, 1.0), random_vector(n, rng, 0.5, 1.5),
            random_vector(m, rng, 0.5, 1.5), reg};
  // Both weight vectors are scaled to sum to one; with unequal totals no plan could meet both
  // marginals.
  double sa = 0, sb = 0;
  for (double x : p.a) sa += x;
  for (double x : p.b) sb += x;
  for (double& x : p.a) x /= sa;
  for (double& x : p.b) x /= sb;
  return p;
}

struct Result {
  Vec plan, dual;
  int niter;
};

// niter starts at a negative value that no iteration count can equal, so a test can tell an
// untouched niter from a written one. A null x0 selects the driver's own start.
Result solve(const Problem& p, int max_iter, double tol, const Vec* x0 = nullptr, int niter_start = -5) {
  Result r{Vec(p.n * p.m), Vec(p.n + p.m), niter_start};
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), p.reg, max_iter, tol, p.n, p.m, &r.niter,
                    x0 != nullptr ? x0->data() : nullptr, r.dual.data(), false, false);
  return r;
}

// One exact alpha update followed by one exact beta update, on the host.
Vec one_iteration(const Problem& p, Vec dual) {
  // Sets alpha[i] = reg * (log a[i] - log sum over j of exp((beta[j] - M[i][j]) / reg)), which
  // makes row i of the plan sum to a[i] for the current beta.
  for (int i = 0; i < p.n; ++i) {
    double mx = -INFINITY, sum = 0;
    // The largest exponent is taken out before exponentiating: the biggest term becomes exp(0) =
    // 1, so the sum neither overflows nor vanishes at small reg. It is added back outside the log.
    for (int j = 0; j < p.m; ++j) mx = std::max(mx, (dual[p.n + j] - p.M[i * p.m + j]) / p.reg);
    for (int j = 0; j < p.m; ++j) sum += std::exp((dual[p.n + j] - p.M[i * p.m + j]) / p.reg - mx);
    dual[i] = p.reg * (std::log(p.a[i]) - (mx + std::log(sum)));
  }
  // This loop reads the alpha values just written, not those passed in. Swapping the two loops
  // would give another iterate, and the rows instead of the columns would be the side met exactly.
  for (int j = 0; j < p.m; ++j) {
    double mx = -INFINITY, sum = 0;
    for (int i = 0; i < p.n; ++i) mx = std::max(mx, (dual[i] - p.M[i * p.m + j]) / p.reg);
    for (int i = 0; i < p.n; ++i) sum += std::exp((dual[i] - p.M[i * p.m + j]) / p.reg - mx);
    dual[p.n + j] = p.reg * (std::log(p.b[j]) - (mx + std::log(sum)));
  }
  return dual;
}

// From zero, iteration 1 gives alpha = log 0.5 and beta = 0. Iteration 2 changes nothing, so the
// iterate difference is 0 and the driver moves on to the marginal test, which iteration 3 passes
// with a plan entry of exp(log 0.5) = 0.5.
TEST(SinkhornBcdTest, SingleEntryStopsOnTheMarginalTestInTheThirdIteration) {
  const Problem p{1, 1, {0.0}, {0.5}, {0.5}, 1.0};
  const Result r = solve(p, 10, 1e-6);
  EXPECT_EQ(r.niter, 3);
  EXPECT_NEAR(r.plan[0], 0.5, 1e-15);
  EXPECT_NEAR(r.dual[0], std::log(0.5), 1e-15);
  EXPECT_NEAR(r.dual[1], 0.0, 1e-15);
}

TEST(SinkhornBcdTest, ZeroIterationsLeaveNiterAndReturnTheInitialPoint) {
  const Problem p = random_problem(5, 4, 0.1, 3);
  const Result from_zero = solve(p, 0, 1e-6);
  EXPECT_EQ(from_zero.niter, -5);
  // A tolerance of 0.0 asks for exact equality: with no iteration the dual has to be the start
  // itself, here 5 + 4 zeros.
  expect_near(from_zero.dual, Vec(9, 0.0), 0.0, "dual");
  expect_near_relative(from_zero.plan, plan_of(p, Vec(9, 0.0)), 1e-15, "plan");

  std::mt19937 rng(4);
  const Vec x0 = random_vector(9, rng);
  // A negative max_iter has to act like zero: x0 comes back unchanged, with the plan it defines.
  const Result from_x0 = solve(p, -3, 1e-6, &x0);
  EXPECT_EQ(from_x0.niter, -5);
  expect_near(from_x0.dual, x0, 0.0, "dual");
  expect_near_relative(from_x0.plan, plan_of(p, x0), 1e-15, "plan");
}

TEST(SinkhornBcdTest, OneIterationFromX0IsOneAlphaAndOneBetaUpdate) {
  const Problem p = random_problem(40, 300, 0.05, 5);
  std::mt19937 rng(6);
  const Vec x0 = random_vector(p.n + p.m, rng);
  const Result r = solve(p, 1, 1e-6, &x0);
  EXPECT_EQ(r.niter, 1);
  expect_near(r.dual, one_iteration(p, x0), 1e-12, "dual");
  // The plan is checked against the returned dual rather than the host's, so an error in building
  // the plan is told apart from one in the updates.
  expect_near(r.plan, plan_of(p, r.dual), 1e-14, "plan");
}

TEST(SinkhornBcdTest, ZeroToleranceRunsEveryIteration) {
  const Problem p = random_problem(6, 9, 0.5, 7);
  // A norm cannot fall below zero, so with tol 0 only max_iter ends the solve.
  EXPECT_EQ(solve(p, 25, 0.0).niter, 25);
}

TEST(SinkhornBcdTest, ConvergedPlanMeetsBothMarginals) {
  const double tol = 1e-9;
  const Problem p = random_problem(300, 200, 0.05, 8);
  const Result r = solve(p, 10000, tol);
  // Ending at the cap would make the tolerance checks below meaningless, so the test stops here in
  // that case.
  ASSERT_LT(r.niter, 10000);
  double row_error = 0, column_error = 0;
  for (int i = 0; i < p.n; ++i) {
    double sum = 0;
    for (int j = 0; j < p.m; ++j) sum += r.plan[i * p.m + j];
    row_error += std::pow(sum - p.a[i], 2);
  }
  for (int j = 0; j < p.m; ++j) {
    double sum = 0;
    for (int i = 0; i < p.n; ++i) sum += r.plan[i * p.m + j];
    column_error += std::pow(sum - p.b[j], 2);
  }
  EXPECT_LT(std::sqrt(row_error), tol);
  // Beta is updated last, so the columns fit to rounding whatever tol is; only the row error
  // depends on the stopping rule.
  EXPECT_LT(std::sqrt(column_error), 1e-13);
}

struct Flags {
  bool input_on_device, output_on_device;
};

class SinkhornBcdFlagsTest : public ::testing::TestWithParam<Flags> {};

TEST_P(SinkhornBcdFlagsTest, EachSideFollowsItsOwnFlag) {
  const Flags flags = GetParam();
  const Problem p = random_problem(30, 20, 0.1, 9);
  std::mt19937 rng(10);
  const Vec x0 = random_vector(p.n + p.m, rng);
  // The all-host run is the reference. The {false, false} case repeats it, which also requires two
  // identical solves to agree bit for bit.
  const Result expected = solve(p, 50, 1e-8, &x0);

  DeviceBuffer<double> dM(p.M), da(p.a), db(p.b), dx0(x0), dP(p.n * p.m), ddual(p.n + p.m);
  Vec plan(p.n * p.m), dual(p.n + p.m);
  int niter = 0;
  cuda_sinkhorn_bcd(flags.input_on_device ? dM.get() : p.M.data(), flags.input_on_device ? da.get() : p.a.data(),
                    flags.input_on_device ? db.get() : p.b.data(), flags.output_on_device ? dP.get() : plan.data(),
                    p.reg, 50, 1e-8, p.n, p.m, &niter, flags.input_on_device ? dx0.get() : x0.data(),
                    flags.output_on_device ? ddual.get() : dual.data(), flags.input_on_device,
                    flags.output_on_device);
  if (flags.output_on_device) {
    plan = dP.to_host();
    dual = ddual.to_host();
  }
  EXPECT_EQ(niter, expected.niter);
  // Where the data lives may not change a single bit of the result, hence the zero tolerance.
  expect_near(plan, expected.plan, 0.0, "plan");
  expect_near(dual, expected.dual, 0.0, "dual");
  if (flags.input_on_device) expect_near(dM.to_host(), p.M, 0.0, "M is left unchanged");
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, SinkhornBcdFlagsTest,
                         ::testing::Values(Flags{false, false}, Flags{true, false}, Flags{false, true},
                                           Flags{true, true}));

// The hook sees every iteration with the quantity compared with tol: the
// iterate difference until the iterates settle below 10 tol, then the
// row-marginal error; stopping it ends the solve with that iterate's outputs.
TEST(SinkhornBcdTest, HookSeesEveryIterationAndCanStopTheSolve) {
  const Problem p = random_problem(9, 7, 0.1, 4);
  const double tol = 1e-10;
  // Iterations count from 1, so a stop_after of -1 never matches and the solve runs to
  // convergence. The hook reads r.niter through the same object the driver writes to.
  const auto solve_with_hook = [&](int stop_after, std::vector<IterationReport>& reports) {
    Result r{Vec(p.n * p.m), Vec(p.n + p.m), 0};
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), r.plan.data(), p.reg, 1000, tol, p.n, p.m, &r.niter, nullptr,
                      r.dual.data(), false, false, [&](const IterationReport& report) {
                        reports.push_back(report);
                        EXPECT_EQ(r.niter, report.iteration) << "niter is written before the hook runs";
                        return report.iteration != stop_after;
                      });
    return r;
  };

  std::vector<IterationReport> reports;
  const Result converged = solve_with_hook(-1, reports);
  ASSERT_LT(converged.niter, 1000);
  ASSERT_EQ(reports.size(), static_cast<size_t>(converged.niter));
  for (size_t k = 0; k < reports.size(); ++k) {
    EXPECT_EQ(reports[k].iteration, static_cast<int>(k) + 1);
    // This driver reports no objective; NaN marks the field as not computed.
    EXPECT_TRUE(std::isnan(reports[k].objective));
  }
  double row_error = 0;
  for (int i = 0; i < p.n; ++i) {
    double row = 0;
    for (int j = 0; j < p.m; ++j) row += converged.plan[i * p.m + j];
    row_error += (row - p.a[i]) * (row - p.a[i]);
  }
  EXPECT_LT(reports.back().error, tol);
  // The last report must be the row-marginal error of the plan actually returned, so it is
  // recomputed here from that plan.
  EXPECT_NEAR(reports.back().error, std::sqrt(row_error), 1e-13);

  std::vector<IterationReport> stopped_reports;
  const Result stopped = solve_with_hook(2, stopped_reports);
  EXPECT_EQ(stopped.niter, 2);
  EXPECT_EQ(stopped_reports.size(), 2u);
  // Stopping through the hook after two iterations must leave the same dual as a solve capped at
  // two.
  expect_near(stopped.dual, solve(p, 2, 0.0).dual, 1e-13, "dual after two iterations");
}

TEST(SinkhornBcdTest, NullDualStillWritesThePlan) {
  const Problem p = random_problem(4, 6, 0.2, 11);
  const Result expected = solve(p, 20, 1e-7);
  Vec plan(p.n * p.m);
  int niter = 0;
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 20, 1e-7, p.n, p.m, &niter, nullptr,
                    nullptr, false, false);
  expect_near(plan, expected.plan, 0.0, "plan");
}

struct FailingCall {
  const char* call;
  // The number of matching calls that succeed before the failing one. For cudaMemcpy, 4 lets the
  // three input copies and the first output copy pass and fails the second output copy.
  int skip;
  cudaError_t error;
  const char* source = "src/sinkhorn_bcd_kernel";  // a release reports its owner's line
};

class SinkhornBcdDeathTest : public ::testing::TestWithParam<FailingCall> {};

TEST_P(SinkhornBcdDeathTest, FailingRuntimeCallEndsTheProcessWithItsLine) {
  // The threadsafe style runs the test binary anew for the child instead of continuing in a plain
  // fork, which matters once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailingCall f = GetParam();
  const Problem p = random_problem(3, 4, 0.5, 12);
  // The anchors make the message the whole of the child's error output, so a second message or
  // other noise fails the test. Any line number is accepted.
  const std::string expected = std::string("^CUDA Error at ") + f.source + ":[0-9]+: " +
                               cudaGetErrorString(f.error) + "\n$";
  // The failure is armed inside the child only and ends with it. The cudaStreamSynchronize case
  // with skip 2 needs a third iteration to reach its failing wait, so the problem must not
  // converge sooner.
  EXPECT_EXIT(
      {
        cpu_device::testing::fail_call(f.call, f.error, f.skip);
        solve(p, 5, 1e-6);
      },
      ::testing::ExitedWithCode(1), expected);
}

// Host input and output: 8 allocations and one of mapped memory, 3 input
// copies, a fill, a wait per iteration, 2 output copies, 8 frees. Running out
// of memory throws instead (out_of_memory_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    TestedCalls, SinkhornBcdDeathTest,
    ::testing::Values(FailingCall{"cudaMalloc", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMalloc", 7, cudaErrorInvalidValue},
                      FailingCall{"cudaHostAlloc", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMemcpy", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMemcpy", 4, cudaErrorIllegalAddress},
                      FailingCall{"cudaMemsetAsync", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaStreamSynchronize", 2, cudaErrorLaunchFailure},
                      FailingCall{"cudaFree", 0, cudaErrorInvalidValue, "src/device_resources"},
                      FailingCall{"cudaFree", 7, cudaErrorLaunchFailure, "src/device_resources"}));

}  // namespace
