// Host implementations of the core's hot kernels for the CPU device: the same
// parameters and outputs as the kernels they stand in for (src/*.cuh), plus
// the launch shape, computed natively instead of thread by thread. Results
// equal the kernels' up to the order of summation and the last bits of the
// vectorized exp, log and expm1.
#pragma once

#include <cpu_device/kernel.h>

#include "sinkhorn_bcd_kernel.cuh"

namespace host_kernels {
// One namespace per instruction set the sources are compiled for.
inline namespace HOST_KERNELS_ISA {

using cpu_device::HostLaunch;

// Registers this instruction set's host kernels (registration.cpp); called
// only on a processor that has it.
void register_all();

// Block-coordinate Sinkhorn (src/sinkhorn_bcd_kernel.cuh).
void optimal_alpha(const HostLaunch& shape, const double* M, const double* beta, const double* log_a,
                   const double* alpha_prev, double* alpha, double* partial_error, double reg, int n, int m,
                   BatchStrides batch, const int* active);
void optimal_beta(const HostLaunch& shape, const double* M, const double* alpha, double* slab_terms, double reg,
                  int n, int m, BatchStrides batch, const int* active);
void optimal_beta_finish(const HostLaunch& shape, const double* slab_terms, const double* log_b, double* beta,
                         double reg, int m, int slabs, BatchStrides batch, const int* active);
void iterate_difference(const HostLaunch& shape, const double* alpha, const double* beta, const double* alpha_prev,
                        const double* beta_prev, int n, int m, double* partials, BatchStrides batch,
                        const int* active);
void transport_plan(const HostLaunch& shape, const double* M, const double* alpha, const double* beta, double* P,
                    double reg, int n, int m, BatchStrides batch);

// The plan pass of the SPLR objective and the line search (src/plan_pass.cuh).
void plan_pass(const HostLaunch& shape, const double* alpha, const double* beta, const double* M, double reg, int n,
               int m, bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues, int* Tflatind);
// Hessian values on a kept sparsity pattern (src/sinkhorn_splr_kernel.cuh).
void recompute_nonzero_values(const HostLaunch& shape, const int* flat, const double* Trowsums,
                              const double* Tcolsums, const double* alpha, const double* beta, const double* M,
                              double reg, double shift, int n, int m, int K, double* val);

// Products with the dual Hessian at a plan (src/dual_hessian.cuh).
void hessian_offdiagonal(const HostLaunch& shape, const double* P, const double* u, const double* v, int n, int m,
                         double* Pv, double* PTu);
void hessian_diagonal(const HostLaunch& shape, const double* d, const double* p, double* q, int N,
                      double* partial_pq);
void hessian_jacobi(const HostLaunch& shape, const double* d, const double* r, double* z, int N);
void hessian_cg_step(const HostLaunch& shape, double step, const double* p, const double* q, double* x, double* r,
                     int N, double* partial_rr);
void plan_candidates(const HostLaunch& shape, const double* P, int n, int m, double* Tvalues, int* Tflatind);

// Vector kernels of O(n + m) work (src/sinkhorn_splr_kernel.cuh,
// src/line_search_kernel.cuh, src/low_rank_kernel.cuh, src/utils.cuh). Where a
// kernel leaves one partial sum per block, the host kernel leaves the whole sum
// in the first block's partial and zeros in the others.
void obj_grad(const HostLaunch& shape, const double* ab, const double* x, const double* Trowsums,
              const double* Tcolsums, double reg, int n, int m, bool compute_gnorm, double* grad, double* partial_obj,
              double* partial_gnorm2);
void shift_gamma(const HostLaunch& shape, double* x, int n, int m);
void write_diagonal(const HostLaunch& shape, const double* Trowsums, const double* Tcolsums, double shift, int n,
                    int m, double* val, int* flat);
void extract_columns_and_count(const HostLaunch& shape, const int* flat, int* colind, int* counts, int nnz, int N);
void line_search_trial_point(const HostLaunch& shape, const double* x, const double* direc, double step, int n, int m,
                             double* x_trial, double* sums);
void line_search_objective(const HostLaunch& shape, const double* ab, const double* x_trial, const double* direc,
                           const double* Trowsums, const double* Tcolsums, double reg, int n, int m, double* grad,
                           double* partial_obj, double* partial_dirderiv);
void low_rank_pairs(const HostLaunch& shape, const double* g_new, const double* g_old, const double* x_new,
                    const double* x_old, double* y, double* s, double* partial_ys, double* partial_yy, int N);
void search_direction_dots(const HostLaunch& shape, const double* s, const double* grad, const double* y,
                           const double* Hinv_y, const double* direc, double* partial_sg, double* partial_yw,
                           double* partial_yu, int N);
void update_direction(const HostLaunch& shape, const double* s, const double* Hinv_y, double c1, double c2,
                      double* direc, int N);
void log_vector(const HostLaunch& shape, const double* x, double* out, int n);
void scale_in_place(const HostLaunch& shape, double s, double* x, int n);
void axpy(const HostLaunch& shape, const double* x, const double* y, double s, double* out, int n);
void squared_l2_distance(const HostLaunch& shape, const double* x, const double* y, double* result, int n);
void squared_l2_norm(const HostLaunch& shape, const double* x, double* result, int n);
void dot_product(const HostLaunch& shape, const double* x, const double* y, double* result, int n);
void block_squared_l2_norm(const HostLaunch& shape, const double* x, double* partials, int n);
void block_dot_product(const HostLaunch& shape, const double* x, const double* y, double* partials, int n);

}  // namespace HOST_KERNELS_ISA
}  // namespace host_kernels
