// What the NumPy and PyTorch front ends share once they have read the shapes
// of their inputs: the size limits of the core, the checks of the values the
// solvers cannot give a meaningful answer for, the scaling of the masses, the
// SPLR keyword options, the support of the weights, the output, interruption
// and memory exhaustion of a solve, and the verbose report.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

#include "iteration_hook.h"

struct ProblemSize {
  int n;
  int m;
};

// n and m as the core takes them. The core indexes M with 32-bit ints, so an
// empty M and problems it cannot address are refused (std::runtime_error);
// `name` is the matrix's name in the messages.
ProblemSize check_problem_size(int64_t rows, int64_t cols, const char* name = "M");

// The SPLR solver indexes its (n + m - 1)^2 Hessian with 32-bit ints.
void check_splr_size(int n, int m);

// A negative reg maximizes the cost instead of minimizing it, and zero, NaN or
// infinity give no plan at all; a NaN or negative tol can never be met.
void check_reg_and_tol(double reg, double tol);

// What a front end has read from one weight vector: the first entry that is
// negative, NaN or infinite (index -1 when there is none) with its value, the
// number of positive entries, the sum of all entries and the smallest positive
// entry (infinity when there is none).
struct WeightSummary {
  int64_t first_invalid;
  double invalid_value;
  int64_t positive;
  double total;
  double min_positive;
};

// The summary of `length` weights, weight i read as at(i).
template <typename At>
WeightSummary summarize_weights(int64_t length, const At& at) {
  WeightSummary summary{-1, 0.0, 0, 0.0, std::numeric_limits<double>::infinity()};
  for (int64_t i = 0; i < length; ++i) {
    const double value = at(i);
    if (summary.first_invalid < 0 && !(std::isfinite(value) && value >= 0.0)) {
      summary.first_invalid = i;
      summary.invalid_value = value;
    }
    if (value > 0.0) {
      ++summary.positive;
      summary.min_positive = std::min(summary.min_positive, value);
    }
    summary.total += value;
  }
  return summary;
}

// Refuses a weight vector (`name` is "a" or "b") with an invalid entry or
// without any positive entry.
void check_weights(const char* name, const WeightSummary& weights);

// Refuses totals of a and b that differ beyond rounding (see kMassTolerance).
void check_total_mass(double total_a, double total_b);

// What the checks of the values give a solve: the support, the rows with
// a_i > 0 and the columns with b_j > 0 that the core solves on, and the
// scale of its masses (MassScale, below).
struct CheckedValues;

// reg and tol, both weight vectors, the totals and the range of the weights,
// in the order the errors are reported.
CheckedValues check_values(double reg, double tol, const WeightSummary& a, const WeightSummary& b);

// Refuses a cost matrix whose element type is not a real number (complex,
// dates and times, strings, Python objects): a cast to float64 would drop the
// imaginary part or read dates as counts, and solve a problem nobody posed.
// `dtype` names the type as the caller's library prints it.
[[noreturn]] void refuse_cost_dtype(const std::string& dtype);

// What a front end has read of M on the support (the rows of positive a and
// the columns of positive b), with the indices of M as passed: the first NaN
// or -inf entry in row-major order (row -1 when there is none) with its value,
// the first row and the first column without a finite entry (-1 when there is
// none), and the largest magnitude of a finite entry.
struct CostSummary {
  int64_t bad_row = -1;
  int64_t bad_col = -1;
  double bad_value = 0.0;
  int64_t row_without_finite = -1;
  int64_t col_without_finite = -1;
  double largest_magnitude = 0.0;
};

// One pass over a row-major host matrix of n x m doubles, on the rows with
// a_i > 0 and the columns with b_j > 0; with a and b null, over all of it.
CostSummary summarize_costs(const double* M, int64_t n, int64_t m, const double* a, const double* b);

// Refuses, in this order: NaN or -inf on the support (a plan entry of NaN or
// infinity); a row or column of the support that is +inf throughout (no plan
// can carry its mass); finite costs or a reg so large that the duals overflow;
// a reg below the rounding of the costs, which would decide every exponent
// (alpha + beta - M) / reg of the plan. No representable plan exists then.
void check_costs(const CostSummary& costs, double reg);

// The same for the test entry points, which have no support: NaN or -inf
// anywhere in M.
void check_costs_are_numbers(const CostSummary& costs);

// The core solves the problem with both weight vectors divided by `scale`,
// the power of two nearest sum(a): exact, 1 for weights that sum to about 1,
// and the same problem for a total of 1e-300 or 1e300 as for one of 1. The
// plan is the core's times `scale`, alpha the core's plus reg * log(scale),
// beta the core's. tol is relative to the total mass: the core stops when its
// error is below tol * sum(a) / scale.
struct MassScale {
  double scale = 1.0;
  double total = 1.0;       // sum(a)
  double dual_shift = 0.0;  // reg * log(scale), added to alpha

  bool identity() const { return scale == 1.0; }
  double core_tol(double tol) const { return tol * (total / scale); }
  // A core iteration's report in the caller's terms: the error relative to
  // the total mass (the quantity compared with tol), the objective of the
  // caller's weights and duals.
  IterationReport to_caller(const IterationReport& report) const;
};

struct CheckedValues {
  ProblemSize support;
  MassScale mass;
};

// Refuses an initial point whose entry `index` (alpha then beta), on the
// support, is not finite.
[[noreturn]] void refuse_initial_point(int64_t index, double value);

struct SplrOptions {
  double density_max;
  double shift_max;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
};

// The SPLR keyword options "density", "shift", "sparsity_pattern_cycle" and
// "candidate_sinkhorn_iter" with their defaults and clamping; the cast errors
// of values of the wrong type propagate. n and m are the sizes the core solves.
SplrOptions splr_options(const pybind11::kwargs& kwargs, int n, int m);

// The "callback" keyword: None when absent; refused (TypeError) when it is not
// callable.
pybind11::object iteration_callback(const pybind11::kwargs& kwargs);

// One solve as the core sees it: pointers (host or device, as the front end
// passes them) and the sizes, all of them those of the support when some
// weights are zero, and the core's tolerance (MassScale::core_tol). x0 may be
// null.
struct CoreProblem {
  const double* M;
  const double* a;
  const double* b;
  const double* x0;
  int n;
  int m;
  double tol;
};

// What a solve does with Python while the core runs, the GIL held throughout.
//
// Output: while it lives, and when verbose > 0, std::cout goes to Python's
// sys.stdout, so that the core's iteration lines and the report reach whatever
// Python prints to (Jupyter, contextlib.redirect_stdout); the core prints on
// the calling thread only.
//
// Ctrl-C: Python's signal handlers run only when asked; the hook asks after
// every iteration and stops the core when a handler raised (KeyboardInterrupt).
// It also stops the core when writing to sys.stdout raised (a closed stream, or
// Ctrl-C landing in the write). The Python exception is taken out of the
// interpreter at once, so that no Python call made before the core returns sees
// it pending; raise_if_failed() raises it, once the core has released
// everything, instead of a result.
//
// Progress: a Python callable given as the "callback" keyword is called as
// callback(iteration, error, objective) after every iteration (what the
// driver reports; objective is NaN for BCD); a true return value stops the
// solve there, like a converged one, and an exception it raises stops the
// solve and is raised instead of a result.
//
// Interruption also reaches the SPLR driver while it waits for its background
// candidate: interrupt_query() asks for Python's signal handlers there.
//
// The callback's reports are converted with `mass` (MassScale::to_caller).
class PythonSession {
 public:
  PythonSession(int verbose, pybind11::object callback, MassScale mass = {});
  ~PythonSession();
  PythonSession(const PythonSession&) = delete;
  PythonSession& operator=(const PythonSession&) = delete;

  IterationHook hook();
  InterruptQuery interrupt_query();
  void raise_if_failed() const;

 private:
  std::shared_ptr<std::shared_ptr<pybind11::error_already_set>> failure_;
  pybind11::object callback_;
  MassScale mass_;
  std::optional<pybind11::scoped_ostream_redirect> redirect_;
};

// Every iteration's error of each problem of a batch, as a list of lists of
// floats (the "err" entry of a batched result).
pybind11::list error_histories(const std::vector<std::vector<double>>& errors);

// The summary printed after a solve when verbose > 0; `solver` names the
// function on the first line, n and m are the sizes of M as passed.
void print_report(const char* solver, int n, int m, double reg, double tol, int max_iter, int niter);
