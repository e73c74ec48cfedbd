#include "solvers_torch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <pybind11/numpy.h>
#include <torch/csrc/utils/pybind.h>

#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"
#include "solver_arguments.h"
#include "torch_device.h"
#include "torch_out_of_memory.h"

namespace py = pybind11;

namespace {

// Shape checks shared by the solvers, in the order their errors are reported,
// then the size limits of the core, before any conversion or device work.
ProblemSize check_shapes(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b) {
  if (M.dim() != 2) throw std::runtime_error("M must be a 2D tensor");
  if (a.dim() != 1 || b.dim() != 1) throw std::runtime_error("a and b must be 1D tensors");
  if (a.size(0) != M.size(0) || b.size(0) != M.size(1)) {
    throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
  }
  return check_problem_size(M.size(0), M.size(1));
}

// A weight tensor as passed, read where it lives in double precision; the
// three numbers reach the host in one transfer. The index of a bad entry is
// looked up only when there is one.
WeightSummary summarize(const at::Tensor& weights) {
  const at::Tensor values = weights.detach().to(at::kDouble);
  const at::Tensor invalid = at::logical_not(at::isfinite(values)).logical_or_(values < 0);
  const at::Tensor min_positive = values.masked_fill(values <= 0, std::numeric_limits<double>::infinity()).amin();
  const at::Tensor numbers = at::stack({invalid.any().to(at::kDouble), (values > 0).sum().to(at::kDouble),
                                        values.sum(), min_positive})
                                 .cpu();
  const double* read = numbers.data_ptr<double>();
  WeightSummary summary{-1, 0.0, static_cast<int64_t>(read[1]), read[2], read[3]};
  if (read[0] != 0.0) {
    summary.first_invalid = invalid.nonzero()[0][0].item<int64_t>();
    summary.invalid_value = values[summary.first_invalid].item<double>();
  }
  return summary;
}

// A cost matrix of complex numbers would lose its imaginary part in the
// conversion to float64.
void check_cost_dtype(const at::Tensor& M) {
  if (M.is_complex()) refuse_cost_dtype(py::str(py::cast(M).attr("dtype")));
}

// What the checks of M need from the float64 matrix on the support, read on
// its device: row minima and maxima in one reduction, column minima in
// another (NaN propagates through both), and the entries of a refused row or
// the finite magnitudes only when they are needed. `rows` and `cols` give the
// indices in M as passed (undefined: the same).
CostSummary summarize_costs(const at::Tensor& M, const at::Tensor& rows, const at::Tensor& cols) {
  const auto [row_min, row_max] = at::aminmax(M, 1);
  const at::Tensor col_min = at::amin(M, 0);
  const int64_t n = M.size(0);
  const int64_t m = M.size(1);
  // On the host, each as it is (no copy for a CPU tensor).
  const at::Tensor row_low = row_min.cpu();
  const at::Tensor row_high = row_max.cpu();
  const at::Tensor column_low_host = col_min.cpu();
  const double* low = row_low.data_ptr<double>();
  const double* high = row_high.data_ptr<double>();
  const double* column_low = column_low_host.data_ptr<double>();
  const auto original_row = [&](int64_t i) { return rows.defined() ? rows[i].item<int64_t>() : i; };
  const auto original_col = [&](int64_t j) { return cols.defined() ? cols[j].item<int64_t>() : j; };

  CostSummary costs;
  bool any_infinite = false;
  for (int64_t i = 0; i < n; ++i) {
    if (!(low[i] > -std::numeric_limits<double>::infinity())) {  // NaN or -inf in this row
      const at::Tensor row = M[i];
      const int64_t j = at::logical_or(at::isnan(row), at::isneginf(row)).nonzero()[0][0].item<int64_t>();
      costs.bad_row = original_row(i);
      costs.bad_col = original_col(j);
      costs.bad_value = row[j].item<double>();
      return costs;
    }
    if (low[i] == std::numeric_limits<double>::infinity() && costs.row_without_finite < 0) {
      costs.row_without_finite = original_row(i);
    }
    if (std::isfinite(high[i])) {
      costs.largest_magnitude = std::max({costs.largest_magnitude, std::fabs(low[i]), std::fabs(high[i])});
    } else {
      any_infinite = true;
    }
  }
  for (int64_t j = 0; j < m && costs.col_without_finite < 0; ++j) {
    if (column_low[j] == std::numeric_limits<double>::infinity()) costs.col_without_finite = original_col(j);
  }
  if (any_infinite) {
    // +inf entries (pairs that may not be matched) have no magnitude.
    costs.largest_magnitude = at::where(at::isfinite(M), M.abs(), 0.0).max().item<double>();
  }
  return costs;
}

// One solve from the checked shapes and values on. Construction brings the
// inputs and the "x0" keyword to contiguous float64 tensors on the working
// device and makes that device current until the object is gone; run() makes
// the outputs, calls the core and returns the result dictionary.
class TensorSolve {
 public:
  TensorSolve(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, ProblemSize size,
              const CheckedValues& values, const py::kwargs& kwargs)
      : n_(size.n),
        m_(size.m),
        support_(values.support),
        mass_(values.mass),
        src_options_(M.options()),
        options_(torch_device::working_options(M.device())),
        // A float64 tensor already on the working device is used unchanged.
        M_(M.to(options_)),
        a_(a.to(options_)),
        b_(b.to(options_)),
        device_guard_(options_.device()) {
    M_ = M_.contiguous();
    a_ = a_.contiguous();
    b_ = b_.contiguous();
    if (kwargs.contains("x0")) {
      const at::Tensor x0 = kwargs["x0"].cast<at::Tensor>();
      if (x0.dim() != 1 || x0.size(0) != n_ + m_) throw std::runtime_error("x0 must be a 1D tensor of length n + m");
      x0_storage_ = x0.to(options_).contiguous();
    }
    callback_ = iteration_callback(kwargs);
  }

  // `core` is called with the problem the core solves (pointers to the
  // working device's memory), its plan and dual, &niter, the hook and the
  // interrupt query.
  template <typename CoreCall>
  py::dict run(const char* solver, double reg, double tol, int max_iter, int verbose, CoreCall core) {
    if (x0_storage_.defined()) check_initial_point();

    // Rows and columns of zero weight carry no mass: the core solves the
    // problem on the others (where log a and log b exist), and the plan is
    // zero and the dual -inf (log 0) on them.
    const bool reduced = support_.n != n_ || support_.m != m_;
    at::Tensor M = M_;
    at::Tensor a = a_;
    at::Tensor b = b_;
    at::Tensor x0 = x0_storage_;
    at::Tensor rows;
    at::Tensor cols;
    if (reduced) {
      rows = at::nonzero(a_ > 0).squeeze(1);
      cols = at::nonzero(b_ > 0).squeeze(1);
      M = M_.index_select(0, rows).index_select(1, cols).contiguous();
      a = a_.index_select(0, rows);
      b = b_.index_select(0, cols);
      if (x0.defined()) x0 = at::cat({x0.index_select(0, rows), x0.slice(0, n_).index_select(0, cols)});
    }
    check_costs(summarize_costs(M, rows, cols), reg);
    const int n = support_.n;
    const int m = support_.m;
    if (!mass_.identity()) {
      a = a / mass_.scale;
      b = b / mass_.scale;
      if (x0.defined()) x0 = at::cat({x0.slice(0, 0, n) - mass_.dual_shift, x0.slice(0, n)});
    }
    at::Tensor P = at::empty({static_cast<int64_t>(n), static_cast<int64_t>(m)}, options_);
    at::Tensor dual = at::empty({static_cast<int64_t>(n) + m}, options_);

    int niter = 0;
    PythonSession session(verbose, callback_, mass_);
    torch_device::wait_for_torch();
    torch_device::retry_when_out_of_memory([&] {
      core(CoreProblem{M.data_ptr<double>(), a.data_ptr<double>(), b.data_ptr<double>(),
                       x0.defined() ? x0.data_ptr<double>() : nullptr, n, m, mass_.core_tol(tol)},
           P.data_ptr<double>(), &niter, dual.data_ptr<double>(), session.hook(), session.interrupt_query());
    });
    torch_device::wait_for_core();
    session.raise_if_failed();
    if (!mass_.identity()) {
      P.mul_(mass_.scale);
      dual.slice(0, 0, n).add_(mass_.dual_shift);
    }

    if (reduced) {
      at::Tensor support_rows = at::zeros({static_cast<int64_t>(n_), static_cast<int64_t>(m)}, options_);
      support_rows.index_copy_(0, rows, P);
      P = at::zeros({static_cast<int64_t>(n_), static_cast<int64_t>(m_)}, options_);
      P.index_copy_(1, cols, support_rows);
      at::Tensor reduced_dual = dual;
      dual = at::full({static_cast<int64_t>(n_) + m_}, -std::numeric_limits<double>::infinity(), options_);
      dual.index_copy_(0, at::cat({rows, cols + n_}), reduced_dual);
    }

    py::dict result;
    result["niter"] = niter;
    result["plan"] = P.to(src_options_);
    result["dual"] = dual.to(src_options_);
    if (verbose > 0) print_report(solver, n_, m_, reg, tol, max_iter, niter);
    session.raise_if_failed();
    return result;
  }

 private:
  // The initial point must be finite where the core reads it: the entries of
  // dropped rows and columns are not read, so a returned dual with its -inf
  // entries can start the next solve.
  void check_initial_point() const {
    const at::Tensor on_support = at::cat({a_ > 0, b_ > 0});
    const at::Tensor bad = at::logical_not(at::isfinite(x0_storage_)).logical_and_(on_support);
    if (!bad.any().item<bool>()) return;
    const int64_t index = bad.nonzero()[0][0].item<int64_t>();
    refuse_initial_point(index, x0_storage_[index].item<double>());
  }

  const int n_;
  const int m_;
  const ProblemSize support_;
  const MassScale mass_;
  const c10::TensorOptions src_options_;
  const c10::TensorOptions options_;
  at::Tensor M_;
  at::Tensor a_;
  at::Tensor b_;
  const torch_device::DeviceGuard device_guard_;
  at::Tensor x0_storage_;
  py::object callback_;
};

}  // namespace

py::dict torch_sinkhorn_bcd(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                            int verbose, const py::kwargs& kwargs) {
  return raising_out_of_memory_as_torch([&] {
    check_cost_dtype(M);
    const ProblemSize size = check_shapes(M, a, b);
    const CheckedValues values = check_values(reg, tol, summarize(a), summarize(b));
    TensorSolve solve(M, a, b, size, values, kwargs);
    return solve.run("torch_sinkhorn_bcd", reg, tol, max_iter, verbose,
                     [&](const CoreProblem& p, double* P, int* niter, double* dual, const IterationHook& hook,
                         const InterruptQuery&) {
                       cuda_sinkhorn_bcd(p.M, p.a, p.b, P, reg, max_iter, p.tol, p.n, p.m, niter, p.x0, dual, true,
                                         true, hook);
                     });
  });
}

py::dict torch_sinkhorn_splr(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                             int verbose, const py::kwargs& kwargs) {
  return raising_out_of_memory_as_torch([&] {
    check_cost_dtype(M);
    const ProblemSize size = check_shapes(M, a, b);
    const CheckedValues values = check_values(reg, tol, summarize(a), summarize(b));
    check_splr_size(values.support.n, values.support.m);
    TensorSolve solve(M, a, b, size, values, kwargs);
    const SplrOptions options = splr_options(kwargs, values.support.n, values.support.m);
    return solve.run("torch_sinkhorn_splr", reg, tol, max_iter, verbose,
                     [&](const CoreProblem& p, double* P, int* niter, double* dual, const IterationHook& hook,
                         const InterruptQuery& interrupted) {
                       cuda_sinkhorn_splr(p.M, p.a, p.b, P, reg, max_iter, p.tol, p.n, p.m, niter,
                                          options.density_max, options.shift_max, options.sparsity_pattern_cycle,
                                          options.candidate_sinkhorn_iter, verbose, p.x0, dual, true, true, hook,
                                          interrupted);
                     });
  });
}

namespace {

// M (B, n, m) or (n, m), a (B, n) or (n,), b (B, m) or (m,), at least one of
// them with the batch dimension, before any conversion or device work.
BcdBatch check_batch_shapes(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b) {
  if (M.dim() != 2 && M.dim() != 3) throw std::runtime_error("M must be a 2D or 3D tensor");
  if ((a.dim() != 1 && a.dim() != 2) || (b.dim() != 1 && b.dim() != 2)) {
    throw std::runtime_error("a and b must be 1D or 2D tensors");
  }
  BcdBatch batch;
  batch.shared_cost = M.dim() == 2;
  batch.shared_source = a.dim() == 1;
  batch.shared_target = b.dim() == 1;
  if (batch.shared_cost && batch.shared_source && batch.shared_target) {
    throw std::runtime_error("A batch needs a leading batch dimension: M of shape (B, n, m), a of (B, n) or b of (B, m)");
  }
  int64_t count = -1;
  for (const auto& [shared, input] : {std::pair<bool, const at::Tensor*>{batch.shared_cost, &M},
                                      {batch.shared_source, &a}, {batch.shared_target, &b}}) {
    if (shared) continue;
    if (count >= 0 && count != input->size(0)) {
      throw std::runtime_error("Batch size mismatch: M, a and b that have a batch dimension must have the same "
                               "leading size B");
    }
    count = input->size(0);
  }
  if (a.size(-1) != M.size(-2) || b.size(-1) != M.size(-1)) {
    throw std::runtime_error("Shape mismatch: M is [B x n x m] or [n x m], a should be [B x n] or length n, b should "
                             "be [B x m] or length m");
  }
  if (count > std::numeric_limits<int>::max()) throw std::runtime_error("The batch holds too many problems");
  batch.count = static_cast<int>(count);
  return batch;
}

// Problem p's slice of a batched input, or the shared input itself.
at::Tensor problem_of(const at::Tensor& x, bool shared, int p) { return shared ? x : x[p]; }

}  // namespace

py::dict torch_sinkhorn_bcd_batch(at::Tensor M_in, at::Tensor a_in, at::Tensor b_in, double reg, double tol,
                                  int max_iter, int verbose, const py::kwargs& kwargs) {
  return raising_out_of_memory_as_torch([&] {
    check_cost_dtype(M_in);
    BcdBatch batch = check_batch_shapes(M_in, a_in, b_in);
    const ProblemSize size = check_problem_size(M_in.size(-2), M_in.size(-1));
    const int count = batch.count;
    const int n = size.n;
    const int m = size.m;
    const int64_t dual_size = static_cast<int64_t>(n) + m;
    const c10::TensorOptions src_options = M_in.options();
    const c10::TensorOptions options = torch_device::working_options(M_in.device());
    const at::Tensor M = M_in.to(options).contiguous();
    const at::Tensor a = a_in.to(options).contiguous();
    const at::Tensor b = b_in.to(options).contiguous();
    const torch_device::DeviceGuard device_guard(options.device());
    at::Tensor x0;
    if (kwargs.contains("x0")) {
      x0 = kwargs["x0"].cast<at::Tensor>();
      if (x0.dim() != 2 || x0.size(0) != count || x0.size(1) != dual_size) {
        throw std::runtime_error("x0 must be a 2D tensor of shape (B, n + m)");
      }
      x0 = x0.to(options).contiguous();
      const at::Tensor bad = at::logical_not(at::isfinite(x0)).flatten();
      if (bad.any().item<bool>()) {
        const int64_t index = bad.nonzero()[0][0].item<int64_t>();
        refuse_initial_point(index % dual_size, x0.flatten()[index].item<double>());
      }
    }

    // Each problem checked as the single solver checks it, its errors naming
    // it; its masses scaled and its tolerance made relative to its own mass.
    std::vector<MassScale> masses;
    std::vector<double> tols;
    std::vector<double> scales;
    std::vector<double> shifts;
    for (int p = 0; p < count; ++p) {
      const at::Tensor a_p = problem_of(a, batch.shared_source, p);
      const at::Tensor b_p = problem_of(b, batch.shared_target, p);
      try {
        const CheckedValues values = check_values(reg, tol, summarize(a_p), summarize(b_p));
        if (values.support.n != n || values.support.m != m) {
          throw std::runtime_error("a and b must be positive throughout in a batch; solve a problem with zero "
                                   "weights on its own (sinkhorn_bcd)");
        }
        check_costs(summarize_costs(problem_of(M, batch.shared_cost, p), at::Tensor(), at::Tensor()), reg);
        masses.push_back(values.mass);
        tols.push_back(values.mass.core_tol(tol));
        scales.push_back(values.mass.scale);
        shifts.push_back(values.mass.dual_shift);
      } catch (const std::runtime_error& error) {
        throw std::runtime_error("Problem " + std::to_string(p) + " of the batch: " + error.what());
      }
    }
    // Weights shared by all problems have one total, hence one scale.
    const at::Tensor scale = at::tensor(scales, options.dtype(at::kDouble)).to(options);
    const at::Tensor shift = at::tensor(shifts, options.dtype(at::kDouble)).to(options);
    const at::Tensor a_core = count == 0 ? a : batch.shared_source ? a / scales[0] : a / scale.unsqueeze(1);
    const at::Tensor b_core = count == 0 ? b : batch.shared_target ? b / scales[0] : b / scale.unsqueeze(1);
    if (x0.defined() && count > 0) x0 = at::cat({x0.slice(1, 0, n) - shift.unsqueeze(1), x0.slice(1, n)}, 1);

    at::Tensor P = at::empty({count, n, m}, options);
    at::Tensor dual = at::empty({count, dual_size}, options);
    std::vector<int> niter(static_cast<size_t>(count), 0);
    std::vector<std::vector<double>> errors(static_cast<size_t>(count));
    batch.tols = tols.data();
    // Each problem's errors in the caller's terms, as a single solve's
    // callback sees them; the core's error report covers problems of
    // different masses, so no per-iteration callback here.
    batch.problem_report = [&](int p, const IterationReport& report) {
      errors[p].push_back(masses[p].to_caller(report).error);
    };
    PythonSession session(verbose, py::none());
    if (count > 0) {
      torch_device::wait_for_torch();
      torch_device::retry_when_out_of_memory([&] {
        for (std::vector<double>& history : errors) history.clear();
        cuda_sinkhorn_bcd_batch(M.data_ptr<double>(), a_core.contiguous().data_ptr<double>(),
                                b_core.contiguous().data_ptr<double>(), P.data_ptr<double>(), reg, max_iter, tol, n,
                                m, batch, niter.data(), x0.defined() ? x0.data_ptr<double>() : nullptr,
                                dual.data_ptr<double>(), true, true, session.hook());
      });
      torch_device::wait_for_core();
    }
    session.raise_if_failed();
    if (count > 0) {
      P.mul_(scale.view({count, 1, 1}));
      dual.slice(1, 0, n).add_(shift.unsqueeze(1));
    }

    py::dict result;
    result["niter"] = py::array_t<int>(static_cast<py::ssize_t>(count), niter.data());
    result["plan"] = P.to(src_options);
    result["dual"] = dual.to(src_options);
    result["err"] = error_histories(errors);
    if (verbose > 0) {
      const int most = count > 0 ? *std::max_element(niter.begin(), niter.end()) : 0;
      print_report("torch_sinkhorn_bcd_batch", n, m, reg, tol, max_iter, most);
    }
    return result;
  });
}
