// The dual Hessian at a transport plan, and linear solves with it: what
// differentiating a solution of the entropic problem needs.
//
// At a solution the gradient of the dual objective, (P 1 - a, P^T 1 - b) over
// the free coordinates (alpha, then beta without its last entry, which the
// gauge holds at 0), vanishes. Its derivative with respect to those N = n + m - 1
// coordinates is H / reg, with
//
//   H = [ diag(P 1)   P_           ]      P_ = the first m - 1 columns of P,
//       [ P_^T        diag(P_^T 1) ]
//
// symmetric positive definite when P is positive. Differentiating the solution
// through that condition (the implicit function theorem) takes one solve with H.
//
// Vectors over the free coordinates are held in n + m doubles, alpha's n then
// beta's m, with the last (the gauge's) entry 0 wherever it is an input: the
// plan products then need no special case for the last column.
#pragma once

#include "iteration_hook.h"
#include "portability.cuh"

// Pv += P v and PTu += P^T u for the n x m plan P (row-major), u of n and v of m
// entries: one pass over P, on blocks of kPlanBlockX x kPlanBlockY threads on
// plan_grid(n, m) as the plan pass, adding by atomics into Pv and PTu.
__global__ void hessian_offdiagonal_kernel(const double* P, const double* u, const double* v, int n, int m, double* Pv,
                                           double* PTu);
// q[k] += d[k] * p[k] for k < N, and one partial sum of p . q per block.
__global__ void hessian_diagonal_kernel(const double* d, const double* p, double* q, int N, double* partial_pq);
// z[k] = r[k] / d[k] for k < N.
__global__ void hessian_jacobi_kernel(const double* d, const double* r, double* z, int N);
// The conjugate-gradient step for k < N: x[k] += step * p[k], r[k] -= step * q[k],
// and one partial sum of the new |r|^2 per block.
__global__ void hessian_cg_step_kernel(double step, const double* p, const double* q, double* x, double* r, int N,
                                       double* partial_rr);
// The couplings of P as Hessian candidates: Tvalues[i * (m - 1) + j] = P[i * m + j]
// for j < m - 1, with the flat Hessian index (n + j) * N + i in Tflatind.
__global__ void plan_candidates_kernel(const double* P, int n, int m, double* Tvalues, int* Tflatind);

// How the conjugate-gradient solve is preconditioned.
enum class HessianPreconditioner {
  none,             // plain conjugate gradients
  jacobi,           // the diagonal of H
  sparse_cholesky,  // H with only its largest couplings, factorized
  automatic,        // Jacobi while it converges fast, then the sparse factor
};

struct HessianSolveOptions {
  double tol = 1e-10;  // on |H y - rhs| / |rhs|
  int max_iter = 1000;  // products with H
  HessianPreconditioner preconditioner = HessianPreconditioner::automatic;
  // The fraction of the n * (m - 1) couplings the sparse preconditioner keeps
  // (at least one).
  double density = 0.01;
};

struct HessianSolveReport {
  int iterations = 0;     // products with H
  double residual = 0.0;  // |H y - rhs| / |rhs| as the iteration tracks it
  bool factorized = false;  // whether the sparse preconditioner was built
};

// Solves H y = rhs by preconditioned conjugate gradients, matrix-free (one pass
// over P per product). P: n x m plan, every row and column with a positive
// sum; rhs and y: n + m - 1 doubles; all three device pointers on the current
// device, whose work before the call is complete. The sparse preconditioner
// needs n + m - 1 <= 46340 (its flat indices are 32-bit); beyond that the
// automatic choice stays with Jacobi. `hook`, called after every iteration with
// the relative residual as its error, may stop the solve there. Returns once y
// is written.
HessianSolveReport cuda_dual_hessian_solve(const double* P, const double* rhs, double* y, int n, int m,
                                           const HessianSolveOptions& options, const IterationHook& hook = {});
