// The dual Hessian at a plan: its product kernels against the matrix written
// out on the host (emulated thread by thread and on the host kernels), and the
// preconditioned conjugate-gradient solve against an independent residual,
// with each preconditioner, on plans that make Jacobi fast and slow.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "dual_hessian.cuh"
#include "launch_config.cuh"
#include "plan_pass.cuh"

namespace {

using Vec = std::vector<double>;

struct Plan {
  int n, m;
  Vec P;  // row-major
};

// Entries in [e^-3, 1]: every row and column carries mass, and Jacobi's
// iteration converges in a few steps.
Plan random_plan(int n, int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> exponent(-3.0, 0.0);
  Plan p{n, m, Vec(static_cast<size_t>(n) * m)};
  for (double& x : p.P) x = std::exp(exponent(rng));
  return p;
}

// exp(-(x_i - y_j)^2 / reg) for points spread evenly on [0, 1]: at a small
// reg the plan is nearly banded and H nearly singular, where Jacobi crawls.
Plan banded_plan(int n, int m, double reg) {
  Plan p{n, m, Vec(static_cast<size_t>(n) * m)};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double d = static_cast<double>(i) / std::max(n - 1, 1) - static_cast<double>(j) / std::max(m - 1, 1);
      p.P[static_cast<size_t>(i) * m + j] = std::exp(-d * d / reg);
    }
  }
  return p;
}

// H p over the N = n + m - 1 free coordinates, from the definition.
Vec hessian_product(const Plan& p, const Vec& x) {
  const int n = p.n, m = p.m, N = n + m - 1;
  Vec out(N, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double t = p.P[static_cast<size_t>(i) * m + j];
      out[i] += t * x[i];  // the diagonal: row sums
      if (j < m - 1) {
        out[i] += t * x[n + j];
        out[n + j] += t * x[i] + t * x[n + j];  // coupling, then the diagonal: column sums
      }
    }
  }
  return out;
}

double norm(const Vec& v) {
  double s = 0.0;
  for (const double x : v) s += x * x;
  return std::sqrt(s);
}

// |H y - rhs| / |rhs|, computed on the host.
double relative_residual(const Plan& p, const Vec& y, const Vec& rhs) {
  Vec r = hessian_product(p, y);
  for (size_t k = 0; k < r.size(); ++k) r[k] -= rhs[k];
  return norm(r) / norm(rhs);
}

Vec random_vector(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Vec v(count);
  for (double& x : v) x = unit(rng);
  return v;
}

// Restores the process's kernel choice (NIMBREL_CPU_KERNELS) on the way out.
class KernelChoice {
 public:
  explicit KernelChoice(bool emulate) { cpu_device::testing::emulate_kernels(emulate); }
  ~KernelChoice() { cpu_device::testing::emulate_kernels(initial_); }
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;

 private:
  const bool initial_ = cpu_device::testing::emulates_kernels();
};

struct ProductCase {
  int n, m;
  bool emulate;
};

class DualHessianProductTest : public ::testing::TestWithParam<ProductCase> {};

// The launch sequence of one product, as the solve issues it: clear q, add the
// coupling blocks, then the diagonal with p . q.
TEST_P(DualHessianProductTest, MatchesTheMatrixWrittenOut) {
  const ProductCase c = GetParam();
  const KernelChoice choice(c.emulate);
  const Plan p = random_plan(c.n, c.m, 3);
  const int n = c.n, m = c.m, N = n + m - 1;
  Vec x = random_vector(n + m, 4);
  x[n + m - 1] = 0.0;  // the gauge's entry of an input
  Vec diagonal(n + m, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      diagonal[i] += p.P[static_cast<size_t>(i) * m + j];
      diagonal[n + j] += p.P[static_cast<size_t>(i) * m + j];
    }
  }
  DeviceBuffer<double> P(p.P), d(diagonal), v(x), q(Vec(n + m, 0.0));
  MappedPartials partials(kPartialsPerRegion);
  nimbrel::launch_kernel(hessian_offdiagonal_kernel, plan_grid(n, m), dim3(kPlanBlockX, kPlanBlockY), 0, nullptr,
                         P.get(), v.get(), v.get() + n, n, m, q.get(), q.get() + n);
  const unsigned int blocks = vector_blocks(N);
  nimbrel::launch_kernel(hessian_diagonal_kernel, dim3(blocks), dim3(kBlockThreads), 0, nullptr, d.get(), v.get(),
                         q.get(), N, device_pointer_of_mapped(partials.get()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const Vec expected = hessian_product(p, x);
  const Vec product = q.to_host();
  double pq = 0.0;
  for (int k = 0; k < N; ++k) {
    // Sums of up to m positive terms times entries of |x| <= 1, in another order.
    EXPECT_NEAR(product[k], expected[k], 1e-13 * (1.0 + std::fabs(diagonal[k]))) << "entry " << k;
    pq += x[k] * expected[k];
  }
  EXPECT_NEAR(sum_partials(partials.get(), blocks), pq, 1e-12 * (1.0 + std::fabs(pq)));
}

std::string product_name(const ::testing::TestParamInfo<ProductCase>& info) {
  return std::to_string(info.param.n) + "x" + std::to_string(info.param.m) +
         (info.param.emulate ? "Emulated" : "HostKernels");
}

INSTANTIATE_TEST_SUITE_P(Shapes, DualHessianProductTest,
                         ::testing::Values(ProductCase{1, 1, true}, ProductCase{1, 7, true}, ProductCase{6, 1, true},
                                           ProductCase{9, 5, true}, ProductCase{33, 70, true},
                                           ProductCase{70, 33, false}, ProductCase{5, 300, false},
                                           ProductCase{130, 9, false}),
                         product_name);

struct SolveResult {
  HessianSolveReport report;
  Vec y;
};

SolveResult solve(const Plan& p, const Vec& rhs, const HessianSolveOptions& options, const IterationHook& hook = {}) {
  DeviceBuffer<double> P(p.P), b(rhs), y(Vec(rhs.size(), -1.0));
  SolveResult out;
  out.report = cuda_dual_hessian_solve(P.get(), b.get(), y.get(), p.n, p.m, options, hook);
  out.y = y.to_host();
  return out;
}

HessianSolveOptions with(HessianPreconditioner preconditioner, double tol = 1e-11, int max_iter = 2000) {
  HessianSolveOptions options;
  options.preconditioner = preconditioner;
  options.tol = tol;
  options.max_iter = max_iter;
  options.density = 0.2;
  return options;
}

struct SolveCase {
  const char* name;
  Plan plan;
};

const std::vector<SolveCase>& solve_cases() {
  static const std::vector<SolveCase> cases = {
      {"Random12x9", random_plan(12, 9, 5)},
      {"Random40x300", random_plan(40, 300, 6)},
      {"OneColumn", random_plan(7, 1, 7)},
      {"OneRow", random_plan(1, 6, 8)},
      {"Banded60x50", banded_plan(60, 50, 0.002)},
  };
  return cases;
}

const HessianPreconditioner kPreconditioners[] = {HessianPreconditioner::none, HessianPreconditioner::jacobi,
                                                  HessianPreconditioner::sparse_cholesky,
                                                  HessianPreconditioner::automatic};

TEST(DualHessianSolveTest, EveryPreconditionerReachesTheTolerance) {
  for (const SolveCase& c : solve_cases()) {
    const Vec rhs = random_vector(c.plan.n + c.plan.m - 1, 9);
    for (const HessianPreconditioner preconditioner : kPreconditioners) {
      SCOPED_TRACE(std::string(c.name) + ", preconditioner " + std::to_string(static_cast<int>(preconditioner)));
      const SolveResult r = solve(c.plan, rhs, with(preconditioner));
      EXPECT_LE(r.report.residual, 1e-11);
      EXPECT_GT(r.report.iterations, 0);
      // The tracked residual drifts from the true one by rounding only.
      EXPECT_LE(relative_residual(c.plan, r.y, rhs), 1e-10);
      if (preconditioner == HessianPreconditioner::sparse_cholesky) {
        EXPECT_TRUE(r.report.factorized);
      } else if (preconditioner != HessianPreconditioner::automatic) {
        EXPECT_FALSE(r.report.factorized);
      }
    }
  }
}

TEST(DualHessianSolveTest, FactorPaysWhereJacobiCrawlsAndAutomaticFollows) {
  const Plan fast = random_plan(40, 30, 10);
  const Plan slow = banded_plan(60, 50, 0.002);
  const Vec rhs_fast = random_vector(69, 11);
  const Vec rhs_slow = random_vector(109, 12);
  const SolveResult auto_fast = solve(fast, rhs_fast, with(HessianPreconditioner::automatic));
  EXPECT_FALSE(auto_fast.report.factorized) << "iterations " << auto_fast.report.iterations;

  const int jacobi = solve(slow, rhs_slow, with(HessianPreconditioner::jacobi)).report.iterations;
  const int factor = solve(slow, rhs_slow, with(HessianPreconditioner::sparse_cholesky)).report.iterations;
  const SolveResult auto_slow = solve(slow, rhs_slow, with(HessianPreconditioner::automatic));
  EXPECT_LT(2 * factor, jacobi);
  EXPECT_TRUE(auto_slow.report.factorized);
  EXPECT_LT(auto_slow.report.iterations, jacobi);
}

TEST(DualHessianSolveTest, ZeroRightHandSideOrNoIterationGivesZero) {
  const Plan p = random_plan(8, 6, 13);
  for (const HessianPreconditioner preconditioner : kPreconditioners) {
    const SolveResult zero = solve(p, Vec(13, 0.0), with(preconditioner));
    EXPECT_EQ(zero.report.iterations, 0);
    EXPECT_EQ(zero.report.residual, 0.0);
    EXPECT_EQ(zero.y, Vec(13, 0.0));
    const SolveResult none = solve(p, random_vector(13, 14), with(preconditioner, 1e-11, 0));
    EXPECT_EQ(none.report.iterations, 0);
    EXPECT_EQ(none.report.residual, 1.0);
    EXPECT_EQ(none.y, Vec(13, 0.0));
  }
}

TEST(DualHessianSolveTest, NonFiniteRightHandSideIsReportedAndGivesZero) {
  const Plan p = random_plan(5, 4, 15);
  Vec rhs = random_vector(8, 16);
  rhs[3] = std::numeric_limits<double>::quiet_NaN();
  const SolveResult r = solve(p, rhs, with(HessianPreconditioner::automatic));
  EXPECT_EQ(r.report.iterations, 0);
  EXPECT_TRUE(std::isnan(r.report.residual));
  EXPECT_EQ(r.y, Vec(8, 0.0));
}

TEST(DualHessianSolveTest, HookSeesEveryIterationAndStopsTheSolve) {
  const Plan p = banded_plan(30, 20, 0.002);
  const Vec rhs = random_vector(49, 17);
  std::vector<IterationReport> seen;
  const SolveResult r = solve(p, rhs, with(HessianPreconditioner::jacobi), [&](const IterationReport& report) {
    seen.push_back(report);
    return report.iteration < 3;
  });
  EXPECT_EQ(r.report.iterations, 3);
  ASSERT_EQ(seen.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(seen[k].iteration, k + 1);
    EXPECT_GT(seen[k].error, 1e-11);
    EXPECT_TRUE(std::isnan(seen[k].objective));
  }
  EXPECT_EQ(r.report.residual, seen.back().error);
  // What it returns is the iterate of the third step.
  EXPECT_NEAR(relative_residual(p, r.y, rhs), r.report.residual, 1e-12);
}

}  // namespace
