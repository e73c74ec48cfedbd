// Low-rank correction of the SPLR search direction: the difference pair
// (y, s) of the last step with its curvature products, and the rank-two
// (inverse BFGS) update of a base direction computed with the sparse Hessian.
// Vectors have N entries (the free dual coordinates) in device memory;
// partials is mapped page-locked host memory, region r at doubles 256 r.
#pragma once

#include "portability.cuh"

__global__ void low_rank_fused_kernel(const double* g_new, const double* g_old, const double* x_new,
                                      const double* x_old, double* y, double* s, double* partial_ys,
                                      double* partial_yy, int N);
__global__ void search_direc_dot_kernel(const double* s, const double* grad, const double* y, const double* Hinv_y,
                                        const double* direc, double* partial_sg, double* partial_yw,
                                        double* partial_yu, int N);
__global__ void update_direc_kernel(const double* s, const double* Hinv_y, double c1, double c2, double* direc, int N);

// y = g_new - g_old, s = x_new - x_old; returns ys = y . s and yy = y . y.
// Uses partials regions 0 and 1; returns after `stream` has drained.
void launch_low_rank(const double* g_new, const double* g_old, const double* x_new, const double* x_old, double* y,
                     double* s, double& ys, double& yy, int N, double* partials, cudaStream_t stream);

// On entry direc = u = H'^-1 grad and Hinv_y = w = H'^-1 y; on return
// direc = u + c1 s - c2 w with c2 = (s . grad) / ys and
// c1 = (1/reg + (y . w) / ys) (s . grad) / ys - (y . u) / ys, which is
// (1/reg) B^-1 grad for the inverse BFGS update B^-1 of reg H'^-1 with the pair
// (s, y). Requires ys != 0. Uses partials regions 0 to 2; the update is queued
// on `stream` and not waited for.
void launch_low_rank_search_direc(double* direc, const double* Hinv_y, const double* grad, const double* y,
                                  const double* s, double ys, double reg, int N, double* partials,
                                  cudaStream_t stream);
