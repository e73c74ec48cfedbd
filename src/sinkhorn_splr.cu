#include "sinkhorn_splr.cuh"

#include <algorithm>
#include <initializer_list>
#include <iostream>

#include "error_check.cuh"
#include "line_search_kernel.cuh"
#include "line_search_wolfe.h"
#include "low_rank_kernel.cuh"
#include "nvtx_range.h"
#include "phase_timer.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

namespace {

constexpr size_t kPartialsBytes = 8192;
constexpr size_t kSinkhornPartialsBytes = 4096;
constexpr int kMaxSignalSweeps = 1000;

const char* const kRule = "===========================================================";

}  // namespace

SPLRSolver::SPLRSolver(const double* M_in, const double* a, const double* b, double reg_in, int n_in, int m_in,
                       unsigned long K_max_in, bool input_on_device)
    : n(n_in),
      m(m_in),
      nm(static_cast<size_t>(n_in * m_in)),
      n_cand(static_cast<size_t>(n_in * m_in - n_in)),
      dim(static_cast<size_t>(n_in + m_in - 1)),
      K_max(K_max_in),
      reg(reg_in),
      M(M_in),
      M_owned(nullptr),
      stop_sinkhorn(true) {
  NvtxRange range("SPLRSolver");
  CUDA_CHECK(cudaGetDevice(&device));
  if (!input_on_device) {
    M_owned = CUDA_ALLOC(double, nm);
    CUDA_CHECK(cudaMemcpy(M_owned, M_in, nm * sizeof(double), cudaMemcpyHostToDevice));
    M = M_owned;
  }
  const size_t nplusm = static_cast<size_t>(n) + m;
  ab = CUDA_ALLOC(double, nplusm);
  log_ab = CUDA_ALLOC(double, nplusm);
  gamma = CUDA_ALLOC(double, nplusm);
  gamma_prev = CUDA_ALLOC(double, nplusm);
  gamma_sinkhorn = CUDA_ALLOC(double, nplusm);
  grad_sinkhorn = CUDA_ALLOC(double, dim);
  grad_prev = CUDA_ALLOC(double, dim);
  rhs = CUDA_ALLOC(double, 2 * dim);
  sol = CUDA_ALLOC(double, 2 * dim);
  grad = rhs;
  direc = sol;
  y = rhs + dim;
  Hinv_y = sol + dim;
  s = CUDA_ALLOC(double, dim);
  val = CUDA_ALLOC(double, K_max + dim);
  flat = CUDA_ALLOC(int, K_max + dim);
  colind = CUDA_ALLOC(int, K_max + dim);
  rowptr = CUDA_ALLOC(int, dim + 1);
  T_work = CUDA_ALLOC(double, n_cand + nplusm);
  Tflatind = CUDA_ALLOC(int, std::max(n_cand, dim));
  CUDA_CHECK(cudaHostAlloc(&partials, kPartialsBytes, cudaHostAllocMapped));
  CUDA_CHECK(cudaHostAlloc(&sinkhorn_partials, kSinkhornPartialsBytes, cudaHostAllocMapped));
  alpha = gamma;
  beta = gamma + n;

  const cudaMemcpyKind kind = input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy(ab, a, n * sizeof(double), kind));
  CUDA_CHECK(cudaMemcpy(ab + n, b, m * sizeof(double), kind));
  compute_log_vector_cuda(ab, log_ab, n + m, cudaStreamPerThread);
  CUDA_CHECK(cudaMemsetAsync(grad_prev, 0, dim * sizeof(double), cudaStreamPerThread));
  CUDA_CHECK(cudaStreamCreate(&sinkhorn_stream));
  CUDA_CHECK(cudaEventCreateWithFlags(&direc_ready, cudaEventDisableTiming));
}

SPLRSolver::~SPLRSolver() {
  // Only reached with a running candidate when an exception leaves the solve.
  if (sinkhorn_thread.joinable()) {
    stop_sinkhorn = true;
    sinkhorn_thread.join();
  }
  NvtxRange range("~SPLRSolver");
  if (M_owned != nullptr) CUDA_CHECK(cudaFree(M_owned));
  for (void* buffer : std::initializer_list<void*>{ab, log_ab, gamma, gamma_prev, gamma_sinkhorn, grad_sinkhorn,
                                                    grad_prev, rhs, sol, s, val, flat, colind, rowptr, T_work,
                                                    Tflatind}) {
    CUDA_CHECK(cudaFree(buffer));
  }
  CUDA_CHECK(cudaFreeHost(partials));
  CUDA_CHECK(cudaFreeHost(sinkhorn_partials));
  CUDA_CHECK(cudaEventDestroy(direc_ready));
  CUDA_CHECK(cudaStreamDestroy(sinkhorn_stream));
}

// One exact beta update, then one exact alpha update, of the candidate.
void SPLRSolver::sinkhorn_sweep() {
  compute_optimal_beta(M, gamma_sinkhorn, log_ab + n, gamma_sinkhorn + n, reg, n, m, sinkhorn_stream);
  compute_optimal_alpha(M, gamma_sinkhorn + n, log_ab, gamma_sinkhorn, reg, n, m, sinkhorn_stream);
}

void SPLRSolver::sinkhorn_finish() {
  shift_gamma(gamma_sinkhorn, n, m, sinkhorn_stream);
  launch_T_objfn_grad(gamma_sinkhorn, M, ab, reg, n, m, false, true, grad_sinkhorn, objfn_bcd, gnorm_bcd, T_work,
                      Tflatind, sinkhorn_partials, sinkhorn_stream);
}

void SPLRSolver::sinkhorn_loop_signal() {
  // A new host thread starts on device 0; the streams and buffers are the solve's.
  CUDA_CHECK(cudaSetDevice(device));
  // The flag is read once per sweep, after the previous sweep has finished.
  for (int sweep = 0; sweep != kMaxSignalSweeps && !stop_sinkhorn; ++sweep) {
    sinkhorn_sweep();
    cudaStreamSynchronize(sinkhorn_stream);
  }
  sinkhorn_finish();
}

void SPLRSolver::sinkhorn_loop_fixed(int n_iter) {
  CUDA_CHECK(cudaSetDevice(device));
  for (int sweep = 0; sweep < n_iter; ++sweep) sinkhorn_sweep();
  sinkhorn_finish();
}

void SPLRSolver::compute_search_direc(unsigned long nnz, double ys, bool low_rank, bool analyze, int verbose) {
  NvtxRange range("compute_search_direc");
  PhaseTimer timer(verbose > 2);
  const int N = static_cast<int>(dim);
  const int columns = low_rank ? 2 : 1;
  solver.set_A(val, colind, rowptr, N, nnz);
  solver.set_b(rhs, N, columns);
  solver.set_x(sol, N, columns);
  if (analyze) {
    {
      NvtxRange phase("reorder");
      solver.reorder();
      timer.checkpoint("reorder");
    }
    // A signal-mode candidate runs only while the reordering does.
    if (!stop_sinkhorn) {
      stop_sinkhorn = true;
      if (sinkhorn_thread.joinable()) sinkhorn_thread.join();
    }
    {
      NvtxRange phase("sym_fac");
      solver.symfac();
      timer.checkpoint("symfac");
    }
  }
  solver.factorize();
  timer.checkpoint("factorize");
  solver.solve();
  timer.checkpoint("solve");
  if (low_rank) launch_low_rank_search_direc(direc, Hinv_y, grad, y, s, ys, reg, N, partials, solver.stream);
  timer.checkpoint("low_rank");
  compute_scaling_inplace_cuda(-reg, direc, N, solver.stream);
  timer.checkpoint("scaling");
  // The driver reads the direction, and the solve's right-hand sides are
  // overwritten, on the per-thread stream: it follows the sparse solver's.
  CUDA_CHECK(cudaEventRecord(direc_ready, solver.stream));
  CUDA_CHECK(cudaStreamWaitEvent(cudaStreamPerThread, direc_ready, 0));

  if (verbose > 2) {
    std::cout << "[search_direc_timing]--------------------------------------" << std::endl;
    std::cout << "║ reorder = " << timer["reorder"] << ", symfac = " << timer["symfac"] << std::endl;
    std::cout << "║ factorize = " << timer["factorize"] << ", solve = " << timer["solve"] << std::endl;
    std::cout << "║ low_rank = " << timer["low_rank"] << ", scaling = " << timer["scaling"] << std::endl;
    std::cout << kRule << std::endl;
  }
}

namespace {

// Kept off-diagonal Hessian entries for a density; at least one.
unsigned long kept_entries(size_t n_cand, double density, unsigned long K_max) {
  const auto K = std::min(K_max, static_cast<unsigned long>(static_cast<double>(n_cand) * density));
  return K == 0 ? 1 : K;
}

}  // namespace

void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool input_on_device, bool output_on_device) {
  // A NaN density counts as the largest: the Hessian stays within n * (m - 1) entries.
  double d = min_of(density_max, 1.0);
  if (d < 0) d = 0;
  const double density_min = 0.01 * d;
  double density = 0.1 * d;
  unsigned long K_max = static_cast<unsigned long>((static_cast<double>(n) * d) * static_cast<double>(m - 1));
  if (K_max == 0) K_max = 1;

  SPLRSolver solver(M, a, b, reg, n, m, K_max, input_on_device);
  const int N = n + m - 1;
  // launch_sphess keeps at most n * (m - 1) couplings, none when m = 1.
  const auto stored_entries = [&](unsigned long K) { return std::min<unsigned long>(K, solver.n_cand) + N; };

  {
    NvtxRange range("init_dual");
    if (x0 != nullptr) {
      CUDA_CHECK(cudaMemcpy(solver.gamma, x0, (n + m) * sizeof(double),
                            input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice));
      shift_gamma(solver.gamma, n, m, cudaStreamPerThread);
    } else {
      // alpha optimal for beta = 0
      CUDA_CHECK(cudaMemsetAsync(solver.beta, 0, m * sizeof(double), cudaStreamPerThread));
      compute_optimal_alpha(solver.M, solver.beta, solver.log_ab, solver.alpha, reg, n, m, cudaStreamPerThread);
    }
    CUDA_CHECK(cudaMemsetAsync(solver.gamma_prev, 0, (n + m) * sizeof(double), cudaStreamPerThread));
  }

  double objfn = 0.0;
  double gnorm = 0.0;
  const auto evaluate_at_gamma = [&](bool store_T) {
    NvtxRange range("dual_T_objfn_grad");
    launch_T_objfn_grad(solver.gamma, solver.M, solver.ab, reg, n, m, store_T, true, solver.grad, objfn, gnorm,
                        solver.T_work, solver.Tflatind, solver.partials, cudaStreamPerThread);
  };
  evaluate_at_gamma(true);
  const double gnorm0 = gnorm;

  unsigned long nnz = 0;
  const auto build_hessian = [&](bool reuse_pattern) {
    NvtxRange range("dual_sphess");
    const double shift = reg * min_of(shift_max, gnorm);
    const unsigned long K = kept_entries(solver.n_cand, max_of(min_of(density, 1.0), 0.0), K_max);
    launch_sphess(solver.gamma, solver.M, solver.T_work, solver.Tflatind, reg, shift, n, m, static_cast<int>(K),
                  solver.val, solver.flat, solver.colind, solver.rowptr, reuse_pattern, cudaStreamPerThread);
    nnz = stored_entries(K);
  };
  build_hessian(false);

  PhaseTimer timer(verbose > 1);
  double step = 1.0;
  const bool candidate_enabled = candidate_sinkhorn_iter != 0;
  int iter = 0;
  while (max_iter > 0) {
    if (verbose >= 1) {
      std::cout << "iter = " << iter << ", objval = " << objfn << ", ||grad|| = " << gnorm << std::endl;
    }
    timer.restart();
    if (gnorm < tol || !is_finite(objfn)) break;

    double ys = 0.0;
    double yy = 0.0;
    {
      NvtxRange range("compute_low_rank");
      launch_low_rank(solver.grad, solver.grad_prev, solver.gamma, solver.gamma_prev, solver.y, solver.s, ys, yy, N,
                      solver.partials, cudaStreamPerThread);
    }
    timer.checkpoint("low_rank");

    const bool low_rank = iter != 0 && ys > 1e-6 * yy;
    const int r = iter % sparsity_pattern_cycle;
    const bool analyze = r == 0;
    const bool update = r == sparsity_pattern_cycle - 1;
    const bool candidate = candidate_enabled && r == 0;

    if (candidate) {
      NvtxRange range("compute_sinkhorn_iterate");
      // Seed: the current beta and the alpha optimal for it.
      compute_optimal_alpha(solver.M, solver.beta, solver.log_ab, solver.gamma_sinkhorn, reg, n, m,
                            solver.sinkhorn_stream);
      CUDA_CHECK(cudaMemcpyAsync(solver.gamma_sinkhorn + n, solver.beta, m * sizeof(double), cudaMemcpyDeviceToDevice,
                                 solver.sinkhorn_stream));
      if (candidate_sinkhorn_iter < 0) {
        solver.stop_sinkhorn = false;
        solver.sinkhorn_thread = std::thread(&SPLRSolver::sinkhorn_loop_signal, &solver);
      } else {
        solver.sinkhorn_thread = std::thread(&SPLRSolver::sinkhorn_loop_fixed, &solver, candidate_sinkhorn_iter);
      }
    }

    solver.compute_search_direc(nnz, ys, low_rank, analyze, verbose);
    timer.checkpoint("search_direc");

    {
      NvtxRange range("save_history");
      CUDA_CHECK(cudaMemcpy(solver.gamma_prev, solver.gamma, N * sizeof(double), cudaMemcpyDeviceToDevice));
      CUDA_CHECK(cudaMemcpy(solver.grad_prev, solver.grad, N * sizeof(double), cudaMemcpyDeviceToDevice));
      if (solver.sinkhorn_thread.joinable()) solver.sinkhorn_thread.join();
    }

    LineSearchResult line_search{};
    {
      NvtxRange range("line_search_wolfe");
      const double t0 = min_of(2.0, max_of(1e-10, min_of(1.5 * step, 1.0)));
      const double f0 = objfn;
      const double dg0 = compute_dot_prod_cuda(solver.grad_prev, solver.direc, solver.partials, N, cudaStreamPerThread);
      line_search = line_search_wolfe(f0, dg0, t0, [&](double t) {
        double dirderiv = 0.0;
        launch_line_search_computation(solver.gamma_prev, solver.direc, t, solver.M, solver.ab, reg, n, m,
                                       solver.gamma, solver.grad, objfn, dirderiv, solver.T_work, solver.Tflatind,
                                       solver.partials, update, cudaStreamPerThread);
        return LineSearchEvaluation{objfn, dirderiv};
      });
      step = line_search.step;
    }
    timer.checkpoint("line_search");

    const double g_old = gnorm;
    if (line_search.recompute) {
      {
        NvtxRange range("update_gamma");
        compute_axpy_cuda(solver.direc, solver.gamma_prev, step, solver.gamma, N, cudaStreamPerThread);
      }
      evaluate_at_gamma(update);
    } else {
      NvtxRange range("grad_norm");
      gnorm = compute_l2_norm_cuda(solver.grad, solver.partials, N, cudaStreamPerThread);
    }
    timer.checkpoint("grad");

    if (candidate) {
      double objfn_bcd = 0.0;
      double gnorm_bcd = 0.0;
      {
        NvtxRange range("objfn_gnorm_bcd");
        objfn_bcd = solver.objfn_bcd;
        gnorm_bcd = solver.gnorm_bcd;
      }
      const bool use_sinkhorn_iter = objfn > objfn_bcd && 10 * gnorm > gnorm_bcd;
      if (verbose > 1) {
        std::cout << "[sinkhorn] ------------------------------------------------" << std::endl;
        std::cout << "║ objfn = " << objfn << ", objfn_bcd = " << objfn_bcd << std::endl;
        std::cout << "║ gnorm = " << gnorm << ", gnorm_bcd = " << gnorm_bcd << std::endl;
        std::cout << "║ use_sinkhorn_iter = " << use_sinkhorn_iter << std::endl;
        std::cout << kRule << std::endl;
      }
      if (use_sinkhorn_iter) {
        {
          NvtxRange range("update_gamma_sinkhorn");
          CUDA_CHECK(
              cudaMemcpy(solver.gamma, solver.gamma_sinkhorn, N * sizeof(double), cudaMemcpyDeviceToDevice));
        }
        evaluate_at_gamma(update);
      }
    }

    if (update) {
      // Denser when the gradient norm rose during the iteration while still below
      // its initial value, sparser otherwise.
      const double factor = gnorm0 > g_old && gnorm > g_old ? 1.1 : 0.99;
      density = std::min(std::max(factor * density, density_min), d);
    }
    build_hessian(!update);
    timer.checkpoint("sphess");

    if (verbose > 1) {
      std::cout << "[lowrank]--------------------------------------------------" << std::endl;
      std::cout << "║ ys = " << ys << ", yy = " << yy << std::endl;
      std::cout << "║ low_rank = " << low_rank << ", analyze = " << analyze << ", update = " << update << std::endl;
      std::cout << kRule << std::endl;
      std::cout << "[timing]---------------------------------------------------" << std::endl;
      std::cout << "║ low_rank = " << timer["low_rank"] << ", search_direc = " << timer["search_direc"] << std::endl;
      std::cout << "║ line_search = " << timer["line_search"] << std::endl;
      std::cout << "║ grad = " << timer["grad"] << ", sphess = " << timer["sphess"] << std::endl;
      std::cout << kRule << std::endl;
      std::cout << std::endl;
    }

    ++iter;
    *niter = iter;
    if (iter == max_iter) break;
  }

  {
    NvtxRange range("output_result");
    if (dual != nullptr) {
      CUDA_CHECK(cudaMemcpy(dual, solver.gamma, (n + m) * sizeof(double),
                            output_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost));
    }
    if (P != nullptr) {
      if (output_on_device) {
        compute_transport_plan(solver.M, solver.alpha, solver.beta, P, reg, n, m);
      } else {
        compute_transport_plan(solver.M, solver.alpha, solver.beta, solver.T_work, reg, n, m);
        CUDA_CHECK(cudaMemcpy(P, solver.T_work, solver.nm * sizeof(double), cudaMemcpyDeviceToHost));
      }
    }
  }
  CUDA_CHECK(cudaDeviceSynchronize());
}
