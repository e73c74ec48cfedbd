// NumPy front end of the batched block-coordinate Sinkhorn solver: a batch of
// problems of one shape checked problem by problem as the single solver checks
// one, then solved by one core call.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sinkhorn_bcd_kernel.cuh"
#include "solvers_numpy.h"

namespace py = pybind11;

namespace {

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct BatchShape {
  int count;
  ProblemSize size;
  BcdBatch layout;
};

// M (B, n, m) or (n, m), a (B, n) or (n,), b (B, m) or (m,), at least one of
// them with the batch dimension, before any conversion or allocation.
BatchShape check_batch_shapes(const py::array& M, const py::array& a, const py::array& b) {
  if (M.ndim() != 2 && M.ndim() != 3) throw std::runtime_error("M must be a 2D or 3D array");
  if ((a.ndim() != 1 && a.ndim() != 2) || (b.ndim() != 1 && b.ndim() != 2)) {
    throw std::runtime_error("a and b must be 1D or 2D arrays");
  }
  const bool shared_cost = M.ndim() == 2;
  const bool shared_source = a.ndim() == 1;
  const bool shared_target = b.ndim() == 1;
  if (shared_cost && shared_source && shared_target) {
    throw std::runtime_error("A batch needs a leading batch dimension: M of shape (B, n, m), a of (B, n) or b of (B, m)");
  }
  std::optional<py::ssize_t> count;
  for (const auto& [shared, input] : {std::pair<bool, const py::array*>{shared_cost, &M}, {shared_source, &a},
                                      {shared_target, &b}}) {
    if (shared) continue;
    if (count.has_value() && *count != input->shape(0)) {
      throw std::runtime_error("Batch size mismatch: M, a and b that have a batch dimension must have the same "
                               "leading size B");
    }
    count = input->shape(0);
  }
  const py::ssize_t n = M.shape(M.ndim() - 2);
  const py::ssize_t m = M.shape(M.ndim() - 1);
  if (a.shape(a.ndim() - 1) != n || b.shape(b.ndim() - 1) != m) {
    throw std::runtime_error("Shape mismatch: M is [B x n x m] or [n x m], a should be [B x n] or length n, b should "
                             "be [B x m] or length m");
  }
  if (*count > std::numeric_limits<int>::max()) throw std::runtime_error("The batch holds too many problems");
  BatchShape shape{static_cast<int>(*count), check_problem_size(n, m), BcdBatch()};
  shape.layout.count = shape.count;
  shape.layout.shared_cost = shared_cost;
  shape.layout.shared_source = shared_source;
  shape.layout.shared_target = shared_target;
  return shape;
}

// The "x0" keyword as count * (n + m) consecutive doubles, one start per
// problem; empty when it is absent.
std::vector<double> batch_initial_points(const py::kwargs& kwargs, int count, int n, int m) {
  std::vector<double> x0;
  if (!kwargs.contains("x0")) return x0;
  const py::object value = kwargs["x0"];
  const ContiguousArray starts(value);
  if (starts.ndim() != 2 || starts.shape(0) != count || starts.shape(1) != static_cast<py::ssize_t>(n) + m) {
    throw std::runtime_error("x0 must be a 2D array of shape (B, n + m)");
  }
  x0.assign(starts.data(), starts.data() + starts.size());
  for (size_t k = 0; k < x0.size(); ++k) {
    if (!std::isfinite(x0[k])) refuse_initial_point(static_cast<int64_t>(k % (static_cast<size_t>(n) + m)), x0[k]);
  }
  return x0;
}

// Problem p's row of a batched input, or the shared input itself.
const double* problem_row(const ContiguousArray& x, bool shared, size_t length, int p) {
  return x.data() + (shared ? 0 : static_cast<size_t>(p) * length);
}

WeightSummary summarize_row(const double* w, int length) {
  return summarize_weights(length, [w](int64_t i) { return w[i]; });
}

}  // namespace

py::dict sinkhorn_bcd_batch(CostArray M_in, HostArray a_in, HostArray b_in, double reg, double tol, int max_iter,
                            int verbose, const py::kwargs& kwargs) {
  const BatchShape shape = check_batch_shapes(M_in.array, a_in, b_in);
  const int count = shape.count;
  const int n = shape.size.n;
  const int m = shape.size.m;
  const BcdBatch& layout = shape.layout;
  std::vector<double> x0 = batch_initial_points(kwargs, count, n, m);

  const ContiguousArray M(M_in.array);
  const ContiguousArray a(a_in);
  const ContiguousArray b(b_in);
  const size_t nm = static_cast<size_t>(n) * m;
  const size_t dual_size = static_cast<size_t>(n) + m;

  // Each problem checked as the single solver checks it, its errors naming it;
  // its masses scaled and its tolerance made relative to its own mass.
  std::vector<MassScale> masses;
  std::vector<double> tols;
  for (int p = 0; p < count; ++p) {
    const double* a_p = problem_row(a, layout.shared_source, n, p);
    const double* b_p = problem_row(b, layout.shared_target, m, p);
    try {
      const CheckedValues values = check_values(reg, tol, summarize_row(a_p, n), summarize_row(b_p, m));
      if (values.support.n != n || values.support.m != m) {
        throw std::runtime_error("a and b must be positive throughout in a batch; solve a problem with zero weights "
                                 "on its own (sinkhorn_bcd)");
      }
      check_costs(summarize_costs(problem_row(M, layout.shared_cost, nm, p), n, m, a_p, b_p), reg);
      masses.push_back(values.mass);
      tols.push_back(values.mass.core_tol(tol));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("Problem " + std::to_string(p) + " of the batch: " + error.what());
    }
  }

  // Weights shared by all problems have one total, hence one scale.
  const auto scaled = [&](const ContiguousArray& w, bool shared, int length) {
    std::vector<double> out(w.data(), w.data() + w.size());
    for (int p = 0; p < (shared ? 1 : count); ++p) {
      for (int i = 0; i < length; ++i) out[static_cast<size_t>(p) * length + i] /= masses[p].scale;
    }
    return out;
  };
  const std::vector<double> a_scaled = count > 0 ? scaled(a, layout.shared_source, n) : std::vector<double>();
  const std::vector<double> b_scaled = count > 0 ? scaled(b, layout.shared_target, m) : std::vector<double>();
  for (int p = 0; p < count && !x0.empty(); ++p) {
    for (int i = 0; i < n; ++i) x0[p * dual_size + i] -= masses[p].dual_shift;
  }

  py::array_t<double> P({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  py::array_t<double> dual({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dual_size)});
  py::array_t<int> niter(static_cast<py::ssize_t>(count));
  BcdBatch core_layout = layout;
  core_layout.tols = tols.data();
  // Each problem's errors in the caller's terms, as a single solve's callback
  // sees them.
  std::vector<std::vector<double>> errors(static_cast<size_t>(count));
  core_layout.problem_report = [&](int p, const IterationReport& report) {
    errors[p].push_back(masses[p].to_caller(report).error);
  };
  // Ctrl-C stops the batch after an iteration; the core's error report covers
  // problems of different masses, so no per-iteration callback here.
  PythonSession session(verbose, py::none());
  if (count > 0) {
    cuda_sinkhorn_bcd_batch(M.data(), a_scaled.data(), b_scaled.data(), P.mutable_data(), reg, max_iter, tol, n, m,
                            core_layout, niter.mutable_data(), x0.empty() ? nullptr : x0.data(), dual.mutable_data(),
                            false, false, session.hook());
  }
  session.raise_if_failed();
  double* plans = P.mutable_data();
  double* duals = dual.mutable_data();
  for (int p = 0; p < count; ++p) {
    if (masses[p].identity()) continue;
    for (size_t k = 0; k < nm; ++k) plans[p * nm + k] *= masses[p].scale;
    for (int i = 0; i < n; ++i) duals[p * dual_size + i] += masses[p].dual_shift;
  }

  py::dict result;
  result["niter"] = niter;
  result["plan"] = P;
  result["dual"] = dual;
  result["err"] = error_histories(errors);
  if (verbose > 0) {
    int most = 0;
    for (int p = 0; p < count; ++p) most = std::max(most, niter.data()[p]);
    print_report("sinkhorn_bcd_batch", n, m, reg, tol, max_iter, most);
  }
  return result;
}
