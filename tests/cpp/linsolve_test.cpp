// Sparse Cholesky solver: the one-shot solves, the phases of
// SparseCholeskySolver with kept analyses and several right-hand sides,
// systems shaped like the SPLR Hessian against a dense solve, and the error
// lines of failing cuDSS and CUDA calls.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "linsolve.cuh"
#include "sparse_systems.h"

namespace {

using namespace sparse_systems;

Vec solve_host(const Csr& csr, const Vec& b) {
  Vec x(csr.n, -7.0);
  sparse_cholesky_solve_host(csr.values.data(), csr.colind.data(), csr.rowptr.data(), b.data(), x.data(), csr.n,
                             csr.nnz());
  return x;
}

void expect_close(const Vec& actual, const Vec& expected, double rel, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], rel * std::max(1.0, std::abs(expected[i]))) << what << " [" << i << "]";
  }
}

// A CSR matrix in device memory, kept alive for a solver's descriptors.
struct DeviceCsr {
  explicit DeviceCsr(const Csr& csr)
      : values(csr.values), colind(csr.colind), rowptr(csr.rowptr), n(csr.n), nnz(csr.values.size()) {}
  void bind(SparseCholeskySolver& solver) const { solver.set_A(values.get(), colind.get(), rowptr.get(), n, nnz); }
  DeviceBuffer<double> values;
  DeviceBuffer<int> colind;
  DeviceBuffer<int> rowptr;
  int n;
  size_t nnz;
};

// Forgets the failures a test asked for when it ends, however it ends.
struct ClearFailures {
  ~ClearFailures() { cpu_device::testing::clear_failures(); }
};

TEST(SparseCholeskySolveTest, DiagonalMatrixDividesTheRightHandSide) {
  const Vec d = {4.0, 0.5, 3.0, 1e-3, 250.0};
  const Vec b = {2.0, -1.0, 0.0, 7.0, 1.0};
  Csr csr;
  csr.n = 5;
  for (int i = 0; i < 5; ++i) {
    csr.rowptr.push_back(i);
    csr.colind.push_back(i);
  }
  csr.rowptr.push_back(5);
  csr.values = d;
  Vec expected(5);
  for (int i = 0; i < 5; ++i) expected[i] = b[i] / d[i];
  expect_close(solve_host(csr, b), expected, 1e-15, "x");
}

// [[4, 1], [1, 3]] x = [1, 2] has x = [1/11, 7/11]. The solver reads the lower
// triangle only: entries above the diagonal, right or wrong, change nothing.
struct TwoByTwoCase {
  const char* name;
  std::vector<int> rowptr;
  std::vector<int> colind;
  Vec values;
};

class TwoByTwoTest : public ::testing::TestWithParam<TwoByTwoCase> {};

TEST_P(TwoByTwoTest, GivesTheExactSolution) {
  const TwoByTwoCase& c = GetParam();
  Csr csr{2, c.rowptr, c.colind, c.values};
  const Vec x = solve_host(csr, {1.0, 2.0});
  EXPECT_NEAR(x[0], 1.0 / 11.0, 1e-15);
  EXPECT_NEAR(x[1], 7.0 / 11.0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TwoByTwoTest,
    ::testing::Values(TwoByTwoCase{"LowerTriangleOnly", {0, 1, 3}, {0, 0, 1}, {4.0, 1.0, 3.0}},
                      TwoByTwoCase{"FullMatrix", {0, 2, 4}, {0, 1, 0, 1}, {4.0, 1.0, 1.0, 3.0}},
                      TwoByTwoCase{"UpperEntryIgnored", {0, 2, 4}, {0, 1, 0, 1}, {4.0, -100.0, 1.0, 3.0}}),
    [](const ::testing::TestParamInfo<TwoByTwoCase>& info) { return std::string(info.param.name); });

// Systems shaped like the SPLR Hessian against a dense solve.
struct HessianCase {
  int n;
  int m;
  int couplings;
  unsigned seed;
};

class HessianShapedTest : public ::testing::TestWithParam<HessianCase> {};

TEST_P(HessianShapedTest, MatchesTheDenseSolve) {
  const HessianCase c = GetParam();
  const Csr csr = hessian_like(c.n, c.m, c.couplings, c.seed);
  const Vec b = random_vector(csr.n, c.seed + 1);
  const Vec x = solve_host(csr, b);
  EXPECT_LT(relative_residual(csr, x, b), 1e-10);
  const Vec reference = dense_solve(to_dense(csr), b, csr.n);
  Vec difference(csr.n);
  for (int i = 0; i < csr.n; ++i) difference[i] = x[i] - reference[i];
  EXPECT_LT(norm(difference) / norm(reference), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HessianShapedTest,
                         ::testing::Values(HessianCase{1, 1, 0, 1},       // N = 1
                                           HessianCase{1, 2, 1, 2},       // one coupling, N = 2
                                           HessianCase{7, 1, 0, 3},       // no second block
                                           HessianCase{6, 5, 0, 4},       // two diagonal blocks only
                                           HessianCase{5, 4, 15, 5},      // every coupling
                                           HessianCase{40, 30, 200, 6},
                                           HessianCase{120, 90, 2100, 7},  // K = 10 N
                                           HessianCase{300, 20, 3000, 8}));

// The phases one by one on device arrays, with the analysis done once.
enum class Analysis { kAnalyze, kReorderThenSymfac };

class SolverPhasesTest : public ::testing::TestWithParam<Analysis> {
 protected:
  static void run_analysis(SparseCholeskySolver& solver) {
    if (GetParam() == Analysis::kAnalyze) {
      solver.analyze();
    } else {
      solver.reorder();
      solver.symfac();
    }
  }
};

TEST_P(SolverPhasesTest, NewValuesOnAKeptAnalysisGiveTheNewSolution) {
  const Csr first = hessian_like(30, 25, 300, 11);
  Csr second = first;
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> scale(0.5, 2.0);
  // Every value scaled by 0.5 to 2, the diagonal (last in its row) by 2 to 8
  // more: still diagonally dominant.
  for (double& v : second.values) v *= scale(rng);
  for (int i = 0; i < second.n; ++i) second.values[second.rowptr[i + 1] - 1] *= 4.0;
  const Vec b = random_vector(first.n, 13);

  DeviceCsr A(first);
  DeviceBuffer<double> rhs(b);
  DeviceBuffer<double> x(first.n);
  SparseCholeskySolver solver;
  A.bind(solver);
  solver.set_b(rhs.get(), first.n, 1);
  solver.set_x(x.get(), first.n, 1);
  // The inputs are complete: the solver's stream need not follow the default stream.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  run_analysis(solver);
  solver.factorize();
  solver.solve();
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  EXPECT_LT(relative_residual(first, x.to_host(), b), 1e-12);

  // New values in place, same descriptors.
  ASSERT_EQ(cudaMemcpy(A.values.get(), second.values.data(), second.values.size() * sizeof(double),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  solver.factorize();
  solver.solve();
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  EXPECT_LT(relative_residual(second, x.to_host(), b), 1e-12);

  // New descriptors over other arrays of the same pattern.
  DeviceCsr A_again(first);
  DeviceBuffer<double> x_again(first.n);
  A_again.bind(solver);
  solver.set_b(rhs.get(), first.n, 1);
  solver.set_x(x_again.get(), first.n, 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  solver.factorize();
  solver.solve();
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  EXPECT_LT(relative_residual(first, x_again.to_host(), b), 1e-12);
}

TEST_P(SolverPhasesTest, TwoRightHandSidesGiveTwoSolutionColumns) {
  const Csr csr = hessian_like(20, 15, 120, 21);
  const int N = csr.n;
  const Vec b0 = random_vector(N, 22);
  const Vec b1 = random_vector(N, 23);
  Vec both = b0;
  both.insert(both.end(), b1.begin(), b1.end());  // column-major: one column after the other

  DeviceCsr A(csr);
  DeviceBuffer<double> rhs(both);
  DeviceBuffer<double> x(2 * N);
  SparseCholeskySolver solver;
  A.bind(solver);
  solver.set_b(rhs.get(), N, 2);
  solver.set_x(x.get(), N, 2);
  // The inputs are complete: the solver's stream need not follow the default stream.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  run_analysis(solver);
  solver.factorize();
  solver.solve();
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  const Vec solution = x.to_host();
  const Vec x0(solution.begin(), solution.begin() + N);
  const Vec x1(solution.begin() + N, solution.end());
  EXPECT_LT(relative_residual(csr, x0, b0), 1e-12);
  EXPECT_LT(relative_residual(csr, x1, b1), 1e-12);
  expect_close(x0, solve_host(csr, b0), 1e-12, "first column");
  expect_close(x1, solve_host(csr, b1), 1e-12, "second column");
}

INSTANTIATE_TEST_SUITE_P(Analyses, SolverPhasesTest,
                         ::testing::Values(Analysis::kAnalyze, Analysis::kReorderThenSymfac),
                         [](const ::testing::TestParamInfo<Analysis>& info) {
                           return info.param == Analysis::kAnalyze ? "Analyze" : "ReorderThenSymfac";
                         });

TEST(SparseCholeskySolverTest, OwnsAStreamOfTheDevice) {
  SparseCholeskySolver solver;
  EXPECT_NE(solver.stream, nullptr);
  EXPECT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
}

// The destructor destroys only the descriptors that were set, and each set_
// destroys the descriptor it replaces: a failing cudssMatrixDestroy is reached
// exactly when a descriptor exists.
TEST(SparseCholeskySolverTest, DestroyWithoutAnySetDestroysNoDescriptor) {
  ClearFailures clear;
  cpu_device::testing::fail_call("cudssMatrixDestroy", CUDSS_STATUS_INVALID_VALUE);
  { SparseCholeskySolver solver; }
}

TEST(SparseCholeskySolverTest, SetReplacesTheDescriptorOfItsRoleOnly) {
  ClearFailures clear;
  const Csr csr = hessian_like(4, 3, 5, 31);
  DeviceCsr A(csr);
  DeviceBuffer<double> b(random_vector(csr.n, 32));
  DeviceBuffer<double> x(csr.n);
  {
    SparseCholeskySolver solver;
    // First set of each role: nothing to destroy.
    cpu_device::testing::fail_call("cudssMatrixDestroy", CUDSS_STATUS_INVALID_VALUE);
    A.bind(solver);
    solver.set_b(b.get(), csr.n, 1);
    solver.set_x(x.get(), csr.n, 1);
    cpu_device::testing::clear_failures();
    // Setting each role again, then destroying the solver: six destroys, no more.
    cpu_device::testing::fail_call("cudssMatrixDestroy", CUDSS_STATUS_INVALID_VALUE, 6);
    A.bind(solver);
    solver.set_b(b.get(), csr.n, 1);
    solver.set_x(x.get(), csr.n, 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    solver.analyze();
    solver.factorize();
    solver.solve();
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  }
  EXPECT_LT(relative_residual(csr, x.to_host(), b.to_host()), 1e-12);
}

TEST(SparseCholeskySolverDeathTest, SecondSetDestroysTheReplacedDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Csr csr = hessian_like(4, 3, 5, 33);
  EXPECT_EXIT(
      {
        DeviceCsr A(csr);
        SparseCholeskySolver solver;
        A.bind(solver);
        cpu_device::testing::fail_call("cudssMatrixDestroy", CUDSS_STATUS_INTERNAL_ERROR);
        A.bind(solver);
      },
      ::testing::ExitedWithCode(1), "^cuDSS Error at src/linsolve:[0-9]+: 6\n$");
}

// A matrix that is not positive definite is not a failing call: the process
// goes on, and the solution is not a number.
TEST(SparseCholeskySolveTest, IndefiniteMatrixGivesANotANumberSolution) {
  const Csr csr = from_dense({1.0, 2.0, 0.0,  //
                              2.0, 1.0, 0.0,  //
                              0.0, 0.0, 5.0},
                             3);
  for (double v : solve_host(csr, {1.0, 1.0, 1.0})) EXPECT_TRUE(std::isnan(v));
}

struct FailingCall {
  const char* call;
  int skip;
  int error;
};

std::string call_name(const ::testing::TestParamInfo<FailingCall>& info) {
  return std::string(info.param.call) + "_" + std::to_string(info.param.skip);
}

void solve_small_system() {
  const Csr csr = from_dense({4.0, 1.0, 1.0, 3.0}, 2);
  solve_host(csr, {1.0, 2.0});
}

class CudssFailureDeathTest : public ::testing::TestWithParam<FailingCall> {};

TEST_P(CudssFailureDeathTest, EndsTheProcessWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailingCall f = GetParam();
  const std::string expected = "^cuDSS Error at src/linsolve:[0-9]+: " + std::to_string(f.error) + "\n$";
  EXPECT_EXIT(
      {
        cpu_device::testing::fail_call(f.call, f.error, f.skip);
        solve_small_system();
      },
      ::testing::ExitedWithCode(1), expected);
}

// Every cuDSS call of a one-shot solve: the constructor's, set_A, set_b and
// set_x, the three phases, and the destructor's. Running out of memory throws
// instead (out_of_memory_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    CudssCalls, CudssFailureDeathTest,
    ::testing::Values(FailingCall{"cudssCreate", 0, CUDSS_STATUS_NOT_INITIALIZED},
                      FailingCall{"cudssConfigCreate", 0, CUDSS_STATUS_INTERNAL_ERROR},
                      FailingCall{"cudssConfigSet", 0, CUDSS_STATUS_INVALID_VALUE},
                      FailingCall{"cudssDataCreate", 0, CUDSS_STATUS_INTERNAL_ERROR},
                      FailingCall{"cudssSetStream", 0, CUDSS_STATUS_INVALID_VALUE},
                      FailingCall{"cudssMatrixCreateCsr", 0, CUDSS_STATUS_NOT_SUPPORTED},
                      FailingCall{"cudssMatrixCreateDn", 0, CUDSS_STATUS_INVALID_VALUE},
                      FailingCall{"cudssMatrixCreateDn", 1, CUDSS_STATUS_NOT_SUPPORTED},
                      FailingCall{"cudssExecute", 0, CUDSS_STATUS_EXECUTION_FAILED},
                      FailingCall{"cudssExecute", 1, CUDSS_STATUS_EXECUTION_FAILED},
                      FailingCall{"cudssExecute", 2, CUDSS_STATUS_IR_FAILED},
                      FailingCall{"cudssMatrixDestroy", 0, CUDSS_STATUS_INVALID_VALUE},
                      FailingCall{"cudssMatrixDestroy", 2, CUDSS_STATUS_INVALID_VALUE},
                      FailingCall{"cudssDataDestroy", 0, CUDSS_STATUS_INTERNAL_ERROR},
                      FailingCall{"cudssConfigDestroy", 0, CUDSS_STATUS_INTERNAL_ERROR},
                      FailingCall{"cudssDestroy", 0, CUDSS_STATUS_INTERNAL_ERROR}),
    call_name);

class CudaFailureDeathTest : public ::testing::TestWithParam<FailingCall> {};

TEST_P(CudaFailureDeathTest, EndsTheProcessWithTheErrorString) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailingCall f = GetParam();
  // A release reports its owner's line.
  const std::string source = std::string(f.call) == "cudaFree" ? "src/device_resources" : "src/linsolve";
  const std::string expected = "^CUDA Error at " + source + ":[0-9]+: " +
                               cudaGetErrorString(static_cast<cudaError_t>(f.error)) + "\n$";
  EXPECT_EXIT(
      {
        cpu_device::testing::fail_call(f.call, f.error, f.skip);
        solve_small_system();
      },
      ::testing::ExitedWithCode(1), expected);
}

// The solver's stream, and the five allocations, four copies in, one copy out
// and five frees of the host one-shot solve. Running out of memory throws
// instead (out_of_memory_test.cpp).
INSTANTIATE_TEST_SUITE_P(CudaCalls, CudaFailureDeathTest,
                         ::testing::Values(FailingCall{"cudaStreamCreate", 0, cudaErrorInvalidValue},
                                           FailingCall{"cudaStreamDestroy", 0, cudaErrorInvalidResourceHandle},
                                           FailingCall{"cudaMalloc", 0, cudaErrorInvalidValue},
                                           FailingCall{"cudaMalloc", 4, cudaErrorInvalidValue},
                                           FailingCall{"cudaMemcpy", 0, cudaErrorInvalidValue},
                                           FailingCall{"cudaMemcpy", 3, cudaErrorInvalidValue},
                                           FailingCall{"cudaMemcpy", 4, cudaErrorIllegalAddress},
                                           FailingCall{"cudaFree", 0, cudaErrorInvalidValue},
                                           FailingCall{"cudaFree", 4, cudaErrorLaunchFailure}),
                         call_name);

}  // namespace
