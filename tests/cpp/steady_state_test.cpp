// What the solvers' iterations ask of the device once they run, read from the
// CPU device's cost ledger (cpu_device/ledger.h) at every iteration's hook:
// no allocation, no free and no wait for the whole device in any iteration
// after the first (which holds the solve's setup), whatever the iteration
// does (BCD's two stopping tests, SPLR's pattern rebuilds, reanalyses and
// background candidates, the conjugate-gradient steps of each
// preconditioner); a BCD iteration waits once and moves at most 2.2 passes
// over M, stopping test included.
#include <gtest/gtest.h>

#include <cpu_device/ledger.h>

#include <cmath>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "dual_hessian.cuh"
#include "ot_problem.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"

namespace {

using cpu_device::ledger::Reading;

// The ledger at the start of a solve and at each iteration's hook.
struct Readings {
  std::vector<Reading> at{cpu_device::ledger::read()};
  std::vector<double> errors;

  IterationHook hook() {
    return [this](const IterationReport& report) {
      at.push_back(cpu_device::ledger::read());
      errors.push_back(report.error);
      return true;
    };
  }

  // What iteration k (from 1) asked of the device.
  Reading iteration(size_t k) const { return at[k] - at[k - 1]; }
  size_t iterations() const { return at.size() - 1; }
};

void expect_no_allocation_or_device_wait(const Reading& r, const std::string& where) {
  EXPECT_EQ(r.counts.device_allocations, 0) << where;
  EXPECT_EQ(r.counts.device_frees, 0) << where;
  EXPECT_EQ(r.counts.pinned_allocations, 0) << where;
  EXPECT_EQ(r.counts.pinned_frees, 0) << where;
  EXPECT_EQ(r.counts.device_waits, 0) << where;
  EXPECT_EQ(r.counts.undeclared_launches, 0) << where;
}

TEST(SteadyStateTest, BcdIterationsWaitOnceAndPassTwiceOverM) {
  const Problem p = point_clouds(400, 300, 0.05);
  // A tolerance that the iterate difference reaches within the run, so that
  // the marginal test takes over for the iterations after it.
  const double tol = 1e-5;
  Readings readings;
  Vec plan(p.M.size()), dual(p.n + p.m);
  int niter = 0;
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 300, tol, p.n, p.m, &niter, nullptr,
                    dual.data(), false, false, readings.hook());
  ASSERT_GE(readings.iterations(), 3u);
  const double pass = 8.0 * p.n * p.m;
  bool marginal_test = false;
  int marginal_iterations = 0;
  for (size_t k = 2; k <= readings.iterations(); ++k) {
    const std::string where = "iteration " + std::to_string(k) + (marginal_test ? " (marginal test)" : "");
    const Reading r = readings.iteration(k);
    expect_no_allocation_or_device_wait(r, where);
    EXPECT_LE(r.counts.host_waits(), 1) << where;
    EXPECT_EQ(r.counts.copies_to_host + r.counts.copies_to_device + r.counts.copies_on_device, 0) << where;
    EXPECT_LE(r.counts.device_bytes(), 2.2 * pass) << where;
    marginal_iterations += marginal_test;
    marginal_test = marginal_test || readings.errors[k - 1] < 10 * tol;
  }
  EXPECT_GT(marginal_iterations, 0) << "the marginal test never ran";
}

struct SplrCase {
  const char* name;
  int candidate_sinkhorn_iter;
};

class SteadyStateSplrTest : public ::testing::TestWithParam<SplrCase> {};

// A pattern cycle of 3: every third iteration reanalyzes a new pattern and
// runs the background candidate, every third rebuilds the pattern.
TEST_P(SteadyStateSplrTest, IterationsAllocateNothingAndNeverWaitForTheDevice) {
  const Problem p = point_clouds(40, 30, 0.02);
  Readings readings;
  Vec plan(p.M.size()), dual(p.n + p.m);
  int niter = 0;
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 12, 0.0, p.n, p.m, &niter, 0.2, 1e-3, 3,
                     GetParam().candidate_sinkhorn_iter, 0, nullptr, dual.data(), false, false, readings.hook());
  ASSERT_EQ(readings.iterations(), 12u);
  for (size_t k = 2; k <= readings.iterations(); ++k) {
    expect_no_allocation_or_device_wait(readings.iteration(k), "iteration " + std::to_string(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Candidates, SteadyStateSplrTest,
                         ::testing::Values(SplrCase{"FixedCountCandidate", 3}, SplrCase{"SignalModeCandidate", -1},
                                           SplrCase{"NoCandidate", 0}),
                         [](const ::testing::TestParamInfo<SplrCase>& info) { return std::string(info.param.name); });

// exp(-(x_i - y_j)^2 / reg) on evenly spread points: at a small reg Jacobi
// crawls and the automatic choice builds the sparse factor.
Vec banded_plan(int n, int m, double reg) {
  Vec P(static_cast<size_t>(n) * m);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double d = static_cast<double>(i) / (n - 1) - static_cast<double>(j) / (m - 1);
      P[static_cast<size_t>(i) * m + j] = std::exp(-d * d / reg);
    }
  }
  return P;
}

class SteadyStateHessianTest : public ::testing::TestWithParam<HessianPreconditioner> {};

// The automatic choice builds its factor in one iteration, once: that
// iteration allocates (and is the one that analyzes the factor), no other does.
TEST_P(SteadyStateHessianTest, ConjugateGradientStepsAllocateNothingAndNeverWaitForTheDevice) {
  const int n = 60, m = 50;
  DeviceBuffer<double> P(banded_plan(n, m, 0.002)), rhs(Vec(n + m - 1, 1.0)), y(n + m - 1);
  HessianSolveOptions options;
  options.preconditioner = GetParam();
  options.max_iter = 40;
  options.tol = 1e-14;
  Readings readings;
  const HessianSolveReport report = cuda_dual_hessian_solve(P.get(), rhs.get(), y.get(), n, m, options,
                                                            readings.hook());
  ASSERT_GE(readings.iterations(), 3u);
  int building = 0;
  for (size_t k = 2; k <= readings.iterations(); ++k) {
    const Reading r = readings.iteration(k);
    if (GetParam() == HessianPreconditioner::automatic && r.calls.count("cuDSS analysis") != 0) {
      ++building;
      continue;
    }
    expect_no_allocation_or_device_wait(r, "iteration " + std::to_string(k));
  }
  EXPECT_EQ(building, GetParam() == HessianPreconditioner::automatic ? 1 : 0);
  EXPECT_EQ(report.factorized, GetParam() != HessianPreconditioner::jacobi);
}

std::string preconditioner_name(const ::testing::TestParamInfo<HessianPreconditioner>& info) {
  switch (info.param) {
    case HessianPreconditioner::jacobi: return "Jacobi";
    case HessianPreconditioner::sparse_cholesky: return "SparseCholesky";
    case HessianPreconditioner::automatic: return "Automatic";
    default: return "None";
  }
}

INSTANTIATE_TEST_SUITE_P(Preconditioners, SteadyStateHessianTest,
                         ::testing::Values(HessianPreconditioner::jacobi, HessianPreconditioner::sparse_cholesky,
                                           HessianPreconditioner::automatic),
                         preconditioner_name);

}  // namespace
