// SPLR building blocks on the device: the dual objective, its gradient and the
// plan entries in one pass over the cost matrix; the gauge shift of a dual
// vector; the sparsified Hessian (diagonal plus the largest plan entries, plus
// a shift) in CSR form, built in full or refreshed on a kept pattern.
//
// Dual vector x = (alpha, beta) of n + m entries; the free coordinates are
// alpha_0 .. alpha_{n-1}, beta_0 .. beta_{m-2} (N = n + m - 1 of them;
// beta_{m-1} is the gauge). T_work holds Trowsums (n), Tcolsums (m) and the
// candidates Tvalues (n * (m - 1), entry (i, j < m - 1) at i * (m - 1) + j);
// Tflatind holds their flat Hessian indices (n + j) * N + i. Sizes need
// n * m < 2^31 and, for candidates, N <= 46340.
#pragma once

#include "device_resources.cuh"
#include "portability.cuh"

__global__ void T_fused_kernel(const double* alpha, const double* beta, const double* M, double reg, int n, int m,
                               bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues, int* Tflatind);
__global__ void obj_grad_kernel(const double* ab, const double* x, const double* Trowsums, const double* Tcolsums,
                                double reg, int n, int m, bool compute_gnorm, double* grad, double* partial_obj,
                                double* partial_gnorm2);
__global__ void shift_gamma_kernel(double* x, int n, int m);
__global__ void write_diagonal_kernel(const double* Trowsums, const double* Tcolsums, double shift, int n, int m,
                                      double* val, int* flat);
__global__ void extract_columns_and_count_kernel(const int* flat, int* colind, int* counts, int nnz, int N);
__global__ void recompute_nonzero_values_kernel(const int* flat, const double* Trowsums, const double* Tcolsums,
                                                const double* alpha, const double* beta, const double* M, double reg,
                                                double shift, int n, int m, int K, double* val);

// Row and column sums of the plan at x into T_work, the gradient over the free
// coordinates into grad, f(x) into objfn and, with compute_gnorm, |grad| into
// gnorm; with store_T also the candidates. ab = (a, b); partials is mapped
// page-locked host memory of at least 512 doubles. Returns after `stream` has
// drained.
void launch_T_objfn_grad(const double* x, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool compute_gnorm, double* grad, double& objfn, double& gnorm, double* T_work, int* Tflatind,
                         double* partials, cudaStream_t stream);

// Moves x into the gauge beta_{m-1} = 0 without changing any alpha_i + beta_j.
// Asynchronous on `stream`.
void shift_gamma(double* x, int n, int m, cudaStream_t stream);

// Bytes of temporary storage that building a Hessian of up to `kept`
// couplings needs (selection, sort and prefix sum), on the current device.
size_t sparsification_workspace_bytes(int n, int m, int kept);

// The sparsified Hessian H' (times reg, plus shift on the diagonal) at x as a
// lower-triangular CSR matrix (val, colind, rowptr) with its sorted flat
// indices in `flat`. Full build (reuse_pattern false): T_work holds the sums and
// candidates at x and int_work the matching Tflatind, overwritten by row counts;
// `selected` is scratch for K' + N doubles. Refresh (reuse_pattern true): the
// pattern in flat, colind and rowptr from an earlier full build with the same
// n, m and K is kept and its values recomputed at x; T_work holds the sums at
// x. int_work holds at least max(n * (m - 1), N) ints. The library calls take
// their temporary storage from `workspace`. Queued on `stream`, not waited for.
void launch_sphess(const double* x, const double* M, const double* T_work, int* int_work, double reg, double shift,
                   int n, int m, int K, double* val, int* flat, int* colind, int* rowptr, double* selected,
                   nimbrel::DeviceWorkspace& workspace, bool reuse_pattern, cudaStream_t stream);

// The K' = min(n * (m - 1), max(K, 1)) largest candidates and the N diagonal
// entries (sums plus shift) into val and flat, sorted by flat index; selected
// and selected_flat (K' + N each) hold them unsorted first. Queued on
// `stream`, not waited for.
void launch_H_sparsification(const double* Tvalues, const int* Tflatind, const double* Trowsums,
                             const double* Tcolsums, int n, int m, int K, double shift, double* selected,
                             int* selected_flat, double* val, int* flat, nimbrel::DeviceWorkspace& workspace,
                             cudaStream_t stream);

// colind and rowptr of the CSR matrix whose K + N entries have the sorted flat
// indices `flat`; counts is scratch for N ints. Queued on `stream`, not
// waited for.
void launch_csr_conversion(const int* flat, int* colind, int* rowptr, int* counts, int K, int n, int m,
                           nimbrel::DeviceWorkspace& workspace, cudaStream_t stream);

// The whole pipeline from host arrays: objective, gradient, candidates and the
// CSR matrix at (alpha, beta), the evaluation and selection repeated nrun >= 1
// times. All pointers are host pointers; K is clamped to [1, n * (m - 1)].
void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 int* Tflatind, double* val, int* rowptr, int* colind);
