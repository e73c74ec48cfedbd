// The SPLR quasi-Newton solver: its state with the background Sinkhorn
// candidate, the search direction and the solver entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <thread>

#include "device_resources.cuh"
#include "iteration_hook.h"
#include "linsolve.cuh"
#include "portability.cuh"
#include "splr_context.cuh"

// Everything one SPLR solve keeps on the device. The device memory, the
// mapped buffers, the streams, the events and the sparse solver come from a
// context (splr_context.cuh) that the constructor takes, from the cache when a
// solve of this size left one there, and that the destructor, which first
// waits for the device, gives back when keep_context() was called, else
// destroys; a constructor that fails part way (out of memory) releases what it
// had. The driver reads
// and writes the members directly. N = dim = n + m - 1 free coordinates
// (beta_{m-1} is held at 0).
class SPLRSolver {
 public:
  SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, unsigned long K_max,
             bool input_on_device);
  ~SPLRSolver();
  SPLRSolver(const SPLRSolver&) = delete;
  SPLRSolver& operator=(const SPLRSolver&) = delete;

  // Background thread bodies: Sinkhorn sweeps on gamma_sinkhorn until
  // stop_sinkhorn is set (at most 1000), or exactly n_iter sweeps; both end
  // early, without a finished candidate, once abandon_sinkhorn is set.
  void sinkhorn_loop_signal();
  void sinkhorn_loop_fixed(int n_iter);

  // Starts the background thread on gamma_sinkhorn (seeded by the caller on
  // sinkhorn_stream): the signal-mode loop for a negative n_iter, else n_iter
  // sweeps.
  void start_candidate(int n_iter);

  // Waits for the background thread, asking `interrupted` (when set) every
  // few milliseconds meanwhile; a true answer abandons the candidate. Raises
  // what the thread raised. Whether the last candidate was finished.
  bool join_candidate(const InterruptQuery& interrupted);

  // direc = search direction from the sparsified Hessian (val, colind, rowptr
  // with nnz entries), corrected by the last step's pair when low_rank.
  void compute_search_direc(unsigned long nnz, double ys, bool low_rank, bool analyze, int verbose);

  // One exact beta update, then one exact alpha update, of the dual vector x
  // (alpha then beta), queued on `stream`, not waited for; the beta update
  // uses `workspace` (beta_update_workspace doubles) until it has run.
  void sinkhorn_sweep(double* x, cudaStream_t stream, double* workspace);

  // The solve is over and its work waited for: the context can serve the next.
  void keep_context() { context.keep(); }

  int device;  // the solve's device, current in the background thread too
  int n;
  int m;
  size_t nm;
  size_t n_cand;  // n * (m - 1) candidate plan entries for the Hessian
  size_t dim;
  size_t K_max;
  double reg;
  // The device resources, taken from the solves before this one's when they
  // had its size, and given back to them by keep_context(). The members
  // below are views of them.
  SplrContextLease context;
  const double* M;  // the caller's device array, or the context's copy of the host one
  double* ab;       // a then b
  double* log_ab;
  double* gamma;  // current dual vector, alpha then beta
  double* gamma_prev;
  double* gamma_sinkhorn;
  double* grad_sinkhorn;
  double* grad_prev;
  double* rhs;  // N x 2 column-major: grad, y
  double* sol;  // N x 2 column-major: direc, Hinv_y
  double* s;
  double* val;
  double* selected;  // the kept entries' values before their sort
  int* flat;
  int* colind;
  int* rowptr;
  double* T_work;
  int* Tflatind;
  // The beta updates' workspaces: the driver's, and the background
  // candidate's, whose sweeps run on their own stream.
  double* beta_workspace;
  double* sinkhorn_beta_workspace;
  // The Hessian builds' library temporaries, sized for K_max couplings.
  nimbrel::DeviceWorkspace& sparsification_workspace;
  double* partials;  // mapped
  // The background finish step's own partial sums, so that it never shares a
  // buffer with the low-rank correction running at the same time.
  double* sinkhorn_partials;
  cudaStream_t sinkhorn_stream;
  // Recorded on the per-thread stream once the Hessian and the right-hand
  // sides are written; the sparse solver's stream waits for it.
  cudaEvent_t system_ready;
  // Recorded on the sparse solver's stream after the direction is complete;
  // the per-thread stream waits for it before it reads the direction.
  cudaEvent_t direc_ready;
  double* alpha;   // = gamma
  double* beta;    // = gamma + n
  double* grad;    // = rhs
  double* direc;   // = sol
  double* y;       // = rhs + N
  double* Hinv_y;  // = sol + N
  std::thread sinkhorn_thread;
  // Shared with the background thread while it runs: stop_sinkhorn ends a
  // signal-mode candidate, which is then finished; abandon_sinkhorn ends
  // either kind at its next sweep, unfinished, when the solve is interrupted.
  std::atomic<bool> stop_sinkhorn;
  std::atomic<bool> abandon_sinkhorn;
  std::future<void> sinkhorn_result;  // the background thread's end, or what it raised
  bool candidate_ready = false;       // the last candidate was finished (objfn_bcd, gnorm_bcd)
  double objfn_bcd;
  double gnorm_bcd;
  SparseCholeskySolver& solver;

 private:
  void sinkhorn_finish();
};

// Minimizes the entropic dual objective by sparse-plus-low-rank quasi-Newton
// steps with a Wolfe line search; a step whose objective or gradient
// overflows is replaced by a Sinkhorn sweep, so the result is always a finite
// point when M is finite. Pointers follow the flags as in
// cuda_sinkhorn_bcd; P and dual may be null; niter is a host pointer, written
// after every completed iteration. `hook`, when set, is called after every
// iteration and may stop the solve there; `interrupted`, when set, is asked
// while the driver waits for the background candidate, and stops the
// candidate and the solve. Out of memory throws nimbrel::OutOfMemory (a
// std::bad_alloc) once everything the solve acquired is released.
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool input_on_device, bool output_on_device, const IterationHook& hook = {},
                        const InterruptQuery& interrupted = {});
