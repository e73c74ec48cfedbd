// SPLR kernels against host references of the same mathematics: plan sums,
// objective and gradient; the gauge shift; the sparsified Hessian as a dense
// lower triangle (full build and refresh); the line-search evaluation; the
// low-rank products and the corrected direction; the error paths.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "line_search_kernel.cuh"
#include "low_rank_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"

namespace {

using Vec = std::vector<double>;
using IntVec = std::vector<int>;

// Advances the caller's generator, so a seed and the order of the draws together determine the
// data. Adding or moving a draw in a test changes the vectors drawn after it.
Vec random_vector(size_t n, std::mt19937& rng, double lo, double hi) {
  std::uniform_real_distribution<double> dist(lo, hi);
  Vec v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// A dual point x = (alpha, beta) (beta_{m-1} not zero unless asked), a cost
// matrix and positive marginals ab = (a, b).
struct Problem {
  int n, m;
  double reg;
  Vec x, M, ab;
  // Number of free duals: beta_{m-1} is fixed by the gauge and has no gradient entry and no
  // Hessian row. For n = 12, m = 9 this gives N = 20.
  int N() const { return n + m - 1; }
  // Plan entries outside the last column, which are the ones that can become off-diagonal Hessian
  // entries. With m = 1 there are none; n = 12, m = 9 gives 96.
  int candidates() const { return n * (m - 1); }
};

Problem random_problem(int n, int m, double reg, unsigned seed) {
  std::mt19937 rng(seed);
  // Braced initialisation evaluates its elements from left to right, so x, M and ab come from the
  // one generator in a fixed order and a seed reproduces the whole problem.
  Problem p{n, m, reg, random_vector(n + m, rng, -0.3, 0.3), random_vector(static_cast<size_t>(n) * m, rng, 0.0, 1.0),
            random_vector(n + m, rng, 0.1, 1.0)};
  return p;
}

// Takes the point apart from the problem, so the same costs can be evaluated at a moved or trial
// point. The grouping of the exponent matters: stored candidates are compared within 1e-15, and
// adding the three terms in another order could already round differently.
double plan_entry(const Problem& p, const Vec& x, int i, int j) {
  return std::exp(((x[i] + x[p.n + j]) - p.M[static_cast<size_t>(i) * p.m + j]) / p.reg);
}

// Objective, gradient and candidates at x, accumulated in long double.
struct Evaluation {
  Vec rowsums, colsums, grad, Tvalues;
  IntVec Tflatind;
  double objfn, gnorm;
  double objfn_scale;  // size of the terms of objfn, for tolerances
};

// Evaluates at the argument x and does not read p.x. Each plan entry is rounded to double first,
// as a device value would be; the long double accumulators then keep the reference sums well below
// the tolerances of the comparisons.
Evaluation reference(const Problem& p, const Vec& x) {
  const int n = p.n, m = p.m, N = p.N();
  std::vector<long double> rows(n, 0.0L), cols(m, 0.0L);
  Evaluation e;
  e.Tvalues.resize(p.candidates());
  e.Tflatind.resize(p.candidates());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double t = plan_entry(p, x, i, j);
      rows[i] += t;
      cols[j] += t;
      if (j < m - 1) {
        // Candidates lie row by row without the last column. For n = 12, m = 9, the pair i = 3, j
        // = 2 sits at position 3 * 8 + 2 = 26, and its flat index is (12 + 2) * 20 + 3 = 283, that
        // is row 14, column 3 of the Hessian's lower triangle.
        e.Tvalues[i * (m - 1) + j] = t;
        // Flat indices exist only while N * N fits in 32 bits (store_T).
        e.Tflatind[i * (m - 1) + j] = N <= 46340 ? (n + j) * N + i : -1;
      }
    }
  }
  long double mass = 0.0L, dot = 0.0L, dot_scale = 0.0L, g2 = 0.0L;
  for (int i = 0; i < n; ++i) mass += rows[i];
  for (int k = 0; k < n + m; ++k) {
    dot += static_cast<long double>(x[k]) * p.ab[k];
    dot_scale += std::fabs(static_cast<long double>(x[k]) * p.ab[k]);
  }
  e.rowsums.assign(rows.begin(), rows.end());
  e.colsums.assign(cols.begin(), cols.end());
  for (int k = 0; k < N; ++k) {
    // The gradient is the row or column sum minus its marginal. The loop ends at N, so the last
    // column's sum is reported in colsums but yields no gradient entry.
    const long double g = (k < n ? rows[k] : cols[k - n]) - p.ab[k];
    e.grad.push_back(static_cast<double>(g));
    g2 += g * g;
  }
  // The linear term runs over all n + m duals, beta_{m-1} included, although the gradient leaves
  // that one out.
  e.objfn = static_cast<double>(p.reg * mass - dot);
  // The objective is a difference and may be far smaller than its two parts, so a tolerance
  // relative to the objective itself would demand more than rounding allows. This sum of
  // magnitudes is the scale used instead.
  e.objfn_scale = static_cast<double>(p.reg * mass + dot_scale);
  e.gnorm = static_cast<double>(std::sqrt(g2));
  return e;
}

// The tolerance is relative above 1 and absolute below: at rel = 1e-13, an expected 200 allows
// 2e-11 and an expected 0.01 allows 1e-13. A failed ASSERT leaves just this helper, so the calling
// test carries on with its next check.
void expect_close(const Vec& actual, const Vec& expected, double rel, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t k = 0; k < actual.size(); ++k) {
    ASSERT_NEAR(actual[k], expected[k], rel * std::max(1.0, std::fabs(expected[k]))) << what << "[" << k << "]";
  }
}

// Device buffers of one problem, sized as the solver sizes them.
struct DeviceProblem {
  // T_work is one block: n row sums, m column sums, then the candidates. Tflatind gets at least N
  // entries even when there are fewer candidates, as with m = 1, so its size must not be taken for
  // the number of candidates.
  explicit DeviceProblem(const Problem& p)
      : x(p.x),
        M(p.M),
        ab(p.ab),
        grad(p.N()),
        T_work(static_cast<size_t>(p.n + p.m) + p.candidates()),
        Tflatind(std::max(p.candidates(), p.N())),
        partials(1024) {}
  DeviceBuffer<double> x, M, ab, grad, T_work;
  DeviceBuffer<int> Tflatind;
  MappedPartials partials;
};

// Device results in the same layout as Evaluation, copied to the host. Later launches overwrite
// the device buffers but leave such a copy intact, which lets a test compare before and after.
struct Evaluated {
  Vec rowsums, colsums, grad, Tvalues;
  IntVec Tflatind;
  double objfn, gnorm;
};

// Cuts T_work at n and n + m. For n = 5, m = 4 the row sums are entries 0 to 4, the column sums 5
// to 8 and the 15 candidates 9 to 23. The two scalars are already on the host and are just passed
// through.
Evaluated read_back(const Problem& p, const DeviceProblem& d, double objfn, double gnorm) {
  const Vec T = d.T_work.to_host();
  const IntVec flat = d.Tflatind.to_host();
  Evaluated r;
  r.rowsums.assign(T.begin(), T.begin() + p.n);
  r.colsums.assign(T.begin() + p.n, T.begin() + p.n + p.m);
  r.Tvalues.assign(T.begin() + p.n + p.m, T.end());
  r.Tflatind.assign(flat.begin(), flat.begin() + p.candidates());
  r.grad = d.grad.to_host();
  r.objfn = objfn;
  r.gnorm = gnorm;
  return r;
}

// Besides its return value this leaves the sums, and with store_T the candidates, in d.T_work and
// d.Tflatind. A full Hessian build reads them from there, so an evaluation with store_T has to
// come first.
Evaluated evaluate(const Problem& p, DeviceProblem& d, bool store_T) {
  double objfn = 0.0, gnorm = 0.0;
  launch_T_objfn_grad(d.x.get(), d.M.get(), d.ab.get(), p.reg, p.n, p.m, store_T, true, d.grad.get(), objfn, gnorm,
                      d.T_work.get(), d.Tflatind.get(), d.partials.get(), cudaStreamPerThread);
  return read_back(p, d, objfn, gnorm);
}

// Without store_T the candidate part of the buffers is not written by the launch, so comparing it
// would test stale or uninitialised memory. Candidates are single exponentials and get 1e-15; the
// sums gather many roundings and get 1e-13.
void expect_matches(const Evaluated& r, const Evaluation& e, bool with_candidates, const std::string& what) {
  expect_close(r.rowsums, e.rowsums, 1e-13, what + " Trowsums");
  expect_close(r.colsums, e.colsums, 1e-13, what + " Tcolsums");
  expect_close(r.grad, e.grad, 1e-13, what + " grad");
  EXPECT_NEAR(r.objfn, e.objfn, 1e-13 * e.objfn_scale) << what;
  EXPECT_NEAR(r.gnorm, e.gnorm, 1e-13 * std::max(1.0, e.gnorm)) << what;
  if (with_candidates) {
    expect_close(r.Tvalues, e.Tvalues, 1e-15, what + " Tvalues");
    EXPECT_EQ(r.Tflatind, e.Tflatind) << what;
  }
}

struct Shape {
  int n, m;
};

// Single entries, one column (no candidates), a partial last warp of columns,
// rows that wrap the grid of the plan kernel (40000 rows need 5000 rows of
// blocks; 32 blocks per multiprocessor in rows of 2 give at most 16 rows of
// blocks per multiprocessor, which wraps on up to 311 cores) and, with 70002
// duals, the grid of the reduction.
const Shape kShapes[] = {{1, 1}, {6, 1}, {1, 40}, {37, 33}, {200, 700}, {40000, 33}, {70000, 2}};

class ObjectiveGradientTest : public ::testing::TestWithParam<Shape> {};

// Among the shapes, {70000, 2} is the one evaluated without candidates, as its N = 70001 exceeds
// 46340. {40000, 33} has N = 40032 and still stores them: 46340 squared is 2147395600, just under
// 2^31, while 46341 squared is above it.
TEST_P(ObjectiveGradientTest, SumsObjectiveGradientAndCandidatesMatchTheReference) {
  const Shape s = GetParam();
  const Problem p = random_problem(s.n, s.m, 0.05, 1);
  ASSERT_NE(p.x[p.n + p.m - 1], 0.0);  // the objective keeps the term of beta_{m-1}
  DeviceProblem d(p);
  // Flat Hessian indices are 32-bit: candidates only while N * N < 2^31.
  const bool store_T = p.N() <= 46340;
  expect_matches(evaluate(p, d, store_T), reference(p, p.x), store_T, "x");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ObjectiveGradientTest, ::testing::ValuesIn(kShapes));

TEST(ObjectiveGradientTest, WithoutGnormOrCandidatesThoseOutputsAreLeftAlone) {
  const Problem p = random_problem(30, 20, 0.1, 2);
  DeviceProblem d(p);
  const Vec T_before = d.T_work.to_host();
  const IntVec flat_before = d.Tflatind.to_host();
  // Marks the first 512 partials. The check below looks at entries 256 to 511, which must still
  // hold the mark when no gradient norm is requested; the first 256 may be overwritten.
  std::fill(d.partials.get(), d.partials.get() + 512, -7.0);
  // A norm cannot be negative, so -3 surviving the call proves that the output was not assigned.
  double objfn = 0.0, gnorm = -3.0;
  launch_T_objfn_grad(d.x.get(), d.M.get(), d.ab.get(), p.reg, p.n, p.m, false, false, d.grad.get(), objfn, gnorm,
                      d.T_work.get(), d.Tflatind.get(), d.partials.get(), cudaStreamPerThread);
  EXPECT_EQ(gnorm, -3.0);
  for (int b = 256; b < 512; ++b) ASSERT_EQ(d.partials.get()[b], -7.0) << b;
  const Vec T_after = d.T_work.to_host();
  // Bit for bit: memory never written holds NaNs on the strict device.
  const size_t candidates = T_after.size() - static_cast<size_t>(p.n + p.m);
  EXPECT_EQ(std::memcmp(T_after.data() + p.n + p.m, T_before.data() + p.n + p.m, candidates * sizeof(double)), 0);
  EXPECT_EQ(d.Tflatind.to_host(), flat_before);
  // The outputs that were not switched off must still be right, so skipping the norm and the
  // candidates may not disturb the sums behind the objective and gradient.
  const Evaluation e = reference(p, p.x);
  EXPECT_NEAR(objfn, e.objfn, 1e-13 * e.objfn_scale);
  expect_close(d.grad.to_host(), e.grad, 1e-13, "grad");
}

TEST(ObjectiveGradientTest, RowWhosePlanUnderflowsHasZeroSumAndGradientMinusA) {
  Problem p = random_problem(9, 50, 0.01, 3);
  // With reg = 0.01 a cost of 1e6 puts the exponent near -1e8, far below the roughly -745 at which
  // a double exponential becomes 0. All of row 4 is then exactly zero, so the sum and the gradient
  // 0 - a can be compared without a tolerance.
  for (int j = 0; j < p.m; ++j) p.M[4 * p.m + j] = 1e6;
  DeviceProblem d(p);
  const Evaluated r = evaluate(p, d, true);
  EXPECT_EQ(r.rowsums[4], 0.0);
  EXPECT_EQ(r.grad[4], -p.ab[4]);
  expect_matches(r, reference(p, p.x), true, "underflowing row");
}

// shift_gamma: alpha_i + beta_j unchanged for every pair, beta_{m-1} = 0.
class ShiftGammaTest : public ::testing::TestWithParam<Shape> {};

// The last beta, gamma, is added to every alpha and subtracted from every beta. With gamma = 0.5,
// alpha = 1 becomes 1.5 and beta = 0.25 becomes -0.25, and their sum stays 1.25. One rounded
// operation per entry is why the entries are compared exactly.
TEST_P(ShiftGammaTest, KeepsEveryAlphaPlusBetaAndZeroesTheLastBeta) {
  const Shape s = GetParam();
  std::mt19937 rng(4);
  const Vec x = random_vector(s.n + s.m, rng, -2.0, 2.0);
  DeviceBuffer<double> dx(x);
  shift_gamma(dx.get(), s.n, s.m, cudaStreamPerThread);
  // Waits for the stream that the shift was given, so the read-back sees the finished result.
  cudaStreamSynchronize(cudaStreamPerThread);
  const Vec shifted = dx.to_host();
  const double gamma = x[s.n + s.m - 1];
  EXPECT_EQ(shifted[s.n + s.m - 1], 0.0);
  for (int i = 0; i < s.n; ++i) ASSERT_EQ(shifted[i], x[i] + gamma) << i;
  for (int j = 0; j < s.m - 1; ++j) ASSERT_EQ(shifted[s.n + j], x[s.n + j] - gamma) << j;
  // Sampled pairs: the plan is unchanged up to rounding of the two additions.
  for (int i = 0; i < s.n; i += 1 + s.n / 50) {
    // The strides keep the pair check near 50 by 50 samples. For 40000 by 30001 they are 801 and
    // 601, instead of visiting 1.2 billion pairs.
    for (int j = 0; j < s.m; j += 1 + s.m / 50) {
      ASSERT_NEAR(shifted[i] + shifted[s.n + j], x[i] + x[s.n + j], 1e-15 * 8) << i << ", " << j;
    }
  }
}

// The last wraps the 65536 threads of the shift kernel's grid.
INSTANTIATE_TEST_SUITE_P(Shapes, ShiftGammaTest,
                         ::testing::Values(Shape{1, 1}, Shape{4, 1}, Shape{1, 5}, Shape{3, 7}, Shape{40000, 30001}));

// --- Sparsified Hessian -----------------------------------------------------

// The CSR matrix and its flat indices, read back.
struct Csr {
  Vec val;
  IntVec flat, colind, rowptr;
};

struct SparseBuffers {
  // Room for the kept couplings plus N diagonal entries. The count must be the clamped one from
  // kept_couplings, because dense_lower compares the last row pointer with the size of val, and a
  // buffer sized by an unclamped K would fail that check.
  SparseBuffers(const Problem& p, int kept)
      : val(kept + p.N()),
        selected(kept + p.N()),
        flat(kept + p.N()),
        colind(kept + p.N()),
        rowptr(p.N() + 1),
        workspace(sparsification_workspace_bytes(p.n, p.m, kept)) {}
  DeviceBuffer<double> val, selected;
  DeviceBuffer<int> flat, colind, rowptr;
  // The same instance has to serve a full build and its later refresh, since the refresh keeps the
  // pattern already held in flat, colind and rowptr.
  nimbrel::DeviceWorkspace workspace;
  Csr to_host() const { return {val.to_host(), flat.to_host(), colind.to_host(), rowptr.to_host()}; }
};

// The lower clamp is applied first, so a problem without candidates ends at 0 and not at 1. With
// 96 candidates, K = -4 gives 1, K = 17 gives 17 and K = 101 gives 96.
int kept_couplings(const Problem& p, int K) { return std::min(p.candidates(), std::max(K, 1)); }

// Takes the sums, and for a full build the candidates, from what the last evaluation left in d.
// With reuse_pattern the structure in h is kept and the values are recomputed. The launch is
// followed by a wait on the stream, so the copy returned is complete.
Csr sphess(const Problem& p, DeviceProblem& d, SparseBuffers& h, int K, double shift, bool reuse_pattern) {
  launch_sphess(d.x.get(), d.M.get(), d.T_work.get(), d.Tflatind.get(), p.reg, shift, p.n, p.m, K, h.val.get(),
                h.flat.get(), h.colind.get(), h.rowptr.get(), h.selected.get(), h.workspace, reuse_pattern,
                cudaStreamPerThread);
  cudaStreamSynchronize(cudaStreamPerThread);
  return h.to_host();
}

using Dense = std::vector<Vec>;

// Lower triangle of the CSR matrix, after checking its structure: rows of
// strictly ascending columns on or below the diagonal, alpha rows holding only
// their diagonal, flat indices row * N + column in ascending order.
Dense dense_lower(const Csr& c, int n, int N) {
  Dense A(N, Vec(N, 0.0));
  // These checks are EXPECT because ASSERT needs a function returning void. The code therefore
  // goes on after a failure, and the write into A further down has its own range check.
  EXPECT_EQ(c.rowptr.size(), static_cast<size_t>(N) + 1);
  EXPECT_EQ(c.rowptr[0], 0);
  EXPECT_EQ(c.rowptr[N], static_cast<int>(c.val.size()));
  for (int r = 0; r < N; ++r) {
    // The test includes r = n, since rowptr[n] = n closes the last alpha row. Row pointers equal
    // to r up to there mean exactly one entry per alpha row; that it carries the right diagonal
    // value shows in the comparison of the dense matrices.
    if (r <= n) {
      EXPECT_EQ(c.rowptr[r], r);
    }
    for (int e = c.rowptr[r]; e < c.rowptr[r + 1]; ++e) {
      const int col = c.colind[e];
      EXPECT_TRUE(col >= 0 && col <= r) << "row " << r << " column " << col;
      // Strictly ascending columns also rule out a coupling stored twice, which the dense matrix
      // would hide because the second write replaces the first.
      if (e > c.rowptr[r]) {
        EXPECT_LT(c.colind[e - 1], col) << "row " << r;
      }
      EXPECT_EQ(c.flat[e], r * N + col) << "entry " << e;
      if (col >= 0 && col <= r) A[r][col] = c.val[e];
    }
  }
  return A;
}

// H' of the reference: diagonal sums plus shift, and the given couplings.
Dense reference_hessian(const Problem& p, const Evaluation& e, double shift, const std::vector<int>& selected) {
  const int n = p.n, N = p.N();
  Dense A(N, Vec(N, 0.0));
  for (int k = 0; k < N; ++k) A[k][k] = (k < n ? e.rowsums[k] : e.colsums[k - n]) + shift;
  for (int c : selected) {
    // Undoes the candidate position i * (m - 1) + j: with m = 9, position 26 gives i = 3, j = 2.
    // For m = 1 the list is empty, so the division by m - 1 = 0 is not reached.
    const int i = c / (p.m - 1), j = c % (p.m - 1);
    A[n + j][i] = e.Tvalues[c];
  }
  return A;
}

// Candidate positions in descending order of value (ties by position).
std::vector<int> by_value(const Evaluation& e) {
  std::vector<int> order(e.Tvalues.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return e.Tvalues[x] > e.Tvalues[y]; });
  return order;
}

// Compares the full square, zeros included, so a coupling present in A but absent from B shows up
// unless its value is within rel of zero.
void expect_dense_near(const Dense& A, const Dense& B, double rel, const std::string& what) {
  ASSERT_EQ(A.size(), B.size());
  for (size_t r = 0; r < A.size(); ++r) {
    for (size_t c = 0; c < A.size(); ++c) {
      ASSERT_NEAR(A[r][c], B[r][c], rel * std::max(1.0, std::fabs(B[r][c]))) << what << " (" << r << ", " << c << ")";
    }
  }
}

struct SparsifyCase {
  Shape shape;
  int K;  // requested; -1000 stands for "all candidates plus 5"
};

class SparsifyTest : public ::testing::TestWithParam<SparsifyCase> {};

TEST_P(SparsifyTest, CsrMatrixIsTheDiagonalPlusTheLargestCandidates) {
  const SparsifyCase c = GetParam();
  const Problem p = random_problem(c.shape.n, c.shape.m, 0.05, 5);
  const int K = c.K == -1000 ? p.candidates() + 5 : c.K;
  // The buffers are sized by the clamped count while the launcher receives the raw K, so its own
  // clamping is under test as well.
  const int kept = kept_couplings(p, K);
  const double shift = 1e-3;
  DeviceProblem d(p);
  // Run for its effect on d; the returned copy is not needed. The build that follows reads the
  // sums and candidates from the device buffers.
  evaluate(p, d, true);
  SparseBuffers h(p, kept);
  const Csr csr = sphess(p, d, h, K, shift, false);

  const Evaluation e = reference(p, p.x);
  // Random costs make equal values at the boundary unlikely, so the first kept positions in
  // descending order identify the expected couplings. The test with ties needs a different check.
  std::vector<int> selected = by_value(e);
  selected.resize(kept);
  ASSERT_EQ(csr.val.size(), static_cast<size_t>(kept + p.N()));
  expect_dense_near(dense_lower(csr, p.n, p.N()), reference_hessian(p, e, shift, selected), 1e-13, "H'");
}

// K <= 0 keeps one coupling, K >= n (m - 1) keeps all; m = 1 has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparsifyTest,
    ::testing::Values(SparsifyCase{{1, 1}, 5}, SparsifyCase{{7, 1}, 3}, SparsifyCase{{1, 9}, 3},
                      SparsifyCase{{12, 9}, -4}, SparsifyCase{{12, 9}, 0}, SparsifyCase{{12, 9}, 1},
                      SparsifyCase{{12, 9}, 17}, SparsifyCase{{12, 9}, 95}, SparsifyCase{{12, 9}, 96},
                      SparsifyCase{{12, 9}, -1000}, SparsifyCase{{60, 45}, 500}, SparsifyCase{{300, 200}, 600}));

TEST(SparsifyTest, TiesAtTheBoundaryKeepTheMultisetOfValues) {
  // Plan entries on three levels; K cuts through the middle level.
  Problem p = random_problem(20, 16, 1.0, 6);
  std::fill(p.x.begin(), p.x.end(), 0.0);
  for (size_t k = 0; k < p.M.size(); ++k) p.M[k] = static_cast<double>((k * 7) % 3);
  const int K = 150;
  DeviceProblem d(p);
  evaluate(p, d, true);
  SparseBuffers h(p, K);
  const Csr csr = sphess(p, d, h, K, 0.0, false);

  const Evaluation e = reference(p, p.x);
  std::vector<int> order = by_value(e);
  Vec expected_values;
  for (int r = 0; r < K; ++r) expected_values.push_back(e.Tvalues[order[r]]);
  ASSERT_GT(e.Tvalues[order[K - 1]], e.Tvalues[order.back()]);
  ASSERT_EQ(e.Tvalues[order[K - 1]], e.Tvalues[order[K]]);  // a tie at the boundary

  // Each kept coupling is a distinct candidate with its own value.
  Vec kept_values;
  std::vector<int> selected;
  const int N = p.N();
  for (int r = p.n; r < N; ++r) {
    for (int x = csr.rowptr[r]; x < csr.rowptr[r + 1]; ++x) {
      const int col = csr.colind[x];
      if (col == r) continue;
      selected.push_back(col * (p.m - 1) + (r - p.n));
      kept_values.push_back(csr.val[x]);
    }
  }
  std::sort(expected_values.begin(), expected_values.end());
  std::sort(kept_values.begin(), kept_values.end());
  // Equal up to the last bits of exp (the host kernels' is not std::exp): a
  // wrong choice at the boundary would keep a value of another level, e times
  // larger or smaller.
  ASSERT_EQ(kept_values.size(), expected_values.size());
  for (size_t k = 0; k < kept_values.size(); ++k) EXPECT_NEAR(kept_values[k], expected_values[k], 1e-15) << k;
  expect_dense_near(dense_lower(csr, p.n, N), reference_hessian(p, e, 0.0, selected), 1e-13, "H'");
}

TEST(SparsifyTest, RefreshAtTheSamePointEqualsTheFullBuild) {
  const Problem p = random_problem(40, 30, 0.05, 7);
  const int K = 100;
  DeviceProblem d(p);
  evaluate(p, d, true);
  SparseBuffers h(p, K);
  const Csr full = sphess(p, d, h, K, 0.5, false);
  // Clears the values but not the pattern, so the refresh must write all K + N of them. Otherwise
  // the values of the full build would still be there and the test would pass without any
  // recomputation.
  cudaMemset(h.val.get(), 0, (K + p.N()) * sizeof(double));
  // There is no evaluation in between, so this also relies on the full build leaving the row and
  // column sums in d.T_work intact.
  const Csr refreshed = sphess(p, d, h, K, 0.5, true);
  EXPECT_EQ(refreshed.flat, full.flat);
  EXPECT_EQ(refreshed.colind, full.colind);
  EXPECT_EQ(refreshed.rowptr, full.rowptr);
  expect_close(refreshed.val, full.val, 1e-15, "val");
}

TEST(SparsifyTest, RefreshAtANewPointRecomputesTheValuesOfTheKeptPattern) {
  const Problem p = random_problem(25, 18, 0.05, 8);
  const int K = 60;
  const double shift = 0.25;
  DeviceProblem d(p);
  evaluate(p, d, true);
  SparseBuffers h(p, K);
  const Csr full = sphess(p, d, h, K, shift, false);

  // Move the point; the sums come from an evaluation without candidates.
  Problem moved = p;
  std::mt19937 rng(9);
  for (double& v : moved.x) v += std::uniform_real_distribution<double>(-0.1, 0.1)(rng);
  // d.x still holds the old point, which is why the launchers are called directly below: the
  // helpers evaluate and sphess would pass d.x.
  DeviceBuffer<double> x2(moved.x);
  double objfn = 0.0, gnorm = 0.0;
  // With store_T false, T_work receives the new sums while its candidate part still belongs to the
  // old point. A refresh that copied couplings from there would fail the comparison; they have to
  // be computed again from x2 and M.
  launch_T_objfn_grad(x2.get(), d.M.get(), d.ab.get(), p.reg, p.n, p.m, false, true, d.grad.get(), objfn, gnorm,
                      d.T_work.get(), d.Tflatind.get(), d.partials.get(), cudaStreamPerThread);
  launch_sphess(x2.get(), d.M.get(), d.T_work.get(), d.Tflatind.get(), p.reg, shift, p.n, p.m, K, h.val.get(),
                h.flat.get(), h.colind.get(), h.rowptr.get(), h.selected.get(), h.workspace, true, cudaStreamPerThread);
  cudaStreamSynchronize(cudaStreamPerThread);
  const Csr refreshed = h.to_host();
  EXPECT_EQ(refreshed.flat, full.flat);
  EXPECT_EQ(refreshed.colind, full.colind);
  EXPECT_EQ(refreshed.rowptr, full.rowptr);

  const Evaluation e = reference(moved, moved.x);
  std::vector<int> pattern;
  for (int f : full.flat) {
    // Decodes the flat index. Here n = 25, m = 18 and N = 42, so 1137 is row 27, column 3, and the
    // candidate position is 3 * 17 + 2 = 53. Entries with r == col are the diagonal and are
    // skipped.
    const int r = f / p.N(), col = f % p.N();
    if (r != col) pattern.push_back(col * (p.m - 1) + (r - p.n));
  }
  ASSERT_EQ(pattern.size(), static_cast<size_t>(K));
  expect_dense_near(dense_lower(refreshed, p.n, p.N()), reference_hessian(moved, e, shift, pattern), 1e-13, "H'");
}

// --- Line search --------------------------------------------------------------

struct Trial {
  Vec x_trial;
  Evaluated at;
  double dirderiv;
};

// direc has N entries, x_trial n + m. The launch overwrites the gradient and sums in d, and the
// candidates if store_T is set, so results of an earlier evaluation must be copied to the host
// before this call. The norm is passed to read_back as 0 because the launch does not return one.
Trial line_search(const Problem& p, DeviceProblem& d, const Vec& direc, double step, bool store_T,
                  DeviceBuffer<double>& x_trial) {
  DeviceBuffer<double> ddirec(direc);
  double objfn = 0.0, dirderiv = 0.0;
  launch_line_search_computation(d.x.get(), ddirec.get(), step, d.M.get(), d.ab.get(), p.reg, p.n, p.m,
                                 x_trial.get(), d.grad.get(), objfn, dirderiv, d.T_work.get(), d.Tflatind.get(),
                                 d.partials.get(), store_T, cudaStreamPerThread);
  Trial t{x_trial.to_host(), read_back(p, d, objfn, 0.0), dirderiv};
  return t;
}

// Accumulates in long double so that the reference contributes little error of its own. The length
// is that of x, and y must be at least as long.
double dot(const Vec& x, const Vec& y) {
  long double s = 0.0L;
  for (size_t k = 0; k < x.size(); ++k) s += static_cast<long double>(x[k]) * y[k];
  return static_cast<double>(s);
}

class LineSearchTest : public ::testing::TestWithParam<Shape> {};

TEST_P(LineSearchTest, StepZeroIsTheObjectiveGradientEvaluation) {
  const Shape s = GetParam();
  Problem p = random_problem(s.n, s.m, 0.05, 10);
  // Index N is beta_{m-1}. The trial point gets 0 there, so a start with a nonzero value would not
  // be reproduced by step 0.
  p.x[p.N()] = 0.0;
  const bool store_T = p.N() <= 46340;
  std::mt19937 rng(11);
  const Vec direc = random_vector(p.N(), rng, -1.0, 1.0);
  DeviceProblem d(p);
  const Evaluated at_x = evaluate(p, d, store_T);
  DeviceBuffer<double> x_trial(p.n + p.m);
  const Trial t = line_search(p, d, direc, 0.0, store_T, x_trial);

  EXPECT_EQ(t.x_trial, p.x);
  expect_close(t.at.rowsums, at_x.rowsums, 1e-14, "Trowsums");
  expect_close(t.at.colsums, at_x.colsums, 1e-14, "Tcolsums");
  expect_close(t.at.grad, at_x.grad, 1e-14, "grad");
  EXPECT_NEAR(t.at.objfn, at_x.objfn, 1e-14 * reference(p, p.x).objfn_scale);
  // By the Cauchy-Schwarz inequality the derivative is at most the product of the two norms, so
  // the tolerance scales with that product; the result itself may nearly cancel.
  EXPECT_NEAR(t.dirderiv, dot(at_x.grad, direc), 1e-12 * std::sqrt(dot(direc, direc)) * std::max(1.0, at_x.gnorm));
  if (store_T) {
    EXPECT_EQ(t.at.Tvalues, at_x.Tvalues);
    EXPECT_EQ(t.at.Tflatind, at_x.Tflatind);
  }
}

TEST_P(LineSearchTest, TrialPointIsInTheGaugeAndEvaluatedThere) {
  const Shape s = GetParam();
  const Problem p = random_problem(s.n, s.m, 0.05, 12);
  // The start must be outside the gauge, or a trial point that wrongly copied beta_{m-1} would go
  // unnoticed.
  ASSERT_NE(p.x[p.N()], 0.0);
  const bool store_T = p.N() <= 46340;
  std::mt19937 rng(13);
  const Vec direc = random_vector(p.N(), rng, -1.0, 1.0);
  const double step = 0.375;
  DeviceProblem d(p);
  // Prefilled with 9, so an entry left unwritten, above all the last one, cannot pass for the
  // expected 0.
  DeviceBuffer<double> x_trial(std::vector<double>(p.n + p.m, 9.0));
  const Trial t = line_search(p, d, direc, step, store_T, x_trial);

  Vec expected_x(p.n + p.m, 0.0);
  // A fused multiply-add rounds once, and the comparison below is exact, so a separate
  // multiplication and addition could differ in the last bit. The last beta is set to 0 without
  // being shifted into the other duals, so this is not the gauge shift tested earlier.
  for (int k = 0; k < p.N(); ++k) expected_x[k] = std::fma(step, direc[k], p.x[k]);
  EXPECT_EQ(t.x_trial, expected_x);
  const Evaluation e = reference(p, expected_x);
  Evaluated at = t.at;
  at.gnorm = e.gnorm;  // not computed by the line search
  expect_matches(at, e, store_T, "x + step d");
  EXPECT_NEAR(t.dirderiv, dot(e.grad, direc), 1e-12 * std::sqrt(dot(direc, direc)) * std::max(1.0, e.gnorm));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LineSearchTest,
                         ::testing::Values(Shape{1, 1}, Shape{5, 1}, Shape{37, 33}, Shape{40000, 33},
                                           Shape{70000, 3}));

TEST(LineSearchTest, WithoutStoreTTheCandidatesKeepTheirContents) {
  const Problem p = random_problem(20, 12, 0.1, 14);
  DeviceProblem d(p);
  const Evaluated before = evaluate(p, d, true);
  std::mt19937 rng(15);
  DeviceBuffer<double> x_trial(p.n + p.m);
  const Trial t = line_search(p, d, random_vector(p.N(), rng, -1.0, 1.0), 0.5, false, x_trial);
  EXPECT_EQ(t.at.Tvalues, before.Tvalues);
  EXPECT_EQ(t.at.Tflatind, before.Tflatind);
  // The row sums must have changed, which shows that the launch did evaluate a new point and that
  // the unchanged candidates are not the result of a call that did nothing.
  EXPECT_NE(t.at.rowsums, before.rowsums);
}

// --- Low-rank correction -----------------------------------------------------

class LowRankTest : public ::testing::TestWithParam<int> {};

// The points carry N + 1 duals but the differences just N, so the last dual is left out of s. The
// differences are single subtractions and are compared exactly; the two products are sums of N
// terms, each at most 4 in size, and get a tolerance growing with N.
TEST_P(LowRankTest, DifferencePairAndCurvatureProducts) {
  const int N = GetParam();
  std::mt19937 rng(16);
  const Vec g_new = random_vector(N, rng, -1, 1), g_old = random_vector(N, rng, -1, 1);
  const Vec x_new = random_vector(N + 1, rng, -1, 1), x_old = random_vector(N + 1, rng, -1, 1);
  DeviceBuffer<double> dg_new(g_new), dg_old(g_old), dx_new(x_new), dx_old(x_old), y(N), s(N);
  MappedPartials partials(768);
  double ys = 0.0, yy = 0.0;
  launch_low_rank(dg_new.get(), dg_old.get(), dx_new.get(), dx_old.get(), y.get(), s.get(), ys, yy, N,
                  partials.get(), cudaStreamPerThread);
  Vec y_ref(N), s_ref(N);
  for (int k = 0; k < N; ++k) {
    y_ref[k] = g_new[k] - g_old[k];
    s_ref[k] = x_new[k] - x_old[k];
  }
  EXPECT_EQ(y.to_host(), y_ref);
  EXPECT_EQ(s.to_host(), s_ref);
  EXPECT_NEAR(ys, dot(y_ref, s_ref), 1e-13 * N);
  EXPECT_NEAR(yy, dot(y_ref, y_ref), 1e-13 * N);
}

// One element, block and grid boundaries, and a length that wraps the grid.
INSTANTIATE_TEST_SUITE_P(Lengths, LowRankTest, ::testing::Values(1, 255, 257, 65536, 65536 * 3 + 5));

// Dense symmetric positive-definite matrix and its inverse (Gauss-Jordan).
Dense spd_matrix(int N, std::mt19937& rng) {
  Dense B(N, Vec(N));
  for (Vec& row : B) row = random_vector(N, rng, -1, 1);
  Dense A(N, Vec(N, 0.0));
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      // Forms B times its transpose, which has no negative eigenvalue. Adding 0.5 to the diagonal
      // lifts all eigenvalues to at least 0.5 up to rounding, which keeps the matrix well away
      // from singular for the inversion.
      for (int k = 0; k < N; ++k) A[r][c] += B[r][k] * B[c][k];
    }
    A[r][r] += 0.5;
  }
  return A;
}

// Takes the matrix by value because the elimination destroys it. No rows are exchanged: for a
// symmetric positive-definite matrix the pivots stay positive, but for a general matrix a zero
// pivot would cause a division by zero.
Dense inverse(Dense A) {
  const int N = static_cast<int>(A.size());
  Dense I(N, Vec(N, 0.0));
  for (int k = 0; k < N; ++k) I[k][k] = 1.0;
  for (int c = 0; c < N; ++c) {
    // Copied before the loop, because the loop overwrites A[c][c] with 1 and the remaining columns
    // would then be divided by the wrong value. The factor f below is copied for the same reason.
    const double pivot = A[c][c];
    for (int k = 0; k < N; ++k) A[c][k] /= pivot, I[c][k] /= pivot;
    for (int r = 0; r < N; ++r) {
      if (r == c) continue;
      const double f = A[r][c];
      for (int k = 0; k < N; ++k) A[r][k] -= f * A[c][k], I[r][k] -= f * I[c][k];
    }
  }
  return I;
}

Vec times(const Dense& A, const Vec& v) {
  Vec out(v.size(), 0.0);
  for (size_t r = 0; r < v.size(); ++r) out[r] = dot(A[r], v);
  return out;
}

struct DirectionCase {
  int N;
  bool s_orthogonal_to_grad;
};

class SearchDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(SearchDirectionTest, CorrectedDirectionIsTheInverseBfgsUpdateOverReg) {
  const DirectionCase c = GetParam();
  const int N = c.N;
  const double reg = 0.2;
  // The seed depends on N alone, so both cases with N = 17 start from the same matrix and vectors
  // and differ just in the projection of s.
  std::mt19937 rng(17 + N);
  const Dense H = spd_matrix(N, rng);
  const Dense Hinv = inverse(H);
  const Vec grad = random_vector(N, rng, -1, 1), y = random_vector(N, rng, -1, 1);
  Vec s = random_vector(N, rng, -1, 1);
  if (c.s_orthogonal_to_grad) {
    // Removes the component of s along grad. The curvature product is computed after this step
    // because the projection changes it.
    const double f = dot(s, grad) / dot(grad, grad);
    for (int k = 0; k < N; ++k) s[k] -= f * grad[k];
  }
  double ys = dot(y, s);
  // The update needs y . s > 0 to stay positive definite. Negating s flips the sign of the product
  // and leaves s orthogonal to grad where that was arranged.
  if (ys < 0) {
    for (double& v : s) v = -v;
    ys = -ys;
  }
  // The launcher expects both linear systems solved beforehand. Its first buffer enters as u, the
  // uncorrected direction, and is overwritten with the corrected one.
  const Vec u = times(Hinv, grad), w = times(Hinv, y);

  DeviceBuffer<double> direc(u), Hinv_y(w), dgrad(grad), dy(y), ds(s);
  MappedPartials partials(768);
  launch_low_rank_search_direc(direc.get(), Hinv_y.get(), dgrad.get(), dy.get(), ds.get(), ys, reg, N,
                               partials.get(), cudaStreamPerThread);
  cudaStreamSynchronize(cudaStreamPerThread);

  // (1/reg) B^-1 grad with B^-1 = (I - rho s y^T)(reg H^-1)(I - rho y s^T) + rho s s^T.
  const double rho = 1.0 / ys;
  Dense scaled_inverse_right(N, Vec(N, 0.0)), Binv(N, Vec(N, 0.0));
  for (int r = 0; r < N; ++r) {
    for (int a = 0; a < N; ++a) {
      // First factor: reg * H^-1 times (I - rho y s^T), with (a == k) as the entry of the
      // identity. The next loops multiply by the left factor and add rho s s^T; the cubic loops
      // confine this reference to small N.
      for (int k = 0; k < N; ++k) scaled_inverse_right[r][k] += reg * Hinv[r][a] * ((a == k) - rho * y[a] * s[k]);
    }
  }
  for (int r = 0; r < N; ++r) {
    for (int a = 0; a < N; ++a) {
      for (int k = 0; k < N; ++k) Binv[r][k] += ((r == a) - rho * s[r] * y[a]) * scaled_inverse_right[a][k];
    }
    for (int k = 0; k < N; ++k) Binv[r][k] += rho * s[r] * s[k];
  }
  Vec expected = times(Binv, grad);
  // Cancels the reg in front of H^-1, so without the correction the result would be u itself,
  // while the rho s s^T part ends up divided by reg.
  for (double& v : expected) v /= reg;
  expect_close(direc.to_host(), expected, 1e-10, "direc");

  if (c.s_orthogonal_to_grad) {  // c2 = 0: direc = u - ((y . u) / ys) s
    Vec simple(N);
    // If s . grad = 0, the right factor leaves grad unchanged and the added s s^T term vanishes.
    // What remains is the left factor applied to u, and reg drops out entirely.
    for (int k = 0; k < N; ++k) simple[k] = u[k] - dot(y, u) / ys * s[k];
    expect_close(direc.to_host(), simple, 1e-12, "direc with s . grad = 0");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchDirectionTest,
                         ::testing::Values(DirectionCase{1, false}, DirectionCase{6, false}, DirectionCase{17, false},
                                           DirectionCase{17, true}, DirectionCase{300, false}));

// --- Failing runtime calls -----------------------------------------------------

struct FailingCall {
  const char* call;
  // Calls of this name let through before one fails, so 0 hits the first. For cudaMemcpy, 4 is the
  // last of the 5 input copies and 12 the last of the 8 output copies. For the selection, 0 and 1
  // are size queries and 2 is the work of the first run.
  int skip;
  cudaError_t error;
  const char* source = "src/sinkhorn_splr_kernel";  // a release reports its owner's line
  const char* tail = "";                            // a launch names its kernel
};

class SplrKernelsDeathTest : public ::testing::TestWithParam<FailingCall> {};

// The whole pipeline from host arrays; every tested call of the launchers and
// of the host function reports its own line and ends the process.
TEST_P(SplrKernelsDeathTest, FailingTestedCallEndsTheProcessWithItsLine) {
  // In this style the death test starts the test binary afresh instead of continuing in a bare
  // fork, which is unreliable once a process has threads. The set-up before EXPECT_EXIT therefore
  // runs in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailingCall f = GetParam();
  const Problem p = random_problem(5, 4, 0.5, 18);
  const int K = 4, N = p.N();
  Vec alpha(p.x.begin(), p.x.begin() + p.n), beta(p.x.begin() + p.n, p.x.end());
  Vec a(p.ab.begin(), p.ab.begin() + p.n), b(p.ab.begin() + p.n, p.ab.end());
  // The outputs need their full sizes although the process is meant to end: a failure in the last
  // copy or in a release comes after results have been written here.
  Vec rows(p.n), cols(p.m), grad(N), Tvalues(p.candidates()), val(K + N);
  IntVec Tflatind(p.candidates()), rowptr(N + 1), colind(K + N);
  double objfn = 0.0, gnorm = 0.0;
  // Used as a regular expression, hence the escaped parentheses in the tails. The anchors at both
  // ends require the error output to be this one message, so a second report during exit would
  // fail the test.
  const std::string expected =
      std::string("^CUDA Error at ") + f.source + ":[0-9]+: " + cudaGetErrorString(f.error) + f.tail + "\n$";
  // The failure is armed inside the statement, so it applies in the child process and cannot leak
  // into the parent or into later tests.
  EXPECT_EXIT(
      {
        cpu_device::testing::fail_call(f.call, f.error, f.skip);
        T_computation_sparsify_host(2, alpha.data(), beta.data(), p.M.data(), a.data(), b.data(), p.reg, 0.1, p.n,
                                    p.m, K, rows.data(), cols.data(), &objfn, grad.data(), &gnorm, Tvalues.data(),
                                    Tflatind.data(), val.data(), rowptr.data(), colind.data());
      },
      ::testing::ExitedWithCode(1), expected)
      << f.call << " skip " << f.skip;
}

// With nrun = 2: 12 allocations, the mapped buffer and the library workspace,
// sized by a size query of the selection, the sort and the scan; 5 input
// copies; per run a fill of the sums, two launches and the synchronization,
// the selection (size query, work), a third launch, the sort (size query,
// work) and a synchronization; then the count fill, a launch, the row-pointer
// fill and the scan (size query, work); 8 output copies; 13 frees and the
// mapped buffer's. Running out of memory throws instead
// (out_of_memory_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    TestedCalls, SplrKernelsDeathTest,
    ::testing::Values(FailingCall{"cudaMalloc", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMalloc", 12, cudaErrorInvalidValue},
                      FailingCall{"cudaHostAlloc", 0, cudaErrorInvalidValue},
                      FailingCall{"cub::DeviceTopK::MaxPairs", 0, cudaErrorInvalidValue},
                      FailingCall{"cub::DeviceRadixSort::SortPairs", 0, cudaErrorInvalidValue},
                      FailingCall{"cub::DeviceScan::InclusiveSum", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMemcpy", 0, cudaErrorInvalidValue},
                      FailingCall{"cudaMemcpy", 4, cudaErrorInvalidValue},
                      FailingCall{"cudaMemsetAsync", 1, cudaErrorInvalidValue},
                      FailingCall{"cub::DeviceTopK::MaxPairs", 2, cudaErrorLaunchFailure},
                      FailingCall{"cub::DeviceRadixSort::SortPairs", 2, cudaErrorLaunchFailure},
                      FailingCall{"cudaDeviceSynchronize", 1, cudaErrorLaunchFailure},
                      FailingCall{"cudaLaunchKernel", 2, cudaErrorLaunchFailure, "src/sinkhorn_splr_kernel",
                                  " \\(launching write_diagonal_kernel\\)"},
                      FailingCall{"cudaMemsetAsync", 2, cudaErrorInvalidValue},
                      FailingCall{"cudaMemsetAsync", 3, cudaErrorInvalidValue},
                      FailingCall{"cub::DeviceScan::InclusiveSum", 2, cudaErrorLaunchFailure},
                      FailingCall{"cudaMemcpy", 12, cudaErrorIllegalAddress},
                      FailingCall{"cudaFree", 0, cudaErrorInvalidValue, "src/device_resources"},
                      FailingCall{"cudaFree", 12, cudaErrorInvalidValue, "src/device_resources"},
                      FailingCall{"cudaFreeHost", 0, cudaErrorInvalidValue, "src/device_resources"}));

}  // namespace
