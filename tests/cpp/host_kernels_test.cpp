// Every kernel with a host implementation, run on the same random inputs once
// on the fiber emulator and once natively: the outputs agree up to summation
// order and the last bits of exp, log and expm1, non-finite entries where they
// are and of the same kind. Shapes cover a single row or column and sizes that
// are no multiple of the host kernels' vectors, row blocks, column tiles or
// ranges; rows of which some vector lanes have no term (16 x 7 with +inf
// costs: columns 0 and 6 are +inf throughout), whose lanes the alpha update
// merges for a vector of rows at once; and rows and slabs longer than the
// chunk of terms the dual updates sum at a time (1030 and 4500 columns; the
// batched beta update's two slabs of 67 x 258, of up to 35 rows of a
// 256-column tile), whose chunks they merge.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "dual_hessian.cuh"
#include "launch_config.cuh"
#include "line_search_kernel.cuh"
#include "low_rank_kernel.cuh"
#include "moments.cuh"
#include "plan_pass.cuh"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

namespace {

using Vec = std::vector<double>;
using IntVec = std::vector<int>;
// Serves with both signs: as the cost of a forbidden entry in random_inputs, and negated as the
// maximum of a slab that has no terms in the optimal_beta_finish_kernel case.
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the cost matrix holds besides finite values.
enum class Entries { finite, infinite, nan };

// One parameter of the suite. reg has a default, so Shape{5, 3, Entries::finite} runs at 0.05 and
// just the shapes that stress the exponentials name a fourth value. A new field needs a default
// too, or a place in every initializer below.
struct Shape {
  int n, m;
  Entries entries;
  double reg = 0.05;
};

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  const char* kinds[] = {"Finite", "WithInf", "WithNaN"};
  const double reg = info.param.reg;
  return std::to_string(info.param.n) + "x" + std::to_string(info.param.m) + kinds[static_cast<int>(info.param.entries)] +
         (reg < 0.001 ? "TinyReg" : reg < 0.05 ? "SmallReg" : "");
}

// Takes the generator by reference and advances it by `count` draws, so the order of the calls is
// part of the input: swapping two calls changes the values of both vectors.
Vec uniform(size_t count, std::mt19937& rng, double lo, double hi) {
  std::uniform_real_distribution<double> dist(lo, hi);
  Vec v(count);
  for (double& x : v) x = dist(rng);
  return v;
}

// A cost matrix on [0, 1] and duals that keep the plan's entries near 1 at
// reg 0.05 (at reg 0.002 they span most of the doubles, e^-500 to e^500; at
// reg 0.0005 the exponents reach +-2000, past where exp underflows and
// overflows);
// with Entries::infinite the first row, the last column and a few
// scattered entries are +inf (their plan entries are 0, and a dual update over
// only +inf costs gives NaN); with Entries::nan one entry is NaN.
struct Inputs {
  int n = 0, m = 0;
  double reg = 0.05;
  Vec M, alpha, beta, log_a, log_b;
};

// The same shape and seed give the same inputs, which lets the two runs be compared at all. The
// special entries are written after all the draws, so shapes that differ just in `entries` share
// their finite costs, duals and marginals.
Inputs random_inputs(const Shape& s, unsigned seed) {
  std::mt19937 rng(seed);
  Inputs in;
  in.n = s.n;
  in.m = s.m;
  in.reg = s.reg;
  in.M = uniform(static_cast<size_t>(s.n) * s.m, rng, 0.0, 1.0);
  in.alpha = uniform(s.n, rng, 0.0, 0.5);
  in.beta = uniform(s.m, rng, 0.0, 0.5);
  in.log_a = uniform(s.n, rng, -8.0, -1.0);
  in.log_b = uniform(s.m, rng, -8.0, -1.0);
  if (s.entries == Entries::infinite) {
    for (int j = 0; j < s.m; ++j) in.M[j] = kInf;
    for (int i = 0; i < s.n; ++i) in.M[static_cast<size_t>(i) * s.m + s.m - 1] = kInf;
    // The step runs over the flat index, not within a row. At m = 7 it hits column 0 of each row;
    // at m = 1030, which is 7 * 147 + 1, the hits move one column to the left from each row to the
    // next, so neighbouring rows miss different vector lanes.
    for (size_t k = 0; k < in.M.size(); k += 7) in.M[k] = kInf;
  } else if (s.entries == Entries::nan) {
    // One entry in the middle: for 33 x 65 it is row 16, column 32, flat index 16 * 65 + 32 =
    // 1072. Row and column sums away from it have to stay finite in both runs.
    in.M[static_cast<size_t>(s.n / 2) * s.m + s.m / 2] = std::nan("");
  }
  return in;
}

// The outputs of one run, each as doubles.
using Outputs = std::vector<Vec>;

// Brings integer outputs into the same comparison as the sums. Every int is exact as a double, and
// at a relative tolerance of 1e-12 even the largest int is allowed an error of about 0.002, so an
// index that is off by one still fails.
template <typename T>
Vec as_doubles(const std::vector<T>& v) {
  return Vec(v.begin(), v.end());
}

// Sum of the first `blocks` partials, as the launchers read them.
double partials_sum(const Vec& partials, unsigned int blocks) {
  // Adds in block order and stops at `blocks`. The vector may be longer, as a whole region of a
  // PartialsRun is, and what lies beyond the blocks launched is not an output.
  double sum = 0.0;
  for (unsigned int b = 0; b < blocks; ++b) sum += partials[b];
  return sum;
}

// Normal numbers agree to `rel` of their magnitude, however small: a plan
// entry of 1e-200 is compared as closely as one of 1. The host kernels give 0
// for exponentials below exp(-708) (3.3e-308, near the smallest normal
// number), so those agree to that.
void expect_same(const Outputs& emulated, const Outputs& host, double rel) {
  // The floor of the tolerance. For e = 1 the bound is rel itself, for e = 1e-200 and rel = 1e-12
  // it is 1e-212, and for e = 0, where the relative bound vanishes, it is this value of about
  // 3.3e-308.
  const double kFlushed = std::exp(-708.0);
  // A fatal assertion in a helper returns from the helper alone, so the calling test has to ask
  // HasFatalFailure() afterwards. The two size checks come first because the loops index `host` by
  // the sizes of `emulated`.
  ASSERT_EQ(emulated.size(), host.size());
  for (size_t o = 0; o < emulated.size(); ++o) {
    ASSERT_EQ(emulated[o].size(), host[o].size()) << "output " << o;
    for (size_t k = 0; k < emulated[o].size(); ++k) {
      const double e = emulated[o][k];
      const double h = host[o][k];
      // NaN needs a branch of its own because it compares unequal to itself: two outputs that are
      // rightly NaN would fail any numeric check.
      if (std::isnan(e) || std::isnan(h)) {
        EXPECT_TRUE(std::isnan(e) && std::isnan(h)) << "output " << o << "[" << k << "]: emulated " << e << ", host " << h;
      } else if (std::isinf(e) || std::isinf(h)) {
        // Equality checks the sign as well. Infinities must not reach the branch below: with e
        // infinite the tolerance rel * |e| would be infinite too, and a finite h would pass.
        EXPECT_EQ(e, h) << "output " << o << "[" << k << "]";
      } else {
        EXPECT_NEAR(h, e, std::max(rel * std::fabs(e), kFlushed)) << "output " << o << "[" << k << "]";
      }
    }
  }
}

// One kernel's launch on fresh device copies of the inputs, returning its
// outputs after the device has finished.
struct KernelCase {
  // The bare kernel name, without parameters. It labels failures and is what
  // EveryRegisteredHostKernelHasACase looks up, so it has to name the kernel that `run` launches.
  // Two cases may share a name, as the single and the batched forms do.
  const char* kernel;
  // Called twice with the same inputs, once for each implementation, so it must build its buffers
  // and seed its generators inside the call; state kept between calls would make the runs differ.
  std::function<Outputs(const Inputs&)> run;
};

// Has to come between a launch and the first read of its results, above all for mapped partials,
// which the host reads directly without a copy that could wait. Its assertions leave just this
// function: the case goes on to build its outputs, and the test stops after the comparison.
void finish() {
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
}

// The plan pass adds into sums that start out nonzero here, and with store_T
// writes the candidates.
KernelCase plan_pass_case(const char* name, void (*kernel)(const double*, const double*, const double*, double, int,
                                                           int, bool, double*, double*, double*, int*)) {
  // Runs the pass twice, without and with the candidates, and returns three outputs for each. The
  // generator is seeded inside the loop so that both passes start from the same sums.
  return {name, [kernel](const Inputs& in) -> Outputs {
            Outputs outputs;
            for (const bool store_T : {false, true}) {
              std::mt19937 rng(11);
              // The last column has no candidates, hence n * (m - 1): 10 for 5 x 3. With m = 1 the
              // product is 0, and the buffers get one entry instead of none.
              const size_t candidates = std::max(static_cast<size_t>(in.n) * (in.m - 1), static_cast<size_t>(1));
              DeviceBuffer<double> M(in.M), alpha(in.alpha), beta(in.beta);
              DeviceBuffer<double> sums(uniform(in.n + in.m, rng, 0.0, 1.0));
              // The -1 marks entries the kernel has not written. Both buffers are passed and read
              // back also when store_T is false, so a candidate that just one of the
              // implementations writes shows up as a difference.
              DeviceBuffer<double> values(Vec(candidates, -1.0));
              DeviceBuffer<int> flat(IntVec(candidates, -1));
              // One buffer of n + m entries holds both sums: the kernel gets its start and the
              // position n entries in, and a single read back compares them together.
              nimbrel::launch_kernel(kernel, plan_grid(in.n, in.m), dim3(kPlanBlockX, kPlanBlockY), 0, nullptr,
                                     alpha.get(), beta.get(), M.get(), in.reg, in.n, in.m, store_T, sums.get(),
                                     sums.get() + in.n, values.get(), flat.get());
              finish();
              outputs.push_back(sums.to_host());
              outputs.push_back(values.to_host());
              outputs.push_back(as_doubles(flat.to_host()));
            }
            return outputs;
          }};
}

// A kept pattern: the diagonal and every third candidate, in flat-index order.
IntVec kept_pattern(int n, int m) {
  // The pattern is that of an N x N matrix, with flat index row * N + column. For 5 x 3, N is 7:
  // the diagonal gives 0, 8, 16 up to 48, and column j = 0 of the candidates gives row 5, columns
  // 0 to 4, that is 35 to 39.
  const int N = n + m - 1;
  std::set<int> flat;
  for (int k = 0; k < N; ++k) flat.insert(k * (N + 1));
  for (int i = 0; i < n; ++i) {
    // Row n + j lies below column i, since i < n, so a candidate never coincides with a diagonal
    // entry and the pattern's size is exactly N plus the candidates taken. With m = 1 the inner
    // loop does not run and the diagonal is left alone.
    for (int j = 0; j < m - 1; j += 3) flat.insert((n + j) * N + i);
  }
  // A std::set iterates in ascending order, which turns the order of insertion, diagonal first,
  // into the order by flat index.
  return IntVec(flat.begin(), flat.end());
}

// x = (alpha, beta), ab = (a, b) and a direction, for the vector kernels.
struct VectorInputs {
  // N is one less than n + m, but the vectors are all n + m long. Kernels over N entries get the
  // same vectors and a count of N, so they must leave the last entry of beta out.
  int n = 0, m = 0, N = 0;
  Vec x, ab, direc, other, sums;
};

VectorInputs vector_inputs(const Inputs& in) {
  // The seed depends on the shape alone, 67 * 7919 + 258 = 530831 for 67 x 258, so every case that
  // calls this for one shape, in either run, works on the same vectors.
  std::mt19937 rng(static_cast<unsigned>(in.n * 7919 + in.m));
  VectorInputs v;
  v.n = in.n;
  v.m = in.m;
  v.N = in.n + in.m - 1;
  v.x = in.alpha;
  // beta follows alpha directly, so beta's entry j is x[n + j]; the launches below rely on this
  // when they pass x.get() + in.n.
  v.x.insert(v.x.end(), in.beta.begin(), in.beta.end());
  v.ab = uniform(in.n + in.m, rng, 0.01, 1.0);
  v.direc = uniform(in.n + in.m, rng, -1.0, 1.0);
  v.other = uniform(in.n + in.m, rng, -1.0, 1.0);
  v.sums = uniform(in.n + in.m, rng, 0.0, 2.0);
  return v;
}

// A kernel over n + m - 1 or n + m entries that leaves `regions` partial sums
// per block.
struct PartialsRun {
  // Three regions are allocated whatever a kernel uses; search_direc_dot_kernel is the case that
  // needs them all. A kernel writes one value per block from the start of its region, so `blocks`
  // must not exceed kPartialsPerRegion, or one sum would run into the next region.
  MappedPartials partials{3 * kPartialsPerRegion};
  unsigned int blocks;
  explicit PartialsRun(long long count) : blocks(vector_blocks(count)) {}
  // The address to hand to a kernel. The host side of the same memory is read by sum(), which
  // takes partials.get() and not this pointer.
  double* region(int r) const { return device_pointer_of_mapped(partials.get()) + r * kPartialsPerRegion; }
  // Valid after finish() only. It copies the region and adds its first `blocks` values; single
  // partials are not compared, so the two implementations may round each block's share differently
  // as long as the totals agree.
  double sum(int r) const {
    return partials_sum(Vec(partials.get() + r * kPartialsPerRegion, partials.get() + (r + 1) * kPartialsPerRegion),
                        blocks);
  }
};

// The dual updates and the plan: one n x m pass over M each.
std::vector<KernelCase> bcd_cases() {
  std::vector<KernelCase> cases;
  // The BCD form, which also leaves the row-marginal errors of the plan at
  // alpha_prev, and the SPLR form, in place.
  cases.push_back({"optimal_alpha_kernel", [](const Inputs& in) -> Outputs {
                     // `previous` and `in_place` start from the same alpha: the first form reads
                     // it and writes to a separate buffer, the second overwrites it. Both results
                     // are returned, so each form is compared between the two implementations.
                     DeviceBuffer<double> M(in.M), beta(in.beta), log_a(in.log_a), previous(in.alpha), alpha(in.n),
                         in_place(in.alpha);
                     // One block for each row up to the limit on the grid; with more rows than
                     // that, a block has to take several. The partials are sized by the same
                     // count, one error for each block.
                     const unsigned int blocks = std::min(static_cast<unsigned int>(in.n), max_grid_stride_blocks());
                     MappedPartials partials(blocks);
                     // Default strides and a null `active` make this a launch for a single
                     // problem; the batched cases further down pass both.
                     nimbrel::launch_kernel(optimal_alpha_kernel, dim3(blocks), dim3(kBlockThreads), 0, nullptr,
                                            M.get(), beta.get(), log_a.get(), previous.get(), alpha.get(),
                                            device_pointer_of_mapped(partials.get()), in.reg, in.n, in.m,
                                            BatchStrides{}, nullptr);
                     compute_optimal_alpha(M.get(), beta.get(), log_a.get(), in_place.get(), in.reg, in.n, in.m,
                                           nullptr);
                     finish();
                     const Vec errors(partials.get(), partials.get() + blocks);
                     return {alpha.to_host(), {partials_sum(errors, blocks)}, in_place.to_host()};
                   }});
  // Three slabs of rows, some of them empty for the shortest shapes.
  cases.push_back({"optimal_beta_kernel", [](const Inputs& in) -> Outputs {
                     const unsigned int slabs = 3;
                     // Two halves of slabs * m entries each, the maxima first and then the sums,
                     // in the layout that optimal_beta_finish_kernel takes as input. The -1 makes
                     // an entry that one implementation skips visible.
                     DeviceBuffer<double> M(in.M), alpha(in.alpha), terms(Vec(2 * slabs * in.m, -1.0));
                     // The division rounds up so that the last columns get a block: m = 258 gives
                     // (258 + 31) / 32 = 9 blocks of 32 columns, the last with just 2 columns in
                     // use. The grid's second dimension is the slab.
                     nimbrel::launch_kernel(optimal_beta_kernel, dim3((in.m + 31) / 32, slabs), dim3(32, 8), 0,
                                            nullptr, M.get(), alpha.get(), terms.get(), in.reg, in.n, in.m, BatchStrides{},
                                            nullptr);
                     finish();
                     return {terms.to_host()};
                   }});
  // Slabs' terms of which some are empty (-inf, 0), as a slab without a finite
  // cost leaves them.
  cases.push_back({"optimal_beta_finish_kernel", [](const Inputs& in) -> Outputs {
                     const int slabs = 4;
                     std::mt19937 rng(static_cast<unsigned>(in.m));
                     Vec terms = uniform(slabs * in.m, rng, -30.0, 30.0);
                     const Vec sums = uniform(slabs * in.m, rng, 1.0, 50.0);
                     terms.insert(terms.end(), sums.begin(), sums.end());
                     // k is s * m + j, so which slabs are empty depends on the column: at m = 7
                     // slab 0 is empty in columns 0, 3 and 6, slab 1 in columns 2 and 5. At an m
                     // divisible by 3 the same columns are empty in every slab. Maximum and sum
                     // have to be set together, as they describe one slab's terms.
                     for (size_t k = 0; k < static_cast<size_t>(slabs * in.m); k += 3) {
                       terms[k] = -kInf;
                       terms[slabs * in.m + k] = 0.0;
                     }
                     for (int j = 0; j < in.m; j += 5) {
                       for (int s = 0; s < slabs; ++s) terms[s * in.m + j] = -kInf;  // a column without terms
                     }
                     DeviceBuffer<double> slab_terms(terms), log_b(in.log_b), beta(in.m);
                     nimbrel::launch_kernel(optimal_beta_finish_kernel, dim3(vector_blocks(in.m)),
                                            dim3(kBlockThreads), 0, nullptr, slab_terms.get(), log_b.get(),
                                            beta.get(), in.reg, in.m, slabs, BatchStrides{}, nullptr);
                     finish();
                     return {beta.to_host()};
                   }});
  // The difference as the driver reads it: the blocks' moments merged.
  cases.push_back({"iterate_difference_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     DeviceBuffer<double> x(v.x), previous(v.other);
                     const unsigned int blocks = vector_blocks(in.n + in.m);
                     // Each block leaves kIterateDifferenceValues numbers: the moments of its
                     // alpha entries first and those of its beta entries from the fourth on, which
                     // is why the loop loads p and p + 3. Blocks are stored one after the other.
                     MappedPartials partials(kIterateDifferenceValues * blocks);
                     nimbrel::launch_kernel(iterate_difference_kernel, dim3(blocks), dim3(kBlockThreads), 0, nullptr,
                                            x.get(), x.get() + in.n, previous.get(), previous.get() + in.n, in.n,
                                            in.m, device_pointer_of_mapped(partials.get()), BatchStrides{}, nullptr);
                     finish();
                     Moments alpha_change, beta_change;
                     for (unsigned int b = 0; b < blocks; ++b) {
                       const double* p = partials.get() + kIterateDifferenceValues * b;
                       alpha_change = merged(alpha_change, load_moments(p));
                       beta_change = merged(beta_change, load_moments(p + 3));
                     }
                     // The two counts are compared besides the difference, so an entry that one
                     // implementation drops or takes twice is noticed even if it hardly moves the
                     // difference.
                     return {{alpha_change.count, beta_change.count, iterate_difference(alpha_change, beta_change)}};
                   }});
  cases.push_back({"compute_transport_plan_kernel", [](const Inputs& in) -> Outputs {
                     DeviceBuffer<double> M(in.M), alpha(in.alpha), beta(in.beta), P(in.M.size());
                     compute_transport_plan(M.get(), alpha.get(), beta.get(), P.get(), in.reg, in.n, in.m);
                     finish();
                     return {P.to_host()};
                   }});
  return cases;
}

// Three problems of the inputs' shape in one launch: costs M, M / 2 and M / 4
// (each its own), duals shifted per problem, log_a and log_b shared by all, and
// the middle problem stopped, so that its outputs keep the -1 they start with.
struct BatchedInputs {
  static constexpr int kCount = 3;
  Vec M, duals, previous;
  BatchStrides strides;
  IntVec active{1, 0, 1};

  // Lays the problems one after the other. Problem p has its costs from p * n * m, its alpha from
  // p * (n + m) and its beta n entries later; previous has the same layout as duals.
  explicit BatchedInputs(const Inputs& in) {
    const long long nm = static_cast<long long>(in.n) * in.m;
    for (int p = 0; p < kCount; ++p) {
      // Scaling by a power of two is exact, and infinite and NaN costs stay what they are, so each
      // problem keeps the pattern of special entries of the first.
      for (const double c : in.M) M.push_back(std::ldexp(c, -p));
      for (const Vec* v : {&in.alpha, &in.beta}) {
        for (const double d : *v) {
          duals.push_back(d + 0.1 * p);
          // The shift differs per problem, so that reading a neighbour's duals changes the result:
          // dual minus previous is 0.1 * p + 0.05 * (p + 1), that is 0.05, 0.20 and 0.35 for the
          // three problems.
          previous.push_back(d - 0.05 * (p + 1));
        }
      }
    }
    // A stride of 0 makes each problem read the same log_a and log_b, of which the cases upload
    // one copy. Alpha and beta have one common stride of n + m, so a buffer that receives only
    // alpha or only beta still needs n + m entries per problem.
    strides = BatchStrides{kCount, nm, 0, 0, static_cast<long long>(in.n) + in.m};
  }
  static Vec unset(size_t per_problem) { return Vec(kCount * per_problem, -1.0); }
};

std::vector<KernelCase> bcd_batch_cases() {
  std::vector<KernelCase> cases;
  cases.push_back({"optimal_alpha_kernel", [](const Inputs& in) -> Outputs {
                     const BatchedInputs batch(in);
                     // alpha gets room for n + m entries per problem although n are written,
                     // because it is addressed with the stride of the duals. The gaps and the
                     // stopped problem keep their -1 and are compared with the rest.
                     DeviceBuffer<double> M(batch.M), duals(batch.duals), previous(batch.previous), log_a(in.log_a),
                         alpha(BatchedInputs::unset(in.n + in.m));
                     DeviceBuffer<int> active(batch.active);
                     const unsigned int blocks = std::min(static_cast<unsigned int>(in.n), max_grid_stride_blocks());
                     MappedPartials partials(BatchedInputs::kCount * blocks);
                     // Mapped memory is filled by hand, as no vector initializes it. Without this
                     // the stopped problem's region would hold whatever was there, and the two
                     // runs could differ without either implementation being at fault.
                     std::fill(partials.get(), partials.get() + BatchedInputs::kCount * blocks, -1.0);
                     nimbrel::launch_kernel(optimal_alpha_kernel, dim3(blocks, 1, BatchedInputs::kCount),
                                            dim3(kBlockThreads), 0, nullptr, M.get(), duals.get() + in.n,
                                            log_a.get(), previous.get(), alpha.get(),
                                            device_pointer_of_mapped(partials.get()), in.reg, in.n, in.m,
                                            batch.strides, active.get());
                     finish();
                     // One sum per problem, the stopped one included: if its region is untouched,
                     // its sum is -blocks in both runs.
                     Vec errors;
                     for (int p = 0; p < BatchedInputs::kCount; ++p) {
                       errors.push_back(partials_sum(Vec(partials.get() + p * blocks, partials.get() + (p + 1) * blocks),
                                                     blocks));
                     }
                     return {alpha.to_host(), errors};
                   }});
  // Two slabs over a grid of two layers: the layers loop over the problems.
  cases.push_back({"optimal_beta_kernel", [](const Inputs& in) -> Outputs {
                     // With three problems and two layers, one layer has to take more than one
                     // problem, unlike in the other batched launches, whose grids have a layer for
                     // each. Each problem owns 2 * slabs * m terms.
                     const unsigned int slabs = 2;
                     const BatchedInputs batch(in);
                     DeviceBuffer<double> M(batch.M), duals(batch.duals),
                         terms(BatchedInputs::unset(2 * slabs * in.m));
                     DeviceBuffer<int> active(batch.active);
                     nimbrel::launch_kernel(optimal_beta_kernel, dim3((in.m + 31) / 32, slabs, 2), dim3(32, 8), 0,
                                            nullptr, M.get(), duals.get(), terms.get(), in.reg, in.n, in.m,
                                            batch.strides, active.get());
                     finish();
                     return {terms.to_host()};
                   }});
  cases.push_back({"optimal_beta_finish_kernel", [](const Inputs& in) -> Outputs {
                     const int slabs = 2;
                     const BatchedInputs batch(in);
                     std::mt19937 rng(static_cast<unsigned>(in.m));
                     Vec terms;
                     // The halves alternate per problem: its slabs * m maxima, then its slabs * m
                     // sums, then the next problem. Appending all maxima first would hand problem
                     // 1 the wrong numbers.
                     for (int p = 0; p < BatchedInputs::kCount; ++p) {
                       const Vec maxima = uniform(slabs * in.m, rng, -30.0, 30.0);
                       const Vec sums = uniform(slabs * in.m, rng, 1.0, 50.0);
                       terms.insert(terms.end(), maxima.begin(), maxima.end());
                       terms.insert(terms.end(), sums.begin(), sums.end());
                     }
                     // The kernel gets beta.get() + n, so it writes the last m of each problem's n
                     // + m entries. The whole buffer is returned, which also checks that the alpha
                     // parts in between are left alone.
                     DeviceBuffer<double> slab_terms(terms), log_b(in.log_b),
                         beta(BatchedInputs::unset(in.n + in.m));
                     DeviceBuffer<int> active(batch.active);
                     nimbrel::launch_kernel(optimal_beta_finish_kernel,
                                            dim3(vector_blocks(in.m), 1, BatchedInputs::kCount), dim3(kBlockThreads),
                                            0, nullptr, slab_terms.get(), log_b.get(), beta.get() + in.n, in.reg,
                                            in.m, slabs, batch.strides, active.get());
                     finish();
                     return {beta.to_host()};
                   }});
  cases.push_back({"iterate_difference_kernel", [](const Inputs& in) -> Outputs {
                     const BatchedInputs batch(in);
                     DeviceBuffer<double> duals(batch.duals), previous(batch.previous);
                     DeviceBuffer<int> active(batch.active);
                     const unsigned int blocks = vector_blocks(in.n + in.m);
                     // A region is one problem's share of the partials: kIterateDifferenceValues
                     // for each of its blocks. Problem p starts at p * region, and its block b
                     // kIterateDifferenceValues * b later.
                     const size_t region = kIterateDifferenceValues * blocks;
                     MappedPartials partials(BatchedInputs::kCount * region);
                     std::fill(partials.get(), partials.get() + BatchedInputs::kCount * region, -1.0);
                     nimbrel::launch_kernel(iterate_difference_kernel, dim3(blocks, 1, BatchedInputs::kCount),
                                            dim3(kBlockThreads), 0, nullptr, duals.get(), duals.get() + in.n,
                                            previous.get(), previous.get() + in.n, in.n, in.m,
                                            device_pointer_of_mapped(partials.get()), batch.strides, active.get());
                     finish();
                     Vec differences;
                     // The step of 2 visits problems 0 and 2, the active ones. The middle region
                     // holds the fill of -1, which is no valid set of moments, and is therefore
                     // compared raw below. This loop has to change together with `active`.
                     for (int p = 0; p < BatchedInputs::kCount; p += 2) {
                       Moments alpha_change, beta_change;
                       for (unsigned int b = 0; b < blocks; ++b) {
                         const double* q = partials.get() + p * region + kIterateDifferenceValues * b;
                         alpha_change = merged(alpha_change, load_moments(q));
                         beta_change = merged(beta_change, load_moments(q + 3));
                       }
                       differences.push_back(iterate_difference(alpha_change, beta_change));
                     }
                     // The stopped problem's region, untouched.
                     differences.insert(differences.end(), partials.get() + region, partials.get() + 2 * region);
                     return {differences};
                   }});
  // Every problem's plan, stopped or not: the plan is written once all stopped.
  cases.push_back({"compute_transport_plan_kernel", [](const Inputs& in) -> Outputs {
                     const BatchedInputs batch(in);
                     DeviceBuffer<double> M(batch.M), duals(batch.duals), P(BatchedInputs::kCount * in.M.size());
                     // The grid is fixed at 2 x 3 blocks of 16 x 16 threads per problem, 32 x 48
                     // threads in all, whatever the shape. Larger plans such as 67 x 258 make
                     // threads take several entries, and smaller ones leave threads without any.
                     // No `active` is passed.
                     nimbrel::launch_kernel(compute_transport_plan_kernel, dim3(2, 3, BatchedInputs::kCount),
                                            dim3(16, 16), 0, nullptr, M.get(), duals.get(), duals.get() + in.n,
                                            P.get(), in.reg, in.n, in.m, batch.strides);
                     finish();
                     return {P.to_host()};
                   }});
  return cases;
}

std::vector<KernelCase> splr_cases() {
  std::vector<KernelCase> cases;
  // Both kernels have the signature that plan_pass_case takes, so they share its buffers and its
  // two passes with and without the candidates.
  cases.push_back(plan_pass_case("T_fused_kernel", T_fused_kernel));
  cases.push_back(plan_pass_case("line_search_fused_kernel2", line_search_fused_kernel2));
  cases.push_back({"recompute_nonzero_values_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     const IntVec pattern = kept_pattern(in.n, in.m);
                     // The number of kept entries off the diagonal, since the pattern holds all N
                     // diagonal entries: for 5 x 3 it is 12 - 7 = 5.
                     const int K = static_cast<int>(pattern.size()) - v.N;
                     DeviceBuffer<int> flat(pattern);
                     DeviceBuffer<double> sums(v.sums), x(v.x), M(in.M), val(pattern.size());
                     const unsigned int blocks = std::min(blocks_covering(pattern.size()), max_grid_stride_blocks());
                     nimbrel::launch_kernel(recompute_nonzero_values_kernel, dim3(blocks), dim3(kBlockThreads), 0,
                                            nullptr, flat.get(), sums.get(), sums.get() + in.n, x.get(),
                                            x.get() + in.n, M.get(), in.reg, 0.25, in.n, in.m, K, val.get());
                     finish();
                     return {val.to_host()};
                   }});
  cases.push_back({"obj_grad_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     Outputs outputs;
                     // Both settings of gnorm run on fresh buffers. The second region is read only
                     // when gnorm is set, so without it the case returns the gradient and one sum,
                     // and with it a second sum.
                     for (const bool gnorm : {false, true}) {
                       DeviceBuffer<double> ab(v.ab), x(v.x), sums(v.sums), grad(v.N);
                       PartialsRun run(in.n + in.m);
                       nimbrel::launch_kernel(obj_grad_kernel, dim3(run.blocks), dim3(kBlockThreads), 0, nullptr,
                                              ab.get(), x.get(), sums.get(), sums.get() + in.n, in.reg, in.n, in.m,
                                              gnorm, grad.get(), run.region(0), run.region(1));
                       finish();
                       outputs.push_back(grad.to_host());
                       outputs.push_back({run.sum(0)});
                       if (gnorm) outputs.push_back({run.sum(1)});
                     }
                     return outputs;
                   }});
  cases.push_back({"shift_gamma_kernel", [](const Inputs& in) -> Outputs {
                     // With fewer than two duals there are no n + m - 1 entries to launch over.
                     // Both runs then return no outputs, which expect_same accepts. The smallest
                     // shape below, 1 x 1, has two duals and is launched.
                     if (in.n + in.m < 2) return {};
                     DeviceBuffer<double> x(vector_inputs(in).x);
                     nimbrel::launch_kernel(shift_gamma_kernel, dim3(vector_blocks(in.n + in.m - 1)),
                                            dim3(kBlockThreads), 0, nullptr, x.get(), in.n, in.m);
                     finish();
                     // The kernel works in place over n + m - 1 entries, but all n + m are read
                     // back, so a change to the last one would be seen as well.
                     return {x.to_host()};
                   }});
  cases.push_back({"write_diagonal_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     DeviceBuffer<double> sums(v.sums), val(v.N);
                     DeviceBuffer<int> flat(v.N);
                     nimbrel::launch_kernel(write_diagonal_kernel, dim3(blocks_covering(v.N)), dim3(kBlockThreads), 0,
                                            nullptr, sums.get(), sums.get() + in.n, 0.5, in.n, in.m, val.get(),
                                            flat.get());
                     finish();
                     return {val.to_host(), as_doubles(flat.to_host())};
                   }});
  cases.push_back({"extract_columns_and_count_kernel", [](const Inputs& in) -> Outputs {
                     // The flat indices are sorted and distinct, and stand for row f / N and
                     // column f % N: with N = 7, index 36 is row 5, column 1. The columns are
                     // compared position by position and the counts as whole numbers.
                     const IntVec pattern = kept_pattern(in.n, in.m);
                     const int N = in.n + in.m - 1;
                     const int nnz = static_cast<int>(pattern.size());
                     DeviceBuffer<int> flat(pattern), colind(pattern.size()), counts(IntVec(N, 0));
                     nimbrel::launch_kernel(extract_columns_and_count_kernel,
                                            dim3(std::min(max_grid_stride_blocks(), blocks_covering(nnz))),
                                            dim3(kBlockThreads), 0, nullptr, flat.get(), colind.get(), counts.get(),
                                            nnz, N);
                     finish();
                     return {as_doubles(colind.to_host()), as_doubles(counts.to_host())};
                   }});
  cases.push_back({"line_search_fused_kernel1", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // trial and sums start from random values, not from zero, and both are
                     // returned in full: an entry that one implementation fails to write, or adds
                     // to instead of overwriting, differs.
                     DeviceBuffer<double> x(v.x), direc(v.direc), trial(v.other), sums(v.sums);
                     nimbrel::launch_kernel(line_search_fused_kernel1, dim3(vector_blocks(in.n + in.m)),
                                            dim3(kBlockThreads), 0, nullptr, x.get(), direc.get(), 0.375, in.n, in.m,
                                            trial.get(), sums.get());
                     finish();
                     return {trial.to_host(), sums.to_host()};
                   }});
  cases.push_back({"line_search_fused_kernel3", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     DeviceBuffer<double> ab(v.ab), x(v.x), direc(v.direc), sums(v.sums), grad(v.N);
                     PartialsRun run(in.n + in.m);
                     nimbrel::launch_kernel(line_search_fused_kernel3, dim3(run.blocks), dim3(kBlockThreads), 0,
                                            nullptr, ab.get(), x.get(), direc.get(), sums.get(), sums.get() + in.n,
                                            in.reg, in.n, in.m, grad.get(), run.region(0), run.region(1));
                     finish();
                     return {grad.to_host(), {run.sum(0)}, {run.sum(1)}};
                   }});
  return cases;
}

std::vector<KernelCase> vector_cases() {
  std::vector<KernelCase> cases;
  // Over N = n + m - 1 entries of four vectors: g_new, g_old, x_new, x_old.
  cases.push_back({"low_rank_fused_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // These vectors have n + m entries, while y and s, like the kernel's count,
                     // have N. The two outputs therefore have no spare entry at the end, and the
                     // inputs have one that must not be added to the sums.
                     DeviceBuffer<double> g_new(v.direc), g_old(v.other), x_new(v.x), x_old(v.sums), y(v.N), s(v.N);
                     PartialsRun run(v.N);
                     nimbrel::launch_kernel(low_rank_fused_kernel, dim3(run.blocks), dim3(kBlockThreads), 0, nullptr,
                                            g_new.get(), g_old.get(), x_new.get(), x_old.get(), y.get(), s.get(),
                                            run.region(0), run.region(1), v.N);
                     finish();
                     return {y.to_host(), s.to_host(), {run.sum(0)}, {run.sum(1)}};
                   }});
  cases.push_back({"search_direc_dot_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     DeviceBuffer<double> s(v.x), grad(v.direc), y(v.other), Hinv_y(v.sums), direc(v.ab);
                     PartialsRun run(v.N);
                     nimbrel::launch_kernel(search_direc_dot_kernel, dim3(run.blocks), dim3(kBlockThreads), 0, nullptr,
                                            s.get(), grad.get(), y.get(), Hinv_y.get(), direc.get(), run.region(0),
                                            run.region(1), run.region(2), v.N);
                     finish();
                     return {{run.sum(0)}, {run.sum(1)}, {run.sum(2)}};
                   }});
  cases.push_back({"update_direc_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     DeviceBuffer<double> s(v.x), Hinv_y(v.other), direc(v.direc);
                     nimbrel::launch_kernel(update_direc_kernel, dim3(vector_blocks(v.N)), dim3(kBlockThreads), 0,
                                            nullptr, s.get(), Hinv_y.get(), 1.5, -0.75, direc.get(), v.N);
                     finish();
                     return {direc.to_host()};
                   }});
  // The vector primitives over the n x m entries of M, so that their lengths
  // reach past one block and one region of partials.
  const auto over_M = [](const char* name, int which) {
    // One harness for eight kernels: `which` selects the input, the launch in the switch and the
    // output at the end. The three have to agree, and the name passed along has to match the
    // kernel that the switch launches.
    return KernelCase{name, [which](const Inputs& in) -> Outputs {
                        const int count = in.n * in.m;
                        std::mt19937 rng(5);
                        // Drawn for every kernel, although only the logarithm uses it, so that y
                        // gets the same numbers whichever kernel runs. The range [0.5, 2) gives
                        // the logarithm positive finite arguments of which some give negative and
                        // some positive results; M could hold 0, infinity or NaN.
                        const Vec positive = uniform(count, rng, 0.5, 2.0);
                        DeviceBuffer<double> x(which == 0 ? positive : in.M), y(uniform(count, rng, -1.0, 1.0));
                        // The result starts at 0.25 and not at 0, so an implementation that adds
                        // to it where the other overwrites it is off by that amount.
                        DeviceBuffer<double> out(count), result(Vec(1, 0.25));
                        PartialsRun run(count);
                        const dim3 grid(vector_blocks(count)), block(kBlockThreads);
                        switch (which) {
                          case 0:
                            nimbrel::launch_kernel(compute_log_vector_kernel, grid, block, 0, nullptr, x.get(),
                                                   out.get(), count);
                            break;
                          case 1:
                            nimbrel::launch_kernel(compute_scaling_inplace_kernel, grid, block, 0, nullptr, -1.25,
                                                   x.get(), count);
                            break;
                          case 2:
                            nimbrel::launch_kernel(compute_axpy_kernel, grid, block, 0, nullptr, x.get(), y.get(),
                                                   0.5, out.get(), count);
                            break;
                          case 3:
                            nimbrel::launch_kernel(compute_squared_l2_distance_kernel, grid, block, 0, nullptr,
                                                   x.get(), y.get(), result.get(), count);
                            break;
                          case 4:
                            nimbrel::launch_kernel(compute_squared_l2_norm_kernel, grid, block, 0, nullptr, x.get(),
                                                   result.get(), count);
                            break;
                          case 5:
                            nimbrel::launch_kernel(compute_dot_prod_kernel, grid, block, 0, nullptr, x.get(), y.get(),
                                                   result.get(), count);
                            break;
                          case 6:
                            nimbrel::launch_kernel(compute_block_squared_l2_norm_kernel, grid, block, 0, nullptr,
                                                   x.get(), run.region(0), count);
                            break;
                          default:
                            nimbrel::launch_kernel(compute_block_dot_prod_kernel, grid, block, 0, nullptr, x.get(),
                                                   y.get(), run.region(0), count);
                            break;
                        }
                        finish();
                        // Kernels 0 to 2 give a vector, where number 1 scales x in place and
                        // leaves `out` untouched. Kernels 3 to 5 write one number on the device,
                        // and the last two leave partials for the host to add.
                        if (which <= 2) return {which == 1 ? x.to_host() : out.to_host()};
                        if (which <= 5) return {result.to_host()};
                        return {{run.sum(0)}};
                      }};
  };
  // The numbers are the labels of the switch above. The coverage test sees the names alone, so a
  // wrong number here would count a kernel as tested that is never launched.
  cases.push_back(over_M("compute_log_vector_kernel", 0));
  cases.push_back(over_M("compute_scaling_inplace_kernel", 1));
  cases.push_back(over_M("compute_axpy_kernel", 2));
  cases.push_back(over_M("compute_squared_l2_distance_kernel", 3));
  cases.push_back(over_M("compute_squared_l2_norm_kernel", 4));
  cases.push_back(over_M("compute_dot_prod_kernel", 5));
  cases.push_back(over_M("compute_block_squared_l2_norm_kernel", 6));
  cases.push_back(over_M("compute_block_dot_prod_kernel", 7));
  return cases;
}

// The dual Hessian's kernels, with M (and its non-finite entries) as the plan.
std::vector<KernelCase> hessian_cases() {
  std::vector<KernelCase> cases;
  cases.push_back({"hessian_offdiagonal_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // The products add into sums that start out nonzero.
                     DeviceBuffer<double> P(in.M), u(v.direc), w(v.other), sums(v.sums);
                     // The first vector is read from its start and the second from entry n on,
                     // since its first n entries belong to the rows. The sums are split the same
                     // way, and one read back compares both parts.
                     nimbrel::launch_kernel(hessian_offdiagonal_kernel, plan_grid(in.n, in.m),
                                            dim3(kPlanBlockX, kPlanBlockY), 0, nullptr, P.get(), u.get(),
                                            w.get() + in.n, in.n, in.m, sums.get(), sums.get() + in.n);
                     finish();
                     return {sums.to_host()};
                   }});
  cases.push_back({"hessian_diagonal_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // q is both an argument that starts from random values and an output, so it
                     // is returned together with the sum over the blocks.
                     DeviceBuffer<double> d(v.sums), p(v.direc), q(v.other);
                     PartialsRun run(v.N);
                     nimbrel::launch_kernel(hessian_diagonal_kernel, dim3(run.blocks), dim3(kBlockThreads), 0, nullptr,
                                            d.get(), p.get(), q.get(), v.N, run.region(0));
                     finish();
                     return {q.to_host(), {run.sum(0)}};
                   }});
  cases.push_back({"hessian_jacobi_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // The diagonal comes from ab, whose entries are at least 0.01, and not from
                     // sums, whose range starts at 0.
                     DeviceBuffer<double> d(v.ab), r(v.direc), z(v.N);
                     nimbrel::launch_kernel(hessian_jacobi_kernel, dim3(vector_blocks(v.N)), dim3(kBlockThreads), 0,
                                            nullptr, d.get(), r.get(), z.get(), v.N);
                     finish();
                     return {z.to_host()};
                   }});
  cases.push_back({"hessian_cg_step_kernel", [](const Inputs& in) -> Outputs {
                     const VectorInputs v = vector_inputs(in);
                     // x and r are changed in place. Both are returned besides the sum, because
                     // the sum alone would not show an error in x or tell which entry of r is
                     // wrong.
                     DeviceBuffer<double> p(v.direc), q(v.other), x(v.x), r(v.sums);
                     PartialsRun run(v.N);
                     nimbrel::launch_kernel(hessian_cg_step_kernel, dim3(run.blocks), dim3(kBlockThreads), 0, nullptr,
                                            0.625, p.get(), q.get(), x.get(), r.get(), v.N, run.region(0));
                     finish();
                     return {x.to_host(), r.to_host(), {run.sum(0)}};
                   }});
  cases.push_back({"plan_candidates_kernel", [](const Inputs& in) -> Outputs {
                     // The same count and the same -1 marks as in plan_pass_case. Here the
                     // candidates are read from a finished plan, so the work is spread over the
                     // candidates, 40 * 1029 = 41160 for 40 x 1030, and not over the plan's rows
                     // and columns.
                     const size_t candidates = std::max(static_cast<size_t>(in.n) * (in.m - 1), static_cast<size_t>(1));
                     DeviceBuffer<double> P(in.M), values(Vec(candidates, -1.0));
                     DeviceBuffer<int> flat(IntVec(candidates, -1));
                     const unsigned int blocks = std::min(blocks_covering(candidates), max_grid_stride_blocks());
                     nimbrel::launch_kernel(plan_candidates_kernel, dim3(blocks), dim3(kBlockThreads), 0, nullptr,
                                            P.get(), in.n, in.m, values.get(), flat.get());
                     finish();
                     return {values.to_host(), as_doubles(flat.to_host())};
                   }});
  return cases;
}

// Joins the lists for both tests below. A list that is missing here is neither run nor counted as
// covered, so its registered kernels would make the coverage test fail.
std::vector<KernelCase> all_cases() {
  std::vector<KernelCase> cases;
  for (auto* more : {bcd_cases, bcd_batch_cases, splr_cases, hessian_cases, vector_cases}) {
    // The vector returned by more() lives until the loop ends, so its cases can be moved out
    // instead of copied.
    for (KernelCase& c : more()) cases.push_back(std::move(c));
  }
  return cases;
}

// Restores the process's choice (NIMBREL_CPU_KERNELS) whatever a test does.
class EmulationSwitch {
 public:
  // Needed besides the reset in run() for tests that set the switch directly, and for a run that
  // ends by an exception. The switch belongs to the whole process, so a setting left behind would
  // reach later tests.
  ~EmulationSwitch() { cpu_device::testing::emulate_kernels(initial_); }
  // Restores the setting before it returns, so consecutive runs do not depend on each other or on
  // their order.
  Outputs run(const KernelCase& c, const Inputs& in, bool emulate) {
    cpu_device::testing::emulate_kernels(emulate);
    Outputs outputs = c.run(in);
    cpu_device::testing::emulate_kernels(initial_);
    return outputs;
  }

 private:
  // Read when the object is constructed, so the object has to exist before the first call of
  // emulate_kernels in a test; created later, it would restore the test's own setting.
  const bool initial_ = cpu_device::testing::emulates_kernels();
};

class HostKernelTest : public ::testing::TestWithParam<Shape> {};

TEST_P(HostKernelTest, AgreesWithTheEmulatedKernel) {
  // The list includes this file's own mark_kernel, registered below whatever the processor. A
  // single name therefore means that no kernel of the cases has a host version and there is
  // nothing to compare.
  if (cpu_device::testing::host_kernel_names().size() <= 1) GTEST_SKIP() << "no host kernels on this processor";
  const Inputs in = random_inputs(GetParam(), 3);
  EmulationSwitch emulation;
  for (const KernelCase& c : all_cases()) {
    SCOPED_TRACE(c.kernel);
    // C++ leaves open which of the two arguments is evaluated first. That does no harm, because
    // each run sets the switch itself, restores it and works on its own buffers.
    expect_same(emulation.run(c, in, true), emulation.run(c, in, false), 1e-12);
    // Ends the test when finish() or expect_same stopped on a fatal assertion, since those return
    // from the helper alone. Values that merely differ are not fatal, and the remaining kernels
    // are still compared.
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostKernelTest,
    ::testing::Values(Shape{1, 1, Entries::finite}, Shape{1, 9, Entries::finite}, Shape{9, 1, Entries::finite},
                      Shape{5, 3, Entries::finite}, Shape{33, 65, Entries::finite},
                      Shape{67, 258, Entries::finite}, Shape{300, 41, Entries::finite},
                      Shape{40, 1030, Entries::finite}, Shape{3, 4500, Entries::finite},
                      Shape{1, 9, Entries::infinite}, Shape{16, 7, Entries::infinite},
                      Shape{9, 1, Entries::infinite}, Shape{67, 258, Entries::infinite},
                      Shape{40, 1030, Entries::infinite}, Shape{33, 65, Entries::nan},
                      Shape{67, 258, Entries::finite, 0.002}, Shape{40, 1030, Entries::infinite, 0.002},
                      Shape{67, 258, Entries::finite, 0.0005}, Shape{40, 1030, Entries::infinite, 0.0005}),
    shape_name);

// A host kernel registered without a case above would go untested.
TEST(HostKernelTest, EveryRegisteredHostKernelHasACase) {
  // A set, as the single and the batched cases share names. The check goes one way: each
  // registered kernel needs a case, while a case whose kernel has no host version raises nothing
  // here.
  std::set<std::string> covered;
  for (const KernelCase& c : all_cases()) covered.insert(c.kernel);
  for (const std::string& name : cpu_device::testing::host_kernel_names()) {
    if (name.rfind("selection_test::", 0) == 0) continue;  // this file's own
    // A registered name may carry its parameter list, which is cut off at the parenthesis. Without
    // one, find() gives npos and substr() keeps the whole name.
    EXPECT_EQ(covered.count(name.substr(0, name.find('('))), 1u) << name;
  }
}

}  // namespace

// The selection itself, on a kernel of this test whose host implementation
// leaves a different mark: the host kernel runs unless emulation is asked for,
// and a launch that runs it keeps the launch rules.
namespace selection_test {

// Just the first thread of the first block writes, so the emulated mark is the plain value
// whatever the grid, and no two threads write the same place.
void mark_kernel(int* out, int value) {
  if (blockIdx.x == 0 && threadIdx.x == 0) *out = value;
}

void mark_host(const cpu_device::HostLaunch& shape, int* out, int value) {
  *out = value + 100 * static_cast<int>(shape.grid.x);
}

}  // namespace selection_test

namespace {

using selection_test::mark_kernel;
// Registered while the program's static objects are initialized, so it is in place before any test
// runs. The result is kept for the selection test to assert, which tells a failed registration
// from a wrong choice of kernel.
const bool mark_registered = cpu_device::register_host_kernel(mark_kernel, selection_test::mark_host);

// Through the device layer's own launch: the core's launch_kernel ends the
// process on a failed launch.
int launch_mark(dim3 grid, dim3 block) {
  // The -1 stays if nothing ran, which separates a refused launch from either mark. No error is
  // checked here: it is left for the caller to read with cudaGetLastError().
  DeviceBuffer<int> out(IntVec{-1});
  cpu_device::launch(mark_kernel, grid, block, 0, nullptr, out.get(), 7);
  cudaDeviceSynchronize();
  return out.to_host()[0];
}

TEST(HostKernelSelectionTest, HostKernelRunsOnceWithTheLaunchShapeUnlessEmulationIsAsked) {
  ASSERT_TRUE(mark_registered);
  EmulationSwitch restore;
  cpu_device::testing::emulate_kernels(false);
  // 7 + 100 * 3 = 307 shows that the host version ran and was told the grid of three blocks. The
  // emulated kernel leaves the bare 7 below.
  EXPECT_EQ(launch_mark(dim3(3), dim3(32)), 307);
  cpu_device::testing::emulate_kernels(true);
  EXPECT_EQ(launch_mark(dim3(3), dim3(32)), 7);
}

TEST(HostKernelSelectionTest, HostLaunchKeepsTheLaunchRules) {
  EmulationSwitch restore;
  cpu_device::testing::emulate_kernels(false);
  // An invalid configuration queues nothing and leaves its error.
  EXPECT_EQ(launch_mark(dim3(1), dim3(2048)), -1);
  // Reading the last error also resets it, so the check after the injected failure cannot be
  // satisfied by this earlier one.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // So does an injected launch failure.
  cpu_device::testing::fail_call("cudaLaunchKernel", cudaErrorLaunchFailure);
  EXPECT_EQ(launch_mark(dim3(1), dim3(32)), -1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // The injected failure applies to one launch: the same call now succeeds and gives 7 + 100 * 1 =
  // 107, which also shows that the two refused launches left nothing behind that blocks later
  // work.
  EXPECT_EQ(launch_mark(dim3(1), dim3(32)), 107);
}

}  // namespace
