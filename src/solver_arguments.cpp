#include "solver_arguments.h"

#include <Python.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Totals of a and b may differ by this much relative to the larger one.
// Weights normalized in float32 (common with PyTorch) sum to 1 only within
// about 1e-7 * sqrt(n); a larger gap is a genuine mismatch, for which no plan
// has both marginals: SPLR would report convergence while its last column,
// fixed by the others, absorbs the imbalance, and BCD would run to max_iter.
constexpr double kMassTolerance = 1e-6;

// The largest finite cost magnitude and reg a plan can be computed for: the
// duals reach a few times the largest cost plus reg times a logarithm of at
// most about 750 (of a weight near the smallest double, or of a plan entry),
// and alpha + beta - M must stay finite.
constexpr double kLargestMagnitude = std::numeric_limits<double>::max() / 1024;

// A double with every digit it has, so that two totals that differ show it.
std::string full_precision(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

ProblemSize check_problem_size(int64_t rows, int64_t cols, const char* name) {
  if (rows == 0 || cols == 0) throw std::runtime_error(std::string(name) + " must not be empty");
  if (rows > INT_MAX / cols || rows > INT_MAX - cols) {
    throw std::runtime_error(std::string(name) + " is too large: n * m and n + m must not exceed 2^31 - 1");
  }
  return {static_cast<int>(rows), static_cast<int>(cols)};
}

void check_splr_size(int n, int m) {
  if (n + m - 1 > 46340) {
    throw std::runtime_error("Problem too large for sinkhorn_splr: n + m - 1 must not exceed 46340");
  }
}

void check_reg_and_tol(double reg, double tol) {
  if (!(std::isfinite(reg) && reg > 0.0)) {
    throw std::runtime_error("reg must be positive and finite, got " + full_precision(reg));
  }
  if (!(tol >= 0.0)) throw std::runtime_error("tol must not be negative or NaN, got " + full_precision(tol));
}

void check_weights(const char* name, const WeightSummary& weights) {
  const std::string label(name);
  if (weights.first_invalid >= 0) {
    throw std::runtime_error(label + " must have finite, non-negative entries, got " + label + "[" +
                             std::to_string(weights.first_invalid) + "] = " + full_precision(weights.invalid_value));
  }
  if (weights.positive == 0) throw std::runtime_error(label + " must have at least one positive entry");
}

void check_total_mass(double total_a, double total_b) {
  // Written so that a NaN comparison (infinite totals) refuses too.
  if (!(std::fabs(total_a - total_b) <= kMassTolerance * std::max(total_a, total_b))) {
    char tolerance[16];
    std::snprintf(tolerance, sizeof tolerance, "%g", kMassTolerance);
    throw std::runtime_error("a and b must have the same total mass: sum(a) = " + full_precision(total_a) +
                             " and sum(b) = " + full_precision(total_b) + " differ by more than " + tolerance +
                             " relative");
  }
}

namespace {

// The scale of checked weights; refuses weights whose smallest positive entry
// would vanish (underflow to 0) once scaled.
MassScale mass_scale(const WeightSummary& a, const WeightSummary& b, double reg) {
  MassScale mass;
  mass.total = a.total;
  mass.scale = std::ldexp(1.0, static_cast<int>(std::lround(std::log2(a.total))));
  mass.dual_shift = mass.identity() ? 0.0 : reg * std::log(mass.scale);
  for (const auto& [name, weights] : {std::pair<const char*, const WeightSummary&>{"a", a}, {"b", b}}) {
    if (weights.min_positive / mass.scale == 0.0) {
      throw std::runtime_error(std::string("the weights span more than double precision holds: the smallest "
                                           "positive entry of ") +
                               name + ", " + full_precision(weights.min_positive) +
                               ", vanishes next to the total mass " + full_precision(a.total));
    }
  }
  return mass;
}

}  // namespace

CheckedValues check_values(double reg, double tol, const WeightSummary& a, const WeightSummary& b) {
  check_reg_and_tol(reg, tol);
  check_weights("a", a);
  check_weights("b", b);
  check_total_mass(a.total, b.total);
  // At most n and m, which fit in an int.
  return {{static_cast<int>(a.positive), static_cast<int>(b.positive)}, mass_scale(a, b, reg)};
}

void refuse_cost_dtype(const std::string& dtype) {
  throw std::runtime_error("M must hold real numbers (bool, integer or floating point), got dtype " + dtype);
}

namespace {

// All n weights positive (none given counts as positive).
bool all_positive(const double* weights, int64_t n) {
  if (weights == nullptr) return true;
  for (int64_t i = 0; i < n; ++i) {
    if (!(weights[i] > 0.0)) return false;
  }
  return true;
}

// The largest magnitude of the `count` values, when every one of them is
// finite; -1 when some value is NaN or infinite. Branch-free, so that it runs
// as vector code at memory speed: the common case of a finite M costs one
// plain pass, and only an M with non-finite entries needs the exact one.
double largest_if_all_finite(const double* values, int64_t count) {
  double largest = 0.0;
  unsigned non_finite = 0;
  for (int64_t k = 0; k < count; ++k) {
    const double magnitude = std::fabs(values[k]);
    largest = magnitude > largest ? magnitude : largest;
    non_finite |= static_cast<unsigned>(!(magnitude <= std::numeric_limits<double>::max()));
  }
  return non_finite != 0 ? -1.0 : largest;
}

}  // namespace

CostSummary summarize_costs(const double* M, int64_t n, int64_t m, const double* a, const double* b) {
  CostSummary costs;
  // Every entry on the support and finite: every row and column of it has a
  // finite entry, and no entry is refused.
  if (n > 0 && m > 0 && all_positive(a, n) && all_positive(b, m)) {
    const double largest = largest_if_all_finite(M, n * m);
    if (largest >= 0.0) {
      costs.largest_magnitude = largest;
      return costs;
    }
  }
  std::vector<char> column_has_finite(static_cast<size_t>(m), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (a != nullptr && !(a[i] > 0.0)) continue;
    const double* row = M + i * m;
    bool row_has_finite = false;
    for (int64_t j = 0; j < m; ++j) {
      if (b != nullptr && !(b[j] > 0.0)) continue;
      const double value = row[j];
      if (std::isfinite(value)) {
        row_has_finite = true;
        column_has_finite[static_cast<size_t>(j)] = 1;
        costs.largest_magnitude = std::max(costs.largest_magnitude, std::fabs(value));
      } else if (!(value > 0.0)) {  // NaN or -inf: refused, the rest need not be read
        costs.bad_row = i;
        costs.bad_col = j;
        costs.bad_value = value;
        return costs;
      }
    }
    if (!row_has_finite && costs.row_without_finite < 0) costs.row_without_finite = i;
  }
  for (int64_t j = 0; j < m && costs.col_without_finite < 0; ++j) {
    if ((b == nullptr || b[j] > 0.0) && !column_has_finite[static_cast<size_t>(j)]) costs.col_without_finite = j;
  }
  return costs;
}

namespace {

std::string entry_text(const CostSummary& costs) {
  return "M[" + std::to_string(costs.bad_row) + ", " + std::to_string(costs.bad_col) +
         "] = " + full_precision(costs.bad_value);
}

}  // namespace

void check_costs(const CostSummary& costs, double reg) {
  if (costs.bad_row >= 0) {
    throw std::runtime_error("M must not be NaN or -inf where a and b are positive, got " + entry_text(costs));
  }
  if (costs.row_without_finite >= 0) {
    throw std::runtime_error(
        "M must have a finite entry in every row where a is positive (on the columns where b is positive), row " +
        std::to_string(costs.row_without_finite) + " has none");
  }
  if (costs.col_without_finite >= 0) {
    throw std::runtime_error(
        "M must have a finite entry in every column where b is positive (on the rows where a is positive), "
        "column " +
        std::to_string(costs.col_without_finite) + " has none");
  }
  if (costs.largest_magnitude > kLargestMagnitude) {
    throw std::runtime_error("M leaves no representable plan: its finite entries where a and b are positive reach " +
                             full_precision(costs.largest_magnitude) + " in magnitude, and beyond " +
                             full_precision(kLargestMagnitude) + " the duals and (alpha + beta - M) / reg overflow");
  }
  if (reg > kLargestMagnitude) {
    throw std::runtime_error("reg = " + full_precision(reg) + " leaves no representable plan: beyond " +
                             full_precision(kLargestMagnitude) + " the duals, reg times a logarithm, overflow");
  }
  // alpha + beta - M is rounded to a relative 2^-53 of the largest of them;
  // once that rounding, divided by reg, reaches 1, rounding decides the plan.
  const double rounding = costs.largest_magnitude * std::numeric_limits<double>::epsilon();
  if (reg < rounding) {
    throw std::runtime_error("reg = " + full_precision(reg) +
                             " leaves no representable plan for costs up to " +
                             full_precision(costs.largest_magnitude) +
                             " in magnitude: the exponents (alpha + beta - M) / reg would be decided by rounding; "
                             "reg must be at least " +
                             full_precision(rounding) + " (2^-52 times the largest cost)");
  }
}

void check_costs_are_numbers(const CostSummary& costs) {
  if (costs.bad_row >= 0) throw std::runtime_error("M must not be NaN or -inf, got " + entry_text(costs));
}

IterationReport MassScale::to_caller(const IterationReport& report) const {
  if (identity() && total == 1.0) return report;
  // f = reg sum(T) - <alpha, a> - <beta, b> with T, a and b times scale and
  // alpha plus dual_shift: scale times the core's f less dual_shift * sum(a).
  return {report.iteration, report.error * (scale / total), scale * report.objective - dual_shift * total};
}

void refuse_initial_point(int64_t index, double value) {
  throw std::runtime_error("x0 must be finite for the rows of positive a and the columns of positive b, got x0[" +
                           std::to_string(index) + "] = " + full_precision(value));
}

SplrOptions splr_options(const py::kwargs& kwargs, int n, int m) {
  SplrOptions options{std::min(1.0, 10.0 / static_cast<double>(std::min(n, m))), 0.001, 30, 3};
  if (kwargs.contains("density")) {
    options.density_max = kwargs["density"].cast<double>();
    if (options.density_max > 1.0) options.density_max = 1.0;
    if (options.density_max < 0.0) options.density_max = 0.0;
  }
  if (kwargs.contains("shift")) {
    options.shift_max = kwargs["shift"].cast<double>();
    if (options.shift_max < 0.0) options.shift_max = 0.0;
  }
  if (kwargs.contains("sparsity_pattern_cycle")) {
    options.sparsity_pattern_cycle = kwargs["sparsity_pattern_cycle"].cast<int>();
  }
  if (kwargs.contains("candidate_sinkhorn_iter")) {
    options.candidate_sinkhorn_iter = kwargs["candidate_sinkhorn_iter"].cast<int>();
  }
  // The solver takes the iteration count modulo the cycle; a negative cycle
  // works with the signed remainder, 0 would divide by zero.
  if (options.sparsity_pattern_cycle == 0) throw std::runtime_error("sparsity_pattern_cycle must not be 0");
  return options;
}

namespace {

// The first Python error of a solve; shared with the writer below, which may
// outlive the session in Python's hands.
using Failure = std::shared_ptr<py::error_already_set>;

// A stand-in for sys.stdout whose write and flush pass the text on and keep
// the first error instead of raising it. pybind11's redirect buffer lets a
// raising write escape into std::ostream, which swallows it and keeps the text
// in the buffer; the buffer's destructor then writes it again, and a second
// raise there ends the process (std::terminate).
py::object guarded_writer(const py::object& target, const std::shared_ptr<Failure>& failure) {
  const auto pass_on = [target, failure](const char* method) {
    return py::cpp_function([target, failure, method](py::args args) {
      if (*failure) return;  // the solve is stopping; the rest of its output is dropped
      try {
        target.attr(method)(*args);
      } catch (py::error_already_set& error) {
        *failure = std::make_shared<py::error_already_set>(std::move(error));
      }
    });
  };
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = pass_on("write"),
                                                              py::arg("flush") = pass_on("flush"));
}

}  // namespace

py::object iteration_callback(const py::kwargs& kwargs) {
  if (!kwargs.contains("callback")) return py::none();
  py::object callback = kwargs["callback"];
  if (!callback.is_none() && !PyCallable_Check(callback.ptr())) throw py::type_error("callback must be callable");
  return callback;
}

PythonSession::PythonSession(int verbose, py::object callback, MassScale mass)
    : failure_(std::make_shared<Failure>()), callback_(std::move(callback)), mass_(mass) {
  if (verbose <= 0) return;
  // sys.stdout is None under pythonw: there is no Python stream, and the
  // output goes to the process's standard output as before.
  const py::object target = py::module_::import("sys").attr("stdout");
  if (!target.is_none()) redirect_.emplace(std::cout, guarded_writer(target, failure_));
}

PythonSession::~PythonSession() { redirect_.reset(); }

namespace {

// Runs Python's signal handlers; false, with the exception one raised kept in
// *failure, when the solve must stop.
bool signals_allow_going_on(const std::shared_ptr<Failure>& failure) {
  if (*failure) return false;
  if (PyErr_CheckSignals() == 0) return true;
  *failure = std::make_shared<py::error_already_set>();
  return false;
}

}  // namespace

InterruptQuery PythonSession::interrupt_query() {
  return [failure = failure_] { return !signals_allow_going_on(failure); };
}

IterationHook PythonSession::hook() {
  return [failure = failure_, callback = callback_, mass = mass_](const IterationReport& core_report) {
    if (!signals_allow_going_on(failure)) return false;
    if (callback.is_none()) return true;
    const IterationReport report = mass.to_caller(core_report);
    try {
      return !py::bool_(callback(report.iteration, report.error, report.objective));
    } catch (py::error_already_set& error) {
      *failure = std::make_shared<py::error_already_set>(std::move(error));
      return false;
    }
  };
}

void PythonSession::raise_if_failed() const {
  if (*failure_) throw **failure_;
}

void print_report(const char* solver, int n, int m, double reg, double tol, int max_iter, int niter) {
  std::cout << solver << " (CUDA implementation) completed" << std::endl;
  std::cout << "Input shape: [" << n << " x " << m << "]" << std::endl;
  std::cout << "Regularization parameter: " << reg << std::endl;
  std::cout << "Tolerance: " << tol << std::endl;
  std::cout << "Max iterations: " << max_iter << std::endl;
  std::cout << "Actual iterations: " << niter << std::endl;
  if (niter == max_iter) std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
}

pybind11::list error_histories(const std::vector<std::vector<double>>& errors) {
  pybind11::list histories;
  for (const std::vector<double>& history : errors) {
    pybind11::list errors_of_problem;
    for (const double error : history) errors_of_problem.append(error);
    histories.append(errors_of_problem);
  }
  return histories;
}
