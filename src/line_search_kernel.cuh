// Line-search evaluations of the SPLR solver: at the trial point x + step * d,
// the dual objective, its gradient over the free coordinates and the
// directional derivative along d, in three fused kernels and one
// synchronization.
#pragma once

#include "portability.cuh"

__global__ void line_search_fused_kernel1(const double* x, const double* direc, double step, int n, int m,
                                          double* x_trial, double* sums);
__global__ void line_search_fused_kernel2(const double* alpha, const double* beta, const double* M, double reg, int n,
                                          int m, bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues,
                                          int* Tflatind);
__global__ void line_search_fused_kernel3(const double* ab, const double* x_trial, const double* direc,
                                          const double* Trowsums, const double* Tcolsums, double reg, int n, int m,
                                          double* grad, double* partial_obj, double* partial_dirderiv);

// x_trial = x + step * direc on the free coordinates with x_trial[N] = 0; the
// row and column sums of the plan at x_trial into T_work (and, with store_T,
// the candidates and Tflatind, as launch_T_objfn_grad writes them); the
// gradient there into grad; f(x_trial) into objfn and grad . direc into
// dirderiv. direc has N = n + m - 1 entries; partials is mapped page-locked
// host memory of at least 512 doubles. Returns after `stream` has drained.
void launch_line_search_computation(const double* x, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* x_trial, double* grad,
                                    double& objfn, double& dirderiv, double* T_work, int* Tflatind, double* partials,
                                    bool store_T, cudaStream_t stream);
