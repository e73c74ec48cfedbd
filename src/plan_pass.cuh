// The plan pass shared by the objective kernel and the line-search kernel: the
// plan entries at a dual point, their row and column sums and, on request, the
// Hessian candidates, in one pass over the cost matrix.
#pragma once

#include <cmath>

#include "portability.cuh"
#include "utils.cuh"

// Blocks of the plan pass: one warp per row on 32 consecutive columns, so M
// and beta are read coalesced.
constexpr unsigned int kPlanBlockX = 32;
constexpr unsigned int kPlanBlockY = 8;

// What one plan pass moves: M along rows, the candidates and their flat
// indices when stored, the duals, and the row and column sums it adds into.
inline double plan_pass_traffic(int n, int m, bool store_T) {
  using namespace nimbrel::traffic;
  const double entries = static_cast<double>(n) * m;
  const double candidates = static_cast<double>(n) * (m - 1);
  const double stored = store_T ? contiguous(candidates) + contiguous(candidates, sizeof(int)) : 0.0;
  return contiguous(entries) + stored + 3 * contiguous(n) + 3 * contiguous(m);
}

// Grid of the plan pass: every column in one row of blocks; rows of blocks up
// to 32 blocks per multiprocessor in all (at least one row, at most one block
// row per kPlanBlockY matrix rows). The blocks walk further rows grid-stride.
dim3 plan_grid(int n, int m);

// T_ij = exp(((alpha_i + beta_j) - M_ij) / reg) for every i < n, j < m, added
// into Trowsums (one atomic per warp and row) and Tcolsums (per-column shared
// slots, one atomic per block and column), which must be zero beforehand.
// With store_T, the candidates j < m - 1 go to Tvalues[i * (m - 1) + j] with
// their flat Hessian index (n + j) * N + i in Tflatind. Blocks of kPlanBlockX x
// kPlanBlockY threads on plan_grid(n, m).
__device__ __forceinline__ void plan_pass(const double* alpha, const double* beta, const double* M, double reg, int n,
                                          int m, bool store_T, double* Trowsums, double* Tcolsums, double* Tvalues,
                                          int* Tflatind) {
  __shared__ double column_slot[kPlanBlockX];
  const int N = n + m - 1;
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.y == 0) column_slot[threadIdx.x] = 0.0;
  __syncthreads();

  double column_sum = 0.0;
  // The lanes of a warp share their row, so all of them take part in every
  // shuffle of the row sum; lanes past the last column contribute 0.
  for (int i = blockIdx.y * blockDim.y + threadIdx.y; i < n; i += blockDim.y * gridDim.y) {
    double t = 0.0;
    if (j < m) {
      t = exp(((alpha[i] + beta[j]) - M[i * m + j]) / reg);
      if (store_T && j < m - 1) {
        Tvalues[i * (m - 1) + j] = t;
        Tflatind[i * (m - 1) + j] = (n + j) * N + i;
      }
    }
    column_sum += t;
    const double row_sum = warp_sum(t);
    if (threadIdx.x == 0) atomicAdd(&Trowsums[i], row_sum);
  }

  atomicAdd(&column_slot[threadIdx.x], column_sum);
  __syncthreads();
  if (threadIdx.y == 0 && j < m) atomicAdd(&Tcolsums[j], column_slot[threadIdx.x]);
}
