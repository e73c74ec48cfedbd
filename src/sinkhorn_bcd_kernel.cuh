// Block-coordinate Sinkhorn: exact dual block updates, row sums, plan,
// iterate difference and the solver entry.
#pragma once

#include <thrust/tuple.h>

#include "iteration_hook.h"
#include "portability.cuh"

// (x - y + shift)^2 for a pair (x, y).
struct SquaredDiffWithShift {
  double shift;
  template <typename Pair>
  __host__ __device__ double operator()(const Pair& pair) const {
    const double d = thrust::get<0>(pair) - thrust::get<1>(pair) + shift;
    return d * d;
  }
};

__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m);
__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta,
                                    double reg, int n, int m);
__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* r,
                                          double reg, int n, int m);
__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m);

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream);
void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream);
void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m);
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
