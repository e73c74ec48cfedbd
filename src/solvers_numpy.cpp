#include "solvers_numpy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"
#include "solver_arguments.h"

namespace py = pybind11;

namespace {

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Shape checks shared by the solvers, in the order their errors are reported,
// then the size limits of the core, before any conversion or allocation.
ProblemSize check_shapes(const py::array& M, const py::array& a, const py::array& b) {
  if (M.ndim() != 2) throw std::runtime_error("M must be a 2D array");
  if (a.ndim() != 1 || b.ndim() != 1) throw std::runtime_error("a and b must be 1D arrays");
  if (a.shape(0) != M.shape(0) || b.shape(0) != M.shape(1)) {
    throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
  }
  return check_problem_size(M.shape(0), M.shape(1));
}

// One pass over a weight vector of any layout.
WeightSummary summarize(const HostArray& weights) {
  const auto values = weights.unchecked<1>();
  return summarize_weights(values.shape(0), [&](int64_t i) { return values(static_cast<py::ssize_t>(i)); });
}

// The "x0" keyword as n + m consecutive doubles; empty when it is absent.
std::vector<double> initial_point(const py::kwargs& kwargs, int n, int m) {
  std::vector<double> x0_storage;
  if (!kwargs.contains("x0")) return x0_storage;
  // A value NumPy cannot convert raises NumPy's own error here.
  const py::object value = kwargs["x0"];
  const HostArray x0(value);
  const int length = n + m;
  if (x0.ndim() != 1 || x0.shape(0) != length) throw std::runtime_error("x0 must be a 1D array of length n + m");
  const auto values = x0.unchecked<1>();
  x0_storage.resize(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) x0_storage[static_cast<size_t>(i)] = values(i);
  return x0_storage;
}

// The initial point must be finite where the core reads it: the entries of
// dropped rows and columns are not read, so a returned dual with its -inf
// entries can start the next solve.
void check_initial_point(const std::vector<double>& x0, const HostArray& a, const HostArray& b) {
  const auto a_values = a.unchecked<1>();
  const auto b_values = b.unchecked<1>();
  const py::ssize_t n = a_values.shape(0);
  for (size_t k = 0; k < x0.size(); ++k) {
    const py::ssize_t i = static_cast<py::ssize_t>(k);
    const bool on_support = i < n ? a_values(i) > 0.0 : b_values(i - n) > 0.0;
    if (on_support && !std::isfinite(x0[k])) refuse_initial_point(static_cast<int64_t>(k), x0[k]);
  }
}

// The problem on the support: the rows with a_i > 0 and the columns with
// b_j > 0. Rows and columns of zero weight carry no mass, and the core needs
// log a and log b; the plan is zero and the dual -inf (log 0) on them.
struct SupportProblem {
  std::vector<size_t> rows;
  std::vector<size_t> cols;
  std::vector<double> M;
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> x0;  // empty without an initial point

  double tol;

  SupportProblem(const double* M_full, const double* a_full, const double* b_full, const std::vector<double>& x0_full,
                 size_t n, size_t m, double core_tol)
      : tol(core_tol) {
    for (size_t i = 0; i < n; ++i) {
      if (a_full[i] > 0.0) rows.push_back(i);
    }
    for (size_t j = 0; j < m; ++j) {
      if (b_full[j] > 0.0) cols.push_back(j);
    }
    M.reserve(rows.size() * cols.size());
    for (const size_t i : rows) {
      for (const size_t j : cols) M.push_back(M_full[i * m + j]);
      a.push_back(a_full[i]);
    }
    for (const size_t j : cols) b.push_back(b_full[j]);
    if (!x0_full.empty()) {
      for (const size_t i : rows) x0.push_back(x0_full[i]);
      for (const size_t j : cols) x0.push_back(x0_full[n + j]);
    }
  }

  CoreProblem core() const {
    return {M.data(), a.data(), b.data(), x0.empty() ? nullptr : x0.data(), static_cast<int>(rows.size()),
            static_cast<int>(cols.size()), tol};
  }

  // The support's plan and dual written into the full-size P and dual.
  void spread(const std::vector<double>& P_support, const std::vector<double>& dual_support, double* P,
              double* dual, size_t n, size_t m) const {
    std::fill(P, P + n * m, 0.0);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < cols.size(); ++c) P[rows[r] * m + cols[c]] = P_support[r * cols.size() + c];
    }
    std::fill(dual, dual + n + m, -std::numeric_limits<double>::infinity());
    for (size_t r = 0; r < rows.size(); ++r) dual[rows[r]] = dual_support[r];
    for (size_t c = 0; c < cols.size(); ++c) dual[n + cols[c]] = dual_support[rows.size() + c];
  }
};

// The weights and the initial point as the core takes them (MassScale):
// divided by the scale, and alpha moved by the dual shift; the caller's own
// arrays when the scale is 1.
struct ScaledInputs {
  std::vector<double> a_storage;
  std::vector<double> b_storage;
  std::vector<double> x0;
  const double* a;
  const double* b;

  ScaledInputs(const double* a_in, const double* b_in, const std::vector<double>& x0_in, size_t n, size_t m,
               const MassScale& mass)
      : x0(x0_in), a(a_in), b(b_in) {
    if (mass.identity()) return;
    a_storage.assign(a_in, a_in + n);
    b_storage.assign(b_in, b_in + m);
    for (double& w : a_storage) w /= mass.scale;
    for (double& w : b_storage) w /= mass.scale;
    a = a_storage.data();
    b = b_storage.data();
    for (size_t i = 0; i < n && i < x0.size(); ++i) x0[i] -= mass.dual_shift;
  }
};

// The core's plan and dual in the caller's scale (MassScale).
void to_caller_scale(const MassScale& mass, double* P, double* dual, size_t n, size_t m) {
  if (mass.identity()) return;
  for (size_t k = 0; k < n * m; ++k) P[k] *= mass.scale;
  for (size_t i = 0; i < n; ++i) dual[i] += mass.dual_shift;
}

// The part both solvers share once the arguments are checked: contiguous
// inputs, the checks of M, the masses scaled, the problem on the support when
// some weights are zero, new outputs, the core call, the result dictionary
// and the report. `core` is called with the problem the core solves, its
// plan, &niter, its dual, the hook and the interrupt query.
template <typename CoreCall>
py::dict solve(const char* solver, const HostArray& M, const HostArray& a, const HostArray& b,
               const std::vector<double>& x0, ProblemSize size, const CheckedValues& values, double reg,
               double tol, int max_iter, int verbose, const py::object& callback, CoreCall core) {
  const int n = size.n;
  const int m = size.m;
  const ProblemSize support = values.support;
  const MassScale& mass = values.mass;
  // The core reads the inputs as consecutive row-major doubles; C-contiguous
  // arrays are used in place, any other layout is copied once.
  const ContiguousArray M_c(M);
  const ContiguousArray a_c(a);
  const ContiguousArray b_c(b);
  check_costs(summarize_costs(M_c.data(), n, m, a_c.data(), b_c.data()), reg);
  const ScaledInputs inputs(a_c.data(), b_c.data(), x0, static_cast<size_t>(n), static_cast<size_t>(m), mass);
  const double core_tol = mass.core_tol(tol);

  py::array_t<double> P({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  int niter = 0;
  PythonSession session(verbose, callback, mass);
  if (support.n == n && support.m == m) {
    core(CoreProblem{M_c.data(), inputs.a, inputs.b, inputs.x0.empty() ? nullptr : inputs.x0.data(), n, m, core_tol},
         P.mutable_data(), &niter, dual.mutable_data(), session.hook(), session.interrupt_query());
  } else {
    const SupportProblem reduced(M_c.data(), inputs.a, inputs.b, inputs.x0, static_cast<size_t>(n),
                                 static_cast<size_t>(m), core_tol);
    std::vector<double> P_support(reduced.M.size());
    std::vector<double> dual_support(reduced.a.size() + reduced.b.size());
    core(reduced.core(), P_support.data(), &niter, dual_support.data(), session.hook(), session.interrupt_query());
    reduced.spread(P_support, dual_support, P.mutable_data(), dual.mutable_data(), static_cast<size_t>(n),
                   static_cast<size_t>(m));
  }
  session.raise_if_failed();
  to_caller_scale(mass, P.mutable_data(), dual.mutable_data(), static_cast<size_t>(n), static_cast<size_t>(m));

  py::dict result;
  result["niter"] = niter;
  result["plan"] = P;
  result["dual"] = dual;
  if (verbose > 0) print_report(solver, n, m, reg, tol, max_iter, niter);
  session.raise_if_failed();
  return result;
}

}  // namespace

py::dict sinkhorn_bcd(CostArray M_in, HostArray a, HostArray b, double reg, double tol, int max_iter, int verbose,
                      const py::kwargs& kwargs) {
  const HostArray& M = M_in.array;
  const ProblemSize size = check_shapes(M, a, b);
  const CheckedValues values = check_values(reg, tol, summarize(a), summarize(b));
  const std::vector<double> x0 = initial_point(kwargs, size.n, size.m);
  check_initial_point(x0, a, b);
  const py::object callback = iteration_callback(kwargs);

  return solve("sinkhorn_bcd", M, a, b, x0, size, values, reg, tol, max_iter, verbose, callback,
               [&](const CoreProblem& p, double* P, int* niter, double* dual, const IterationHook& hook,
                   const InterruptQuery&) {
                 cuda_sinkhorn_bcd(p.M, p.a, p.b, P, reg, max_iter, p.tol, p.n, p.m, niter, p.x0, dual, false, false,
                                   hook);
               });
}

py::dict sinkhorn_splr(CostArray M_in, HostArray a, HostArray b, double reg, double tol, int max_iter, int verbose,
                       const py::kwargs& kwargs) {
  const HostArray& M = M_in.array;
  const ProblemSize size = check_shapes(M, a, b);
  const CheckedValues values = check_values(reg, tol, summarize(a), summarize(b));
  check_splr_size(values.support.n, values.support.m);
  const std::vector<double> x0 = initial_point(kwargs, size.n, size.m);
  const SplrOptions options = splr_options(kwargs, values.support.n, values.support.m);
  check_initial_point(x0, a, b);
  const py::object callback = iteration_callback(kwargs);

  return solve("sinkhorn_splr", M, a, b, x0, size, values, reg, tol, max_iter, verbose, callback,
               [&](const CoreProblem& p, double* P, int* niter, double* dual, const IterationHook& hook,
                   const InterruptQuery& interrupted) {
                 cuda_sinkhorn_splr(p.M, p.a, p.b, P, reg, max_iter, p.tol, p.n, p.m, niter, options.density_max,
                                    options.shift_max, options.sparsity_pattern_cycle,
                                    options.candidate_sinkhorn_iter, verbose, p.x0, dual, false, false, hook,
                                    interrupted);
               });
}
