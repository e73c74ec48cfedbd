// The SPLR quasi-Newton solver: its state with the background Sinkhorn
// candidate, the search direction and the solver entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "iteration_hook.h"
#include "linsolve.cuh"
#include "portability.cuh"

// Everything one SPLR solve keeps on the device. All device memory is
// allocated by the constructor and released by the destructor; the driver
// reads and writes the members directly. N = dim = n + m - 1 free coordinates
// (beta_{m-1} is held at 0).
class SPLRSolver {
 public:
  SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, unsigned long K_max,
             bool input_on_device);
  ~SPLRSolver();
  SPLRSolver(const SPLRSolver&) = delete;
  SPLRSolver& operator=(const SPLRSolver&) = delete;

  // Background thread bodies: Sinkhorn sweeps on gamma_sinkhorn until
  // stop_sinkhorn is set (at most 1000), or exactly n_iter sweeps.
  void sinkhorn_loop_signal();
  void sinkhorn_loop_fixed(int n_iter);

  // direc = search direction from the sparsified Hessian (val, colind, rowptr
  // with nnz entries), corrected by the last step's pair when low_rank.
  void compute_search_direc(unsigned long nnz, double ys, bool low_rank, bool analyze, int verbose);

  // One exact beta update, then one exact alpha update, of the dual vector x
  // (alpha then beta), queued on `stream`, not waited for.
  void sinkhorn_sweep(double* x, cudaStream_t stream);

  int device;  // the solve's device, current in the background thread too
  int n;
  int m;
  size_t nm;
  size_t n_cand;  // n * (m - 1) candidate plan entries for the Hessian
  size_t dim;
  size_t K_max;
  double reg;
  const double* M;
  double* M_owned;  // device copy of a host cost matrix, else null
  double* ab;       // a then b
  double* log_ab;
  double* gamma;  // current dual vector, alpha then beta
  double* gamma_prev;
  cudaStream_t sinkhorn_stream;
  // Recorded on the sparse solver's stream after the direction is complete;
  // the per-thread stream waits for it before it reads the direction.
  cudaEvent_t direc_ready;
  std::thread sinkhorn_thread;
  std::atomic<bool> stop_sinkhorn;  // the only state shared with the background thread while it runs
  double* gamma_sinkhorn;
  double* grad_sinkhorn;
  double objfn_bcd;
  double gnorm_bcd;
  double* alpha;  // = gamma
  double* beta;   // = gamma + n
  double* grad;   // = rhs
  double* grad_prev;
  double* rhs;  // N x 2 column-major: grad, y
  double* sol;  // N x 2 column-major: direc, Hinv_y
  double* direc;  // = sol
  double* y;      // = rhs + N
  double* s;
  double* Hinv_y;  // = sol + N
  double* val;
  int* flat;
  int* colind;
  int* rowptr;
  double* T_work;
  int* Tflatind;
  double* partials;
  // The background finish step's own partial sums, so that it never shares a
  // buffer with the low-rank correction running at the same time.
  double* sinkhorn_partials;
  SparseCholeskySolver solver;

 private:
  void sinkhorn_finish();
};

// Minimizes the entropic dual objective by sparse-plus-low-rank quasi-Newton
// steps with a Wolfe line search; a step whose objective or gradient
// overflows is replaced by a Sinkhorn sweep, so the result is always a finite
// point when M is finite. Pointers follow the flags as in
// cuda_sinkhorn_bcd; P and dual may be null; niter is a host pointer, written
// after every completed iteration. `hook`, when set, is called after every
// iteration and may stop the solve there.
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool input_on_device, bool output_on_device, const IterationHook& hook = {});
