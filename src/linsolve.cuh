// Sparse symmetric positive-definite solves A X = B on the device through cuDSS.
// A is an n x n CSR matrix (zero-based int32 row offsets and column indices,
// double values) of which the lower triangle with the diagonal is read; B and X
// are dense, column-major, n x k. A cuDSS call that runs out of memory throws
// nimbrel::OutOfMemory; any other failing one prints
// "cuDSS Error at src/linsolve:<line>: <status>" and ends the process.
#pragma once

#include <cudss.h>

#include <cstddef>

#include "portability.cuh"

// The cuDSS phases one by one, so that a caller can factorize and solve again
// with new values while keeping the reordering and symbolic analysis. The
// descriptors only point at the caller's device arrays, which must stay alive
// and in place until the last phase that reads them; their values may change
// between phases, and must be complete when a phase runs on `stream` (written
// there, or waited for). One host thread at a time.
class SparseCholeskySolver {
 public:
  SparseCholeskySolver();
  ~SparseCholeskySolver();
  SparseCholeskySolver(const SparseCholeskySolver&) = delete;
  SparseCholeskySolver& operator=(const SparseCholeskySolver&) = delete;

  // Each set_ replaces the descriptor of its role.
  void set_A(double* values, int* colind, int* rowptr, int n, size_t nnz);
  void set_b(double* values, int nrows, int ncols);
  void set_x(double* values, int nrows, int ncols);

  void reorder();    // fill-reducing ordering
  void symfac();     // symbolic factorization for that ordering
  void analyze();    // reorder and symfac in one phase
  void factorize();  // numeric factorization of the current values of A
  void solve();      // x = A^-1 b, for every column of b

  // Blocking stream of this solver, created by it: every phase runs on it, so
  // work issued later on it or on the legacy default stream sees the results.
  cudaStream_t stream = nullptr;

 private:
  void release();

  cudssHandle_t handle = nullptr;
  cudssConfig_t config = nullptr;
  cudssData_t data = nullptr;
  cudssMatrix_t A = nullptr;
  cudssMatrix_t b = nullptr;
  cudssMatrix_t x = nullptr;
};

// Solves A x = b for one right-hand side; all arrays in device memory, written
// by work queued on the caller's default stream or waited for. Waits for the
// solve, so work issued afterwards on any stream sees x.
void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* b, double* x, int n, int nnz);

// The same on host arrays: copies them to the device, solves, copies x back.
void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* b,
                                double* x, int n, int nnz);
