// The cpu flavor's cuDSS, called directly: the statuses of phases run out of
// order, of CSR structures that do not match their sizes and of unsupported
// options; the analysis kept for one pattern only; unsorted rows; and matrices
// that are not positive definite.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>
#include <cudss.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sparse_systems.h"

namespace {

using namespace sparse_systems;

// One handle, config and data, and descriptors over host vectors (the CPU
// device's memory is host memory). The handle keeps the default stream, so the
// factorization and the solve are queued there: wait() before reading x.
class Cudss {
 public:
  // The handle comes first because the data object is created on it.
  Cudss() {
    EXPECT_EQ(cudssCreate(&handle_), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigCreate(&config_), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDataCreate(handle_, &data_), CUDSS_STATUS_SUCCESS);
  }
  // Frees in the reverse order of need: the descriptors first and the handle last, since
  // destroying the data still takes the handle.
  ~Cudss() {
    for (cudssMatrix_t m : matrices_) EXPECT_EQ(cudssMatrixDestroy(m), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDataDestroy(handle_, data_), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigDestroy(config_), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDestroy(handle_), CUDSS_STATUS_SUCCESS);
  }
  // A copy would destroy the same handle, data and descriptors a second time.
  Cudss(const Cudss&) = delete;
  Cudss& operator=(const Cudss&) = delete;

  // The descriptor points at the arrays of `a` instead of copying them: IndefiniteTest changes the
  // values in place and factorizes again through the same descriptor. So `a` has to outlive its
  // use here, and its vectors must not be reallocated.
  cudssMatrix_t csr(Csr& a) {
    cudssMatrix_t m = nullptr;
    // The null argument stands for separate row ends, so row i runs from rowptr[i] to rowptr[i +
    // 1]. Only the lower triangle is described, with zero-based indices.
    EXPECT_EQ(cudssMatrixCreateCsr(&m, a.n, a.n, a.nnz(), a.rowptr.data(), nullptr, a.colind.data(), a.values.data(),
                                   CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER,
                                   CUDSS_BASE_ZERO),
              CUDSS_STATUS_SUCCESS);
    matrices_.push_back(m);
    return m;
  }
  // Like csr(), a view of the caller's vector. The leading dimension equals `rows`, so the columns
  // follow each other without padding.
  cudssMatrix_t dense(Vec& v, int rows, int cols) {
    cudssMatrix_t m = nullptr;
    EXPECT_EQ(cudssMatrixCreateDn(&m, rows, cols, rows, v.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
              CUDSS_STATUS_SUCCESS);
    matrices_.push_back(m);
    return m;
  }
  // The solution comes before the right-hand side, here as in the library's call. The status
  // covers only what is known at the call; a failure in queued work shows up in info().
  cudssStatus_t execute(int phase, cudssMatrix_t A, cudssMatrix_t x, cudssMatrix_t b) {
    return cudssExecute(handle_, phase, config_, data_, A, x, b);
  }
  // The null stream is the default one, where the handle queues its work.
  void wait() { EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }
  // CUDSS_DATA_INFO after the queued work, or the status of its failure.
  cudssStatus_t info(int* value) {
    size_t written = 0;
    return cudssDataGet(handle_, data_, CUDSS_DATA_INFO, value, sizeof(int), &written);
  }

 private:
  cudssHandle_t handle_ = nullptr;
  cudssConfig_t config_ = nullptr;
  cudssData_t data_ = nullptr;
  // Every descriptor handed out by csr() and dense(), destroyed by the destructor, so callers must
  // not destroy them.
  std::vector<cudssMatrix_t> matrices_;
};

// A sequence of phases on one data object and the status of the last one.
struct PhaseOrderCase {
  // Becomes part of the test's name, so it may hold only characters that are valid in an
  // identifier.
  const char* name;
  std::vector<int> phases;
  cudssStatus_t last;
};

class PhaseOrderTest : public ::testing::TestWithParam<PhaseOrderCase> {};

// All phases but the last must succeed, so a refusal can only come from the last one and the order
// it was called in.
TEST_P(PhaseOrderTest, LastPhaseStatus) {
  const PhaseOrderCase& c = GetParam();
  Csr a = hessian_like(5, 4, 6, 1);
  Vec b = random_vector(a.n, 2);
  Vec x(a.n);
  Cudss cudss;
  cudssMatrix_t A = cudss.csr(a), B = cudss.dense(b, a.n, 1), X = cudss.dense(x, a.n, 1);
  // Writing k + 1 < size lets a sequence of one phase skip the loop without an unsigned
  // subtraction.
  for (size_t k = 0; k + 1 < c.phases.size(); ++k) ASSERT_EQ(cudss.execute(c.phases[k], A, X, B), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(cudss.execute(c.phases.back(), A, X, B), c.last);
}

// Three rules are covered: a factorization needs both the reordering and the symbolic phase, which
// the analysis phase combines; a solve needs a factorization made since the latest analysis; and
// an unsupported phase gets its own status even after a valid analysis.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PhaseOrderTest,
    ::testing::Values(
        PhaseOrderCase{"FactorizationWithoutAnalysis", {CUDSS_PHASE_FACTORIZATION}, CUDSS_STATUS_INVALID_VALUE},
        PhaseOrderCase{"FactorizationAfterReorderingOnly",
                       {CUDSS_PHASE_REORDERING, CUDSS_PHASE_FACTORIZATION},
                       CUDSS_STATUS_INVALID_VALUE},
        PhaseOrderCase{"SymbolicWithoutReordering", {CUDSS_PHASE_SYMBOLIC_FACTORIZATION}, CUDSS_STATUS_INVALID_VALUE},
        PhaseOrderCase{"SolveWithoutFactorization", {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_SOLVE},
                       CUDSS_STATUS_INVALID_VALUE},
        PhaseOrderCase{"SolveAfterANewAnalysis",
                       {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_FACTORIZATION, CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_SOLVE},
                       CUDSS_STATUS_INVALID_VALUE},
        PhaseOrderCase{"UnknownPhase", {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_REFACTORIZATION}, CUDSS_STATUS_NOT_SUPPORTED},
        PhaseOrderCase{"FullSequence",
                       {CUDSS_PHASE_REORDERING, CUDSS_PHASE_SYMBOLIC_FACTORIZATION, CUDSS_PHASE_FACTORIZATION,
                        CUDSS_PHASE_SOLVE},
                       CUDSS_STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<PhaseOrderCase>& info) { return std::string(info.param.name); });

TEST(CudssStandInTest, FactorizationRefusesAPatternOtherThanTheAnalyzedOne) {
  Csr analyzed = hessian_like(6, 5, 10, 3);
  Csr other = hessian_like(6, 5, 10, 4);  // same sizes, other couplings
  // Equal sizes and different columns mean that a comparison of n and nnz alone would let the
  // wrong pattern through.
  ASSERT_EQ(analyzed.nnz(), other.nnz());
  ASSERT_NE(analyzed.colind, other.colind);
  Vec b = random_vector(analyzed.n, 5);
  Vec x(analyzed.n);
  Cudss cudss;
  cudssMatrix_t B = cudss.dense(b, analyzed.n, 1), X = cudss.dense(x, analyzed.n, 1);
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_ANALYSIS, cudss.csr(analyzed), X, B), CUDSS_STATUS_SUCCESS);
  // The pattern is device data, read when the queued factorization runs: the
  // next call on the data object reports it.
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_FACTORIZATION, cudss.csr(other), X, B), CUDSS_STATUS_SUCCESS);
  int info = -1;
  // Fetching the info is the next call on the data object, so it returns the failure of the queued
  // factorization as its own status.
  EXPECT_EQ(cudss.info(&info), CUDSS_STATUS_INVALID_VALUE);
}

// The ordering of the reordering phase serves the symbolic phase of another
// pattern of the same size.
TEST(CudssStandInTest, SymbolicPhaseOnAnotherPatternUsesTheKeptOrdering) {
  Csr reordered = hessian_like(12, 9, 40, 6);
  Csr other = hessian_like(12, 9, 60, 7);
  Vec b = random_vector(other.n, 8);
  Vec x(other.n);
  Cudss cudss;
  cudssMatrix_t B = cudss.dense(b, other.n, 1), X = cudss.dense(x, other.n, 1);
  // Only the ordering is computed here, from a matrix that is not used again.
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_REORDERING, cudss.csr(reordered), X, B), CUDSS_STATUS_SUCCESS);
  // One descriptor serves the remaining three phases, so the factorization sees the pattern its
  // symbolic phase saw.
  cudssMatrix_t A = cudss.csr(other);
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_SYMBOLIC_FACTORIZATION, A, X, B), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_FACTORIZATION, A, X, B), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_SOLVE, A, X, B), CUDSS_STATUS_SUCCESS);
  cudss.wait();
  // The ordering affects how much fill the factor has, not which system is solved, so an ordering
  // taken from another pattern must still give an accurate solution.
  EXPECT_LT(relative_residual(other, x, b), 1e-12);
}

TEST(CudssStandInTest, RowsWithUnsortedColumnsAreRead) {
  Csr a = hessian_like(8, 6, 20, 9);
  // Keeps the same matrix with its rows in the original order, for computing the residual.
  const Csr sorted = a;
  for (int i = 0; i < a.n; ++i) {  // reverse every row
    // Columns and values are reversed over the same range, so each value stays with its column:
    // columns 0, 2, 5 become 5, 2, 0. The diagonal, last in a sorted row of the lower triangle,
    // now comes first.
    std::reverse(a.colind.begin() + a.rowptr[i], a.colind.begin() + a.rowptr[i + 1]);
    std::reverse(a.values.begin() + a.rowptr[i], a.values.begin() + a.rowptr[i + 1]);
  }
  Vec b = random_vector(a.n, 10);
  Vec x(a.n);
  Cudss cudss;
  cudssMatrix_t A = cudss.csr(a), B = cudss.dense(b, a.n, 1), X = cudss.dense(x, a.n, 1);
  for (int phase : {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_FACTORIZATION, CUDSS_PHASE_SOLVE}) {
    ASSERT_EQ(cudss.execute(phase, A, X, B), CUDSS_STATUS_SUCCESS);
  }
  // The solve is only queued, so x is not filled in until this returns.
  cudss.wait();
  EXPECT_LT(relative_residual(sorted, x, b), 1e-12);
}

// CSR arrays that do not match n and nnz are refused by the analysis instead of
// being read out of bounds.
struct BadCsrCase {
  const char* name;
  std::vector<int> rowptr;
  std::vector<int> colind;
};

class BadCsrTest : public ::testing::TestWithParam<BadCsrCase> {};

TEST_P(BadCsrTest, AnalysisRefusesIt) {
  const BadCsrCase& c = GetParam();
  // A 3 by 3 matrix whose number of values follows from colind, so a wrong rowptr stays
  // inconsistent with it.
  Csr a{3, c.rowptr, c.colind, Vec(c.colind.size(), 1.0)};
  Vec b(3, 1.0), x(3);
  Cudss cudss;
  // Creating the descriptor succeeds even for a broken structure; the arrays are checked only when
  // a phase reads them.
  cudssMatrix_t A = cudss.csr(a), B = cudss.dense(b, 3, 1), X = cudss.dense(x, 3, 1);
  // Either phase can be the first to read the structure, so both have to check it. A refused
  // analysis leaves nothing that would let the reordering pass.
  for (int phase : {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_REORDERING}) {
    EXPECT_EQ(cudss.execute(phase, A, X, B), CUDSS_STATUS_INVALID_VALUE) << "phase " << phase;
  }
}

// Each case breaks one rule for three rows and three entries. In the decreasing one, row 1 would
// run from 2 to 1; in the last one, column 3 lies outside the valid range of 0 to 2.
INSTANTIATE_TEST_SUITE_P(
    Structures, BadCsrTest,
    ::testing::Values(BadCsrCase{"RowptrNotStartingAtZero", {1, 1, 2, 3}, {0, 1, 2}},
                      BadCsrCase{"RowptrDecreasing", {0, 2, 1, 3}, {0, 0, 1}},
                      BadCsrCase{"RowptrNotEndingAtNnz", {0, 1, 2, 2}, {0, 1, 2}},
                      BadCsrCase{"ColumnNegative", {0, 1, 2, 3}, {0, -1, 2}},
                      BadCsrCase{"ColumnPastTheLastRow", {0, 1, 2, 3}, {0, 1, 3}}),
    [](const ::testing::TestParamInfo<BadCsrCase>& info) { return std::string(info.param.name); });

// Options this stand-in does not provide, and malformed descriptors.
TEST(CudssStandInTest, DescriptorsRefuseWhatTheStandInCannotRead) {
  // The diagonal matrix with 2 in both places, so two stored entries and valid arrays: what is
  // refused below is the description, not the data.
  Csr a = from_dense({2.0, 0.0, 0.0, 2.0}, 2);
  Vec v(4, 1.0);
  const int* rp = a.rowptr.data();
  const int* ci = a.colind.data();
  const double* val = a.values.data();
  cudssMatrix_t m = nullptr;
  // The arguments that vary between the cases; `what` labels a failing one in the output.
  struct CsrCase {
    const char* what;
    int64_t n;
    int64_t cols;
    const void* row_end;
    cudaDataType_t offset_type;
    cudaDataType_t index_type;
    cudssMatrixType_t mtype;
    cudssMatrixViewType_t view;
    cudssIndexBase_t base;
    cudssStatus_t expected;
  };
  // Options that are valid but not provided give NOT_SUPPORTED, while sizes that make no usable
  // matrix give INVALID_VALUE. The row ends at rp + 1 describe the very same rows as rowptr does,
  // and are refused all the same.
  const CsrCase cases[] = {
      {"64-bit offsets", 2, 2, nullptr, CUDA_R_64I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"64-bit indices", 2, 2, nullptr, CUDA_R_32I, CUDA_R_64I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"row ends", 2, 2, rp + 1, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"general matrix", 2, 2, nullptr, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_GENERAL, CUDSS_MVIEW_FULL,
       CUDSS_BASE_ZERO, CUDSS_STATUS_NOT_SUPPORTED},
      {"upper view", 2, 2, nullptr, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_UPPER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"one-based", 2, 2, nullptr, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ONE,
       CUDSS_STATUS_NOT_SUPPORTED},
      {"not square", 2, 3, nullptr, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_INVALID_VALUE},
      {"no rows", 0, 0, nullptr, CUDA_R_32I, CUDA_R_32I, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO,
       CUDSS_STATUS_INVALID_VALUE},
  };
  for (const CsrCase& c : cases) {
    EXPECT_EQ(cudssMatrixCreateCsr(&m, c.n, c.cols, 2, rp, c.row_end, ci, val, c.offset_type, c.index_type,
                                   CUDA_R_64F, c.mtype, c.view, c.base),
              c.expected)
        << c.what;
  }
  // Row-major layout and single precision are options that are not provided. The third call is
  // malformed: a leading dimension of 1 cannot hold columns of two rows.
  EXPECT_EQ(cudssMatrixCreateDn(&m, 2, 2, 2, v.data(), CUDA_R_64F, CUDSS_LAYOUT_ROW_MAJOR),
            CUDSS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cudssMatrixCreateDn(&m, 2, 2, 2, v.data(), CUDA_R_32F, CUDSS_LAYOUT_COL_MAJOR),
            CUDSS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cudssMatrixCreateDn(&m, 2, 2, 1, v.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
            CUDSS_STATUS_INVALID_VALUE);

  cudssConfig_t config = nullptr;
  ASSERT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
  // Three ways to get the setting wrong: an algorithm that exists but is not provided, a number
  // that is no algorithm, and a right value in a type of the wrong size.
  const int amd = CUDSS_REORDERING_ALG_AMD;
  const int bogus = 99;
  const int64_t wide = CUDSS_REORDERING_ALG_DEFAULT;
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &amd, sizeof(amd)), CUDSS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &bogus, sizeof(bogus)), CUDSS_STATUS_INVALID_VALUE);
  // The value itself is the default, so it is the size of 8 bytes that is refused.
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &wide, sizeof(wide)), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cudssConfigDestroy(config), CUDSS_STATUS_SUCCESS);
}

// Not positive definite: the factorization still succeeds as a call, the solve
// gives NaN, and a later factorization of positive-definite values on the same
// analysis gives a true solution again. Small systems take CHOLMOD's
// simplicial path, large ones with much fill its supernodal one.
struct IndefiniteCase {
  const char* name;
  int n;
  int m;
  int couplings;
};

class IndefiniteTest : public ::testing::TestWithParam<IndefiniteCase> {};

TEST_P(IndefiniteTest, SolveGivesNaNUntilAPositiveDefiniteFactorization) {
  const IndefiniteCase& c = GetParam();
  const Csr spd = hessian_like(c.n, c.m, c.couplings, 11);
  Csr a = spd;
  // Rows hold the lower triangle in ascending column order, so the very last entry is the diagonal
  // of the last row.
  const int last = a.rowptr[a.n] - 1;  // the diagonal of the last row
  // Changing only this entry leaves all leading blocks but the full matrix positive definite, so
  // the factorization runs well until its last pivot.
  a.values[last] = -a.values[last];
  Vec b = random_vector(a.n, 12);
  Vec x(a.n, 0.0);
  Cudss cudss;
  cudssMatrix_t A = cudss.csr(a), B = cudss.dense(b, a.n, 1), X = cudss.dense(x, a.n, 1);
  // All three calls succeed, the solve included: the failed factorization shows in the info value
  // and in x, not in a status.
  for (int phase : {CUDSS_PHASE_ANALYSIS, CUDSS_PHASE_FACTORIZATION, CUDSS_PHASE_SOLVE}) {
    ASSERT_EQ(cudss.execute(phase, A, X, B), CUDSS_STATUS_SUCCESS);
  }
  int info = 0;
  // Fetching the info comes after the queued work, so x can be read below without a separate wait.
  ASSERT_EQ(cudss.info(&info), CUDSS_STATUS_SUCCESS);
  EXPECT_GT(info, 0) << "the failing pivot, 1-based";
  // Every entry must be NaN, so that no part of x can pass for a solution.
  for (double v : x) ASSERT_TRUE(std::isnan(v));

  // Restores the value in place. The descriptor still points at this array and the pattern is
  // unchanged, so the factorization can be repeated without a new analysis.
  a.values[last] = spd.values[last];
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_FACTORIZATION, A, X, B), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudss.execute(CUDSS_PHASE_SOLVE, A, X, B), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(cudss.info(&info), CUDSS_STATUS_SUCCESS);
  // The info describes the latest factorization, so the earlier failure must not linger.
  EXPECT_EQ(info, 0);
  EXPECT_LT(relative_residual(spd, x, b), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Paths, IndefiniteTest,
                         ::testing::Values(IndefiniteCase{"Simplicial", 4, 3, 4},
                                           IndefiniteCase{"Supernodal", 600, 400, 10000}),
                         [](const ::testing::TestParamInfo<IndefiniteCase>& info) {
                           return std::string(info.param.name);
                         });

// cuDSS runs its phases, and frees its data, on the handle's stream: with that
// stream destroyed, each is reported on the strict device and fails otherwise.
TEST(CudssStandInDeathTest, PhasesAndTeardownOnADestroyedStreamAreReportedOrFail) {
  // The death statement runs in a newly started test program, not in a fork of one that may
  // already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Csr a = hessian_like(5, 4, 6, 1);
  // Builds a complete setup, destroys the stream under it and returns the status of one call:
  // destroying the data if `teardown` is set, otherwise the analysis.
  const auto on_destroyed_stream = [&](bool teardown) {
    cudssHandle_t handle = nullptr;
    cudssConfig_t config = nullptr;
    cudssData_t data = nullptr;
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudssCreate(&handle), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssDataCreate(handle, &data), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // From here on the handle uses this stream instead of the default one.
    EXPECT_EQ(cudssSetStream(handle, stream), CUDSS_STATUS_SUCCESS);
    cudssMatrix_t A = nullptr;
    EXPECT_EQ(cudssMatrixCreateCsr(&A, a.n, a.n, a.nnz(), a.rowptr.data(), nullptr, a.colind.data(), a.values.data(),
                                   CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER,
                                   CUDSS_BASE_ZERO),
              CUDSS_STATUS_SUCCESS);
    // Everything else is still valid at this point, so the destroyed stream is the only reason for
    // the next call to fail.
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    if (teardown) return cudssDataDestroy(handle, data);
    return cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, A, nullptr, nullptr);
  };
  for (const bool teardown : {false, true}) {
    // Where misuse is reported, the process prints the message and exits with 1, so the call needs
    // a death test; otherwise it returns and its status can be compared directly.
    if (cpu_device::testing::reports_misuse()) {
      EXPECT_EXIT(on_destroyed_stream(teardown), ::testing::ExitedWithCode(1),
                  "cpu device: cudss.*: stream .* was destroyed");
    } else {
      EXPECT_EQ(on_destroyed_stream(teardown), CUDSS_STATUS_EXECUTION_FAILED);
    }
  }
}

}  // namespace
