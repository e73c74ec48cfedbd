// Running out of memory part way through a solve: each allocation the core
// makes (device memory, mapped memory, streams, events, cuDSS objects and
// phases, library workspaces) fails in turn. Every such failure throws
// nimbrel::OutOfMemory, which names the line that asked; nothing of the device
// or mapped memory stays allocated; and the same call succeeds afterwards.
#include <cudss.h>
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../cpu_backend/memory.h"
#include "device_buffer.h"
#include "dual_hessian.cuh"
#include "error_check.cuh"
#include "linsolve.cuh"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "splr_context.cuh"
#include "utils.cuh"

namespace {

using Vec = std::vector<double>;
using cpu_device::detail::bytes_in_use;

// A 6 x 5 problem with weights of total 1.
struct SmallProblem {
  int n = 6;
  int m = 5;
  double reg = 0.2;
  Vec M, a, b;

  SmallProblem() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    for (int k = 0; k < n * m; ++k) M.push_back(uniform(rng) - 0.5);
    for (int i = 0; i < n; ++i) a.push_back(1.0 / n);
    for (int j = 0; j < m; ++j) b.push_back(1.0 / m);
  }
};

// A call of the device layer that can run out of memory, and its error.
struct AllocatingCall {
  const char* call;
  int error;
};

const AllocatingCall kAllocatingCalls[] = {
    {"cudaMalloc", cudaErrorMemoryAllocation},
    {"cudaHostAlloc", cudaErrorMemoryAllocation},
    {"cudaStreamCreate", cudaErrorMemoryAllocation},
    {"cudaEventCreate", cudaErrorMemoryAllocation},
    {"cudssCreate", CUDSS_STATUS_ALLOC_FAILED},
    {"cudssConfigCreate", CUDSS_STATUS_ALLOC_FAILED},
    {"cudssDataCreate", CUDSS_STATUS_ALLOC_FAILED},
    {"cudssMatrixCreateCsr", CUDSS_STATUS_ALLOC_FAILED},
    {"cudssMatrixCreateDn", CUDSS_STATUS_ALLOC_FAILED},
    {"cudssExecute", CUDSS_STATUS_ALLOC_FAILED},
};

// Fails the first, then the second, ... call of `c` during `run` until `run`
// makes fewer such calls; each failing run must throw OutOfMemory and leave
// the device's memory as it found it. Returns the number of failing runs.
int fail_each_call(const AllocatingCall& c, const std::function<void()>& run) {
  const size_t before = bytes_in_use();
  for (int skip = 0;; ++skip) {
    cpu_device::testing::fail_call(c.call, c.error, skip);
    try {
      run();
    } catch (const nimbrel::OutOfMemory& error) {
      EXPECT_NE(std::string(error.what()).find(" out of memory at src/"), std::string::npos) << error.what();
      EXPECT_EQ(bytes_in_use(), before) << c.call << " failing at call " << skip + 1 << ": " << error.what();
      continue;
    }
    cpu_device::testing::clear_failures();  // never reached: the run made `skip` such calls
    EXPECT_EQ(bytes_in_use(), before) << c.call;
    return skip;
  }
}

const SmallProblem& problem() {
  static const SmallProblem p;
  return p;
}

// The problem and the outputs in device memory, made once, before any
// failure is injected, and kept for the whole run.
struct DeviceProblem {
  DeviceBuffer<double> M{problem().M};
  DeviceBuffer<double> a{problem().a};
  DeviceBuffer<double> b{problem().b};
  DeviceBuffer<double> plan{problem().M.size()};
  DeviceBuffer<double> dual{problem().a.size() + problem().b.size()};
  // A right-hand side and a solution for the dual Hessian, of n + m - 1 entries.
  DeviceBuffer<double> rhs{Vec(problem().a.size() + problem().b.size() - 1, 1.0)};
  DeviceBuffer<double> solution{problem().a.size() + problem().b.size() - 1};
};

const DeviceProblem& device_problem() {
  static const DeviceProblem* p = new DeviceProblem;  // reachable to the end: not a leak
  return *p;
}

void bcd_on_host() {
  const SmallProblem& p = problem();
  Vec plan(p.n * p.m), dual(p.n + p.m);
  int niter = 0;
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 30, 1e-9, p.n, p.m, &niter, nullptr,
                    dual.data(), false, false);
}

void splr(bool on_device) {
  const SmallProblem& p = problem();
  Vec plan(p.n * p.m), dual(p.n + p.m);
  const DeviceProblem& d = device_problem();
  int niter = 0;
  // Three iterations on a pattern cycle of two: two analyses, a rebuild, and
  // a background candidate with its own stream.
  if (on_device) {
    cuda_sinkhorn_splr(d.M.get(), d.a.get(), d.b.get(), d.plan.get(), p.reg, 3, 0.0, p.n, p.m, &niter, 0.5, 1e-3, 2,
                       3, 0, nullptr, d.dual.get(), true, true);
  } else {
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), plan.data(), p.reg, 3, 0.0, p.n, p.m, &niter, 0.5, 1e-3,
                       2, 3, 0, nullptr, dual.data(), false, false);
  }
  // The solve keeps its context for the next one: released, so that every
  // run starts from an empty cache (which then has nothing to retry with)
  // and the device's memory is as the run found it.
  release_splr_contexts();
}

void sparsify() {
  const SmallProblem& p = problem();
  const int N = p.n + p.m - 1;
  const int K = 4;
  Vec alpha(p.n, 0.1), beta(p.m, -0.1), rows(p.n), cols(p.m), grad(N), Tvalues(p.n * (p.m - 1)), val(K + N);
  std::vector<int> Tflatind(Tvalues.size()), rowptr(N + 1), colind(K + N);
  double objfn = 0.0, gnorm = 0.0;
  T_computation_sparsify_host(2, alpha.data(), beta.data(), p.M.data(), p.a.data(), p.b.data(), p.reg, 0.1, p.n, p.m,
                              K, rows.data(), cols.data(), &objfn, grad.data(), &gnorm, Tvalues.data(),
                              Tflatind.data(), val.data(), rowptr.data(), colind.data());
}

void sparse_solve() {
  // [[4, 1], [1, 3]], lower triangle.
  const Vec values{4.0, 1.0, 3.0}, rhs{1.0, 2.0};
  const std::vector<int> colind{0, 0, 1}, rowptr{0, 1, 3};
  Vec x(2);
  sparse_cholesky_solve_host(values.data(), colind.data(), rowptr.data(), rhs.data(), x.data(), 2, 3);
}

void one_value_reduction() {
  const DeviceProblem& d = device_problem();
  compute_l2_distance_cuda(d.a.get(), d.a.get(), problem().n, cudaStreamPerThread);
}

void dual_hessian_solve() {
  // The problem's costs, all positive, as the plan; Jacobi's vectors, then
  // the sparse factor's.
  const DeviceProblem& d = device_problem();
  const SmallProblem& p = problem();
  for (const HessianPreconditioner preconditioner : {HessianPreconditioner::jacobi,
                                                     HessianPreconditioner::sparse_cholesky}) {
    HessianSolveOptions options;
    options.preconditioner = preconditioner;
    options.max_iter = 2;
    cuda_dual_hessian_solve(d.M.get(), d.rhs.get(), d.solution.get(), p.n, p.m, options);
  }
}

struct Entry {
  const char* name;
  std::function<void()> run;
};

class OutOfMemoryTest : public ::testing::TestWithParam<Entry> {};

TEST_P(OutOfMemoryTest, EveryAllocationThatFailsThrowsAndReleasesEverything) {
  const Entry& entry = GetParam();
  release_splr_contexts();  // left by other tests: this one's runs must each start from an empty cache
  device_problem();
  int failures = 0;
  for (const AllocatingCall& c : kAllocatingCalls) failures += fail_each_call(c, entry.run);
  EXPECT_GT(failures, 0) << "no allocation was made";
  entry.run();  // and the entry works again
}

INSTANTIATE_TEST_SUITE_P(Entries, OutOfMemoryTest,
                         ::testing::Values(Entry{"bcd_on_host", bcd_on_host},
                                           Entry{"splr_on_host", [] { splr(false); }},
                                           Entry{"splr_on_device", [] { splr(true); }},
                                           Entry{"T_computation_sparsify_host", sparsify},
                                           Entry{"sparse_cholesky_solve_host", sparse_solve},
                                           Entry{"one_value_reduction", one_value_reduction},
                                           Entry{"dual_hessian_solve", dual_hessian_solve}),
                         [](const ::testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

}  // namespace
