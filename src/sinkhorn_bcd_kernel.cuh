// Block-coordinate Sinkhorn: exact dual block updates, plan, iterate
// difference and the solver entries, for one problem or a batch of problems
// of one shape solved together: every kernel takes the whole batch in one
// launch, a problem per grid layer (blockIdx.z, grid-stride over the
// problems), so that a batch costs the launches and waits of one problem.
//
// Each update reads M once, along its rows: the alpha update one row per
// block, the beta update in tiles of 32 consecutive columns per warp over
// slabs of rows, whose per-column sums a second, small kernel merges. Both
// sum exponentials in one pass (logsumexp.cuh).
#pragma once

#include "iteration_hook.h"
#include "portability.cuh"

// moments.cuh: not included here, since the front ends' host-compiled sources
// include this header and its block reductions are device code.
struct Moments;

// Where problem p of a batch finds its data: problem p's M starts at
// M + p * cost, its log_a at log_a + p * source, its log_b at log_b + p * target,
// its alpha and beta (and the previous ones) at alpha + p * duals and
// beta + p * duals; a stride of 0 means all problems share one. Per-problem
// outputs of a kernel's own (partials, slab terms, plans) are packed one
// problem after the other. The default is a single problem.
struct BatchStrides {
  int count = 1;
  long long cost = 0;
  long long source = 0;
  long long target = 0;
  long long duals = 0;
};

// Every kernel below runs the problems p of its batch with active == null or
// active[p] != 0 and leaves the others' outputs untouched: a problem that has
// converged stops moving while the rest of its batch goes on.
//
// alpha_i = reg * (log_a_i - log sum_j exp((beta_j - M_ij) / reg)) for every
// row i, one block of kUpdateThreads per row. With alpha_prev (distinct from
// alpha), each block also leaves in partial_error[blockIdx.x] the sum over its
// rows of (r_i - a_i)^2, where r_i is the row sum of the plan at (alpha_prev,
// beta) and a_i = exp(log_a_i): the row sums come with the log-sum-exp.
// Problem p's partials start at partial_error[p * gridDim.x].
__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, const double* alpha_prev,
                                     double* alpha, double* partial_error, double reg, int n, int m,
                                     BatchStrides batch, const int* active);
// The beta update's pass over M: for the columns of a block's tile and the rows
// of its slab (blockIdx.y), the running log-sum-exp of (alpha_i - M_ij) / reg,
// left in slab_terms: maxima at [slab * m + j], sums at [(slabs + slab) * m + j],
// problem p's from slab_terms + p * 2 * slabs * m.
__global__ void optimal_beta_kernel(const double* M, const double* alpha, double* slab_terms, double reg, int n,
                                    int m, BatchStrides batch, const int* active);
// beta_j = reg * (log_b_j - log sum over the slabs' terms of column j).
__global__ void optimal_beta_finish_kernel(const double* slab_terms, const double* log_b, double* beta, double reg,
                                           int m, int slabs, BatchStrides batch, const int* active);
// The moments (count, mean, squared deviations) of alpha - alpha_prev and of
// beta - beta_prev over each block's elements, at
// partials[kIterateDifferenceValues * (p * gridDim.x + blockIdx.x)] for
// problem p (alpha's three, then beta's).
constexpr unsigned int kIterateDifferenceValues = 6;
__global__ void iterate_difference_kernel(const double* alpha, const double* beta, const double* alpha_prev,
                                          const double* beta_prev, int n, int m, double* partials,
                                          BatchStrides batch, const int* active);
// Problem p's plan at P + p * n * m.
__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m, BatchStrides batch);

// Doubles of device memory a beta update needs besides its arguments (the
// slabs' terms), on the current device.
size_t beta_update_workspace(int n, int m);

// Launchers: queued on `stream`, not waited for. The beta update uses
// `workspace` (beta_update_workspace(n, m) doubles) until it has run.
void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream);
void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream, double* workspace);
void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m);

// The distance between two dual vectors after moving each along (+1 on every
// alpha entry, -1 on every beta entry) until its alpha and beta sums agree,
// from the moments of alpha - alpha_prev (n values) and of beta - beta_prev
// (m values): blind to the constant that leaves the plan unchanged.
double iterate_difference(const Moments& alpha_change, const Moments& beta_change);

// The same distance for device arrays; waits for its result.
double compute_iter_difference(const double* alpha, const double* beta, const double* alpha_prev,
                               const double* beta_prev, int n, int m);

// Solves the entropic OT problem by alternating exact alpha and beta updates
// until the row-marginal error is below tol or max_iter iterations are done.
// The inputs (M, a, b, x0) are device pointers when input_on_device, else host
// pointers; the outputs (P, dual) likewise with output_on_device. niter is a
// host pointer. x0 and dual may be null. `hook`, when set, is called after
// every iteration and may stop the solve there. Out of memory throws
// nimbrel::OutOfMemory (a std::bad_alloc) once every buffer is freed.
void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool input_on_device,
                       bool output_on_device, const IterationHook& hook = {});

// Which inputs of a batch of `count` problems are shared by all of them.
struct BcdBatch {
  int count = 1;
  bool shared_cost = false;    // M is one n x m matrix, else count of them
  bool shared_source = false;  // a has n entries, else count * n
  bool shared_target = false;  // b has m entries, else count * m
  const double* tols = nullptr;  // host: each problem's tol (weights of other totals), else tol for all
  // When set, called after every iteration for each problem that iterated,
  // with that problem's own report, before `hook`.
  std::function<void(int problem, const IterationReport&)> problem_report;
};

// cuda_sinkhorn_bcd for a batch of problems of one shape and reg, solved
// together: one launch per step for the whole batch, or for each group of
// problems whose cost matrices fit in the device's L2 together when the whole
// batch's do not (the groups one after the other). P receives count plans
// (count * n * m), niter (host) count iteration counts, x0 and dual (may be
// null) count dual vectors of n + m. Each problem stops at its own iteration
// with the stopping rule of a single solve, and then stops moving; the call
// ends when every problem has stopped. `hook` sees, after each iteration, the
// largest error among the problems (of the group) still iterating; false stops
// all of them (later groups at their start points, niter 0).
// count * n * m need not fit in 32 bits, n * m must.
void cuda_sinkhorn_bcd_batch(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                             double tol, int n, int m, const BcdBatch& batch, int* niter, const double* x0,
                             double* dual, bool input_on_device, bool output_on_device,
                             const IterationHook& hook = {});
