#include "sinkhorn_splr.cuh"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <new>

#include "error_check.cuh"
#include "launch_config.cuh"
#include "line_search_kernel.cuh"
#include "line_search_wolfe.h"
#include "low_rank_kernel.cuh"
#include "nvtx_range.h"
#include "phase_timer.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

namespace {

int current_device() {
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  return device;
}

constexpr int kMaxSignalSweeps = 1000;
// How often a wait for the background candidate asks whether the solve was
// interrupted: Ctrl-C is acted on within this time.
constexpr std::chrono::milliseconds kInterruptPollInterval(10);

const char* const kRule = "===========================================================";

}  // namespace

SPLRSolver::SPLRSolver(const double* M_in, const double* a, const double* b, double reg_in, int n_in, int m_in,
                       unsigned long K_max_in, bool input_on_device)
    : device(current_device()),
      n(n_in),
      m(m_in),
      nm(static_cast<size_t>(n_in * m_in)),
      n_cand(static_cast<size_t>(n_in * m_in - n_in)),
      dim(static_cast<size_t>(n_in + m_in - 1)),
      K_max(K_max_in),
      reg(reg_in),
      context(SplrContextKey{device, n_in, m_in, K_max_in, !input_on_device}),
      M(input_on_device ? M_in : context->M_owned.get()),
      ab(context->ab),
      log_ab(context->log_ab),
      gamma(context->gamma),
      gamma_prev(context->gamma_prev),
      gamma_sinkhorn(context->gamma_sinkhorn),
      grad_sinkhorn(context->grad_sinkhorn),
      grad_prev(context->grad_prev),
      rhs(context->rhs),
      sol(context->sol),
      s(context->s),
      val(context->val),
      selected(context->selected),
      flat(context->flat),
      colind(context->colind),
      rowptr(context->rowptr),
      T_work(context->T_work),
      Tflatind(context->Tflatind),
      beta_workspace(context->beta_workspace),
      sinkhorn_beta_workspace(context->sinkhorn_beta_workspace),
      sparsification_workspace(context->sparsification_workspace),
      partials(context->partials),
      sinkhorn_partials(context->sinkhorn_partials),
      sinkhorn_stream(context->sinkhorn_stream),
      system_ready(context->system_ready),
      direc_ready(context->direc_ready),
      alpha(gamma),
      beta(gamma + n_in),
      grad(rhs),
      direc(sol),
      y(rhs + dim),
      Hinv_y(sol + dim),
      stop_sinkhorn(true),
      abandon_sinkhorn(false),
      solver(context->solver) {
  NvtxRange range("SPLRSolver");
  if (!input_on_device) CUDA_CHECK(cudaMemcpy(context->M_owned, M_in, nm * sizeof(double), cudaMemcpyHostToDevice));
  const cudaMemcpyKind kind = input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy(ab, a, n * sizeof(double), kind));
  CUDA_CHECK(cudaMemcpy(ab + n, b, m * sizeof(double), kind));
  compute_log_vector_cuda(ab, log_ab, n + m, cudaStreamPerThread);
  CUDA_CHECK(cudaMemsetAsync(grad_prev, 0, dim * sizeof(double), cudaStreamPerThread));
}

SPLRSolver::~SPLRSolver() {
  // Only reached with a running candidate when an exception leaves the solve.
  if (sinkhorn_thread.joinable()) {
    abandon_sinkhorn = true;
    sinkhorn_thread.join();
  }
  NvtxRange range("~SPLRSolver");
  // The members free their memory next: no queued work may use it then.
  CUDA_CHECK_OR_EXIT(cudaDeviceSynchronize());
}

void SPLRSolver::sinkhorn_sweep(double* x, cudaStream_t stream, double* workspace) {
  compute_optimal_beta(M, x, log_ab + n, x + n, reg, n, m, stream, workspace);
  compute_optimal_alpha(M, x + n, log_ab, x, reg, n, m, stream);
}

void SPLRSolver::sinkhorn_finish() {
  shift_gamma(gamma_sinkhorn, n, m, sinkhorn_stream);
  launch_T_objfn_grad(gamma_sinkhorn, M, ab, reg, n, m, false, true, grad_sinkhorn, objfn_bcd, gnorm_bcd, T_work,
                      Tflatind, sinkhorn_partials, sinkhorn_stream);
}

void SPLRSolver::sinkhorn_loop_signal() {
  // A new host thread starts on device 0; the streams and buffers are the solve's.
  CUDA_CHECK(cudaSetDevice(device));
  // The flags are read once per sweep, after the previous sweep has finished.
  for (int sweep = 0; sweep != kMaxSignalSweeps && !stop_sinkhorn && !abandon_sinkhorn; ++sweep) {
    sinkhorn_sweep(gamma_sinkhorn, sinkhorn_stream, sinkhorn_beta_workspace);
    CUDA_CHECK(cudaStreamSynchronize(sinkhorn_stream));
  }
  if (!abandon_sinkhorn) sinkhorn_finish();
}

void SPLRSolver::sinkhorn_loop_fixed(int n_iter) {
  CUDA_CHECK(cudaSetDevice(device));
  // As above: a count as large as 2^31 - 1 still stops at the next sweep.
  for (int sweep = 0; sweep < n_iter && !abandon_sinkhorn; ++sweep) {
    sinkhorn_sweep(gamma_sinkhorn, sinkhorn_stream, sinkhorn_beta_workspace);
    CUDA_CHECK(cudaStreamSynchronize(sinkhorn_stream));
  }
  if (!abandon_sinkhorn) sinkhorn_finish();
}

void SPLRSolver::start_candidate(int n_iter) {
  abandon_sinkhorn = false;
  candidate_ready = false;
  std::promise<void> finished;
  sinkhorn_result = finished.get_future();
  stop_sinkhorn = n_iter >= 0;
  sinkhorn_thread = std::thread([this, n_iter, finished = std::move(finished)]() mutable {
    // What the thread throws (out of memory) is raised where it is joined.
    try {
      if (n_iter < 0) {
        sinkhorn_loop_signal();
      } else {
        sinkhorn_loop_fixed(n_iter);
      }
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  });
}

bool SPLRSolver::join_candidate(const InterruptQuery& interrupted) {
  if (!sinkhorn_thread.joinable()) return candidate_ready;
  while (sinkhorn_result.wait_for(kInterruptPollInterval) == std::future_status::timeout) {
    if (interrupted && !abandon_sinkhorn && interrupted()) abandon_sinkhorn = true;
  }
  sinkhorn_thread.join();
  sinkhorn_result.get();
  candidate_ready = !abandon_sinkhorn;
  return candidate_ready;
}

void SPLRSolver::compute_search_direc(unsigned long nnz, double ys, bool low_rank, bool analyze, int verbose) {
  NvtxRange range("compute_search_direc");
  PhaseTimer timer(verbose > 2);
  const int N = static_cast<int>(dim);
  const int columns = low_rank ? 2 : 1;
  // The Hessian, the gradient and y were written on the per-thread stream.
  CUDA_CHECK(cudaEventRecord(system_ready, cudaStreamPerThread));
  CUDA_CHECK(cudaStreamWaitEvent(solver.stream, system_ready, 0));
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
      join_candidate({});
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

// The caller's settings of one solve.
struct SplrSettings {
  double reg;
  int n;
  int m;
  double shift_max;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
  int verbose;
};

// What an iteration decides before it moves: the last step's pair and the
// pattern cycle's flags.
struct IterationPlan {
  double ys;
  double yy;
  bool low_rank;   // correct the direction by the last step's pair
  bool analyze;    // first iteration on a new pattern: reanalyze it
  bool update;     // last iteration on this pattern: store T, rebuild after
  bool candidate;  // run the background Sinkhorn candidate
};

// One SPLR solve: the driver's host state around the device state of
// SPLRSolver, with one named step per phase of an iteration. Device work is
// issued on the per-thread stream.
class SplrDriver {
 public:
  SplrDriver(const SplrSettings& settings, const double* M, const double* a, const double* b, double density_max,
             bool input_on_device)
      : settings_(settings),
        d_(clamped_density(density_max)),
        density_min_(0.01 * d_),
        density_(0.1 * d_),
        K_max_(max_kept_entries(settings.n, settings.m, d_)),
        solver_(M, a, b, settings.reg, settings.n, settings.m, K_max_, input_on_device),
        N_(settings.n + settings.m - 1),
        timer_(settings.verbose > 1) {}

  // The start point (x0, or alpha optimal for beta = 0), its objective and
  // gradient, and the first Hessian.
  void initialize(const double* x0, bool input_on_device);

  // At most max_iter iterations, until the gradient norm is below tol.
  void iterate(int max_iter, double tol, int* niter, const IterationHook& hook, const InterruptQuery& interrupted);

  // The dual vector and the plan of the current point; either may be null.
  // Waits for the device.
  void write_outputs(double* P, double* dual, bool output_on_device);

  // The solve is complete: its context can serve the next solve of its size.
  void keep_context() { solver_.keep_context(); }

 private:
  // A NaN density counts as the largest: the Hessian stays within n * (m - 1) entries.
  static double clamped_density(double density_max) {
    const double d = min_of(density_max, 1.0);
    return d < 0 ? 0 : d;
  }

  static unsigned long max_kept_entries(int n, int m, double d) {
    const auto K_max = static_cast<unsigned long>((static_cast<double>(n) * d) * static_cast<double>(m - 1));
    return K_max == 0 ? 1 : K_max;
  }

  void evaluate_at_gamma(bool store_T);
  void sinkhorn_sweep_at_gamma();
  void build_hessian(bool reuse_pattern);
  IterationPlan plan_iteration(int iter);
  void start_candidate();
  void save_history();
  void move_along_direction(bool update);
  bool replace_step_by_sinkhorn_sweep(bool update);
  void consider_candidate(bool update);
  void adapt_density(double g_old);
  void report_low_rank_and_timing(const IterationPlan& plan) const;

  const SplrSettings settings_;
  const double d_;  // density_max clamped to [0, 1]
  const double density_min_;
  double density_;
  const unsigned long K_max_;
  SPLRSolver solver_;
  const int N_;
  double objfn_ = 0.0;
  double gnorm_ = 0.0;
  double gnorm0_ = 0.0;
  double step_ = 1.0;  // the last line search's step, the next one's start
  unsigned long nnz_ = 0;
  PhaseTimer timer_;
};

void SplrDriver::evaluate_at_gamma(bool store_T) {
  NvtxRange range("dual_T_objfn_grad");
  launch_T_objfn_grad(solver_.gamma, solver_.M, solver_.ab, settings_.reg, settings_.n, settings_.m, store_T, true,
                      solver_.grad, objfn_, gnorm_, solver_.T_work, solver_.Tflatind, solver_.partials,
                      cudaStreamPerThread);
}

// One Sinkhorn sweep of gamma, back in the gauge beta_{m-1} = 0.
// Block-coordinate steps never raise the objective, and their log-sum-exp form
// stays finite wherever the point before was.
void SplrDriver::sinkhorn_sweep_at_gamma() {
  NvtxRange range("sinkhorn_sweep");
  solver_.sinkhorn_sweep(solver_.gamma, cudaStreamPerThread, solver_.beta_workspace);
  shift_gamma(solver_.gamma, settings_.n, settings_.m, cudaStreamPerThread);
}

void SplrDriver::build_hessian(bool reuse_pattern) {
  NvtxRange range("dual_sphess");
  const double shift = settings_.reg * min_of(settings_.shift_max, gnorm_);
  const unsigned long K = kept_entries(solver_.n_cand, max_of(min_of(density_, 1.0), 0.0), K_max_);
  launch_sphess(solver_.gamma, solver_.M, solver_.T_work, solver_.Tflatind, settings_.reg, shift, settings_.n,
                settings_.m, static_cast<int>(K), solver_.val, solver_.flat, solver_.colind, solver_.rowptr,
                solver_.selected, solver_.sparsification_workspace, reuse_pattern, cudaStreamPerThread);
  // launch_sphess keeps at most n * (m - 1) couplings, none when m = 1.
  nnz_ = std::min<unsigned long>(K, solver_.n_cand) + N_;
}

void SplrDriver::initialize(const double* x0, bool input_on_device) {
  const int n = settings_.n;
  const int m = settings_.m;
  {
    NvtxRange range("init_dual");
    if (x0 != nullptr) {
      CUDA_CHECK(cudaMemcpy(solver_.gamma, x0, (n + m) * sizeof(double),
                            input_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice));
      shift_gamma(solver_.gamma, n, m, cudaStreamPerThread);
    } else {
      // alpha optimal for beta = 0
      CUDA_CHECK(cudaMemsetAsync(solver_.beta, 0, m * sizeof(double), cudaStreamPerThread));
      compute_optimal_alpha(solver_.M, solver_.beta, solver_.log_ab, solver_.alpha, settings_.reg, n, m,
                            cudaStreamPerThread);
    }
    CUDA_CHECK(cudaMemsetAsync(solver_.gamma_prev, 0, (n + m) * sizeof(double), cudaStreamPerThread));
  }
  evaluate_at_gamma(true);
  if (!is_finite(objfn_) || !is_finite(gnorm_)) {
    // A start far from the solution (x0) can overflow the plan; one sweep
    // from it brings every entry of the plan below its marginals.
    sinkhorn_sweep_at_gamma();
    evaluate_at_gamma(true);
  }
  gnorm0_ = gnorm_;
  build_hessian(false);
}

IterationPlan SplrDriver::plan_iteration(int iter) {
  IterationPlan plan{};
  {
    NvtxRange range("compute_low_rank");
    launch_low_rank(solver_.grad, solver_.grad_prev, solver_.gamma, solver_.gamma_prev, solver_.y, solver_.s, plan.ys,
                    plan.yy, N_, solver_.partials, cudaStreamPerThread);
  }
  timer_.checkpoint("low_rank");
  plan.low_rank = iter != 0 && plan.ys > 1e-6 * plan.yy;
  const int r = iter % settings_.sparsity_pattern_cycle;
  plan.analyze = r == 0;
  plan.update = r == settings_.sparsity_pattern_cycle - 1;
  plan.candidate = settings_.candidate_sinkhorn_iter != 0 && r == 0;
  return plan;
}

void SplrDriver::start_candidate() {
  NvtxRange range("compute_sinkhorn_iterate");
  // Seed: the current beta and the alpha optimal for it.
  compute_optimal_alpha(solver_.M, solver_.beta, solver_.log_ab, solver_.gamma_sinkhorn, settings_.reg, settings_.n,
                        settings_.m, solver_.sinkhorn_stream);
  CUDA_CHECK(cudaMemcpyAsync(solver_.gamma_sinkhorn + settings_.n, solver_.beta, settings_.m * sizeof(double),
                             cudaMemcpyDeviceToDevice, solver_.sinkhorn_stream));
  solver_.start_candidate(settings_.candidate_sinkhorn_iter);
}

void SplrDriver::save_history() {
  NvtxRange range("save_history");
  CUDA_CHECK(cudaMemcpy(solver_.gamma_prev, solver_.gamma, N_ * sizeof(double), cudaMemcpyDeviceToDevice));
  CUDA_CHECK(cudaMemcpy(solver_.grad_prev, solver_.grad, N_ * sizeof(double), cudaMemcpyDeviceToDevice));
}

// The line search along direc from gamma_prev, then the point, objective,
// gradient and gradient norm of the step it chose.
void SplrDriver::move_along_direction(bool update) {
  LineSearchResult line_search{};
  {
    NvtxRange range("line_search_wolfe");
    const double t0 = min_of(2.0, max_of(1e-10, min_of(1.5 * step_, 1.0)));
    const double f0 = objfn_;
    const double dg0 = compute_dot_prod_cuda(solver_.grad_prev, solver_.direc, solver_.partials, N_,
                                             cudaStreamPerThread);
    line_search = line_search_wolfe(f0, dg0, t0, [&](double t) {
      double dirderiv = 0.0;
      launch_line_search_computation(solver_.gamma_prev, solver_.direc, t, solver_.M, solver_.ab, settings_.reg,
                                     settings_.n, settings_.m, solver_.gamma, solver_.grad, objfn_, dirderiv,
                                     solver_.T_work, solver_.Tflatind, solver_.partials, update, cudaStreamPerThread);
      return LineSearchEvaluation{objfn_, dirderiv};
    });
    step_ = line_search.step;
  }
  timer_.checkpoint("line_search");

  if (line_search.recompute) {
    {
      NvtxRange range("update_gamma");
      compute_axpy_cuda(solver_.direc, solver_.gamma_prev, step_, solver_.gamma, N_, cudaStreamPerThread);
    }
    evaluate_at_gamma(update);
  } else {
    NvtxRange range("grad_norm");
    gnorm_ = compute_l2_norm_cuda(solver_.grad, solver_.partials, N_, cudaStreamPerThread);
  }
  timer_.checkpoint("grad");
}

// A step whose objective or gradient overflowed is not taken: from the point
// before it, a Sinkhorn sweep moves instead. False, with the point before the
// step restored, when even that is not finite: the solve cannot go on.
bool SplrDriver::replace_step_by_sinkhorn_sweep(bool update) {
  const size_t bytes = (settings_.n + settings_.m) * sizeof(double);
  CUDA_CHECK(cudaMemcpyAsync(solver_.gamma, solver_.gamma_prev, bytes, cudaMemcpyDeviceToDevice,
                             cudaStreamPerThread));
  sinkhorn_sweep_at_gamma();
  evaluate_at_gamma(update);
  if (is_finite(objfn_) && is_finite(gnorm_)) return true;
  CUDA_CHECK(cudaMemcpyAsync(solver_.gamma, solver_.gamma_prev, bytes, cudaMemcpyDeviceToDevice,
                             cudaStreamPerThread));
  evaluate_at_gamma(update);
  return false;
}

// The background candidate replaces the iterate when its objective is lower
// and its gradient norm not ten times larger.
void SplrDriver::consider_candidate(bool update) {
  double objfn_bcd = 0.0;
  double gnorm_bcd = 0.0;
  {
    NvtxRange range("objfn_gnorm_bcd");
    objfn_bcd = solver_.objfn_bcd;
    gnorm_bcd = solver_.gnorm_bcd;
  }
  const bool use_sinkhorn_iter =
      is_finite(objfn_bcd) && is_finite(gnorm_bcd) && objfn_ > objfn_bcd && 10 * gnorm_ > gnorm_bcd;
  if (settings_.verbose > 1) {
    std::cout << "[sinkhorn] ------------------------------------------------" << std::endl;
    std::cout << "║ objfn = " << objfn_ << ", objfn_bcd = " << objfn_bcd << std::endl;
    std::cout << "║ gnorm = " << gnorm_ << ", gnorm_bcd = " << gnorm_bcd << std::endl;
    std::cout << "║ use_sinkhorn_iter = " << use_sinkhorn_iter << std::endl;
    std::cout << kRule << std::endl;
  }
  if (!use_sinkhorn_iter) return;
  {
    NvtxRange range("update_gamma_sinkhorn");
    CUDA_CHECK(cudaMemcpy(solver_.gamma, solver_.gamma_sinkhorn, N_ * sizeof(double), cudaMemcpyDeviceToDevice));
  }
  evaluate_at_gamma(update);
}

// At a pattern rebuild: denser when the gradient norm rose during the
// iteration while still below its initial value, sparser otherwise.
void SplrDriver::adapt_density(double g_old) {
  const double factor = gnorm0_ > g_old && gnorm_ > g_old ? 1.1 : 0.99;
  density_ = std::min(std::max(factor * density_, density_min_), d_);
}

void SplrDriver::report_low_rank_and_timing(const IterationPlan& plan) const {
  std::cout << "[lowrank]--------------------------------------------------" << std::endl;
  std::cout << "║ ys = " << plan.ys << ", yy = " << plan.yy << std::endl;
  std::cout << "║ low_rank = " << plan.low_rank << ", analyze = " << plan.analyze << ", update = " << plan.update
            << std::endl;
  std::cout << kRule << std::endl;
  std::cout << "[timing]---------------------------------------------------" << std::endl;
  std::cout << "║ low_rank = " << timer_["low_rank"] << ", search_direc = " << timer_["search_direc"] << std::endl;
  std::cout << "║ line_search = " << timer_["line_search"] << std::endl;
  std::cout << "║ grad = " << timer_["grad"] << ", sphess = " << timer_["sphess"] << std::endl;
  std::cout << kRule << std::endl;
  std::cout << std::endl;
}

void SplrDriver::iterate(int max_iter, double tol, int* niter, const IterationHook& hook,
                         const InterruptQuery& interrupted) {
  for (int iter = 0; iter < max_iter;) {
    if (settings_.verbose >= 1) {
      std::cout << "iter = " << iter << ", objval = " << objfn_ << ", ||grad|| = " << gnorm_ << std::endl;
    }
    timer_.restart();
    if (gnorm_ < tol || !is_finite(objfn_)) break;

    const IterationPlan plan = plan_iteration(iter);
    if (plan.candidate) start_candidate();
    solver_.compute_search_direc(nnz_, plan.ys, plan.low_rank, plan.analyze, settings_.verbose);
    timer_.checkpoint("search_direc");
    save_history();
    // An interrupted candidate is not finished: the hook below then stops.
    const bool candidate_ready = plan.candidate && solver_.join_candidate(interrupted);

    const double g_old = gnorm_;
    move_along_direction(plan.update);
    if (!is_finite(objfn_) || !is_finite(gnorm_)) {
      if (!replace_step_by_sinkhorn_sweep(plan.update)) break;
    }
    if (candidate_ready) consider_candidate(plan.update);
    if (plan.update) adapt_density(g_old);
    build_hessian(!plan.update);
    timer_.checkpoint("sphess");
    if (settings_.verbose > 1) report_low_rank_and_timing(plan);

    ++iter;
    *niter = iter;
    if (hook && !hook(IterationReport{iter, gnorm_, objfn_})) break;
    if (solver_.abandon_sinkhorn) break;  // interrupted while it waited for the candidate
  }
}

void SplrDriver::write_outputs(double* P, double* dual, bool output_on_device) {
  {
    NvtxRange range("output_result");
    const int n = settings_.n;
    const int m = settings_.m;
    if (dual != nullptr) {
      CUDA_CHECK(cudaMemcpy(dual, solver_.gamma, (n + m) * sizeof(double),
                            output_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost));
    }
    if (P != nullptr) {
      if (output_on_device) {
        compute_transport_plan(solver_.M, solver_.alpha, solver_.beta, P, settings_.reg, n, m);
      } else {
        compute_transport_plan(solver_.M, solver_.alpha, solver_.beta, solver_.T_work, settings_.reg, n, m);
        CUDA_CHECK(cudaMemcpy(P, solver_.T_work, solver_.nm * sizeof(double), cudaMemcpyDeviceToHost));
      }
    }
  }
  CUDA_CHECK(cudaDeviceSynchronize());
}

}  // namespace

void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool input_on_device, bool output_on_device, const IterationHook& hook,
                        const InterruptQuery& interrupted) {
  const SplrSettings settings{reg, n, m, shift_max, sparsity_pattern_cycle, candidate_sinkhorn_iter, verbose};
  bool reported = false;  // an iteration was reported through `hook`
  const IterationHook reporting = [&](const IterationReport& report) {
    reported = true;
    return !hook || hook(report);
  };
  for (bool retried = false;; retried = true) {
    try {
      SplrDriver driver(settings, M, a, b, density_max, input_on_device);
      driver.initialize(x0, input_on_device);
      driver.iterate(max_iter, tol, niter, reporting, interrupted);
      driver.write_outputs(P, dual, output_on_device);
      driver.keep_context();
      return;
    } catch (const std::bad_alloc&) {
      // The cached contexts of other sizes hold device and page-locked
      // memory this solve may need: released, and the solve runs once more,
      // unless it has already reported an iteration, which it would report
      // again (the caller hears of the failure and can call again).
      if (release_splr_contexts() == 0 || retried || reported) throw;
    }
  }
}
