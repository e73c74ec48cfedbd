// What the NumPy and PyTorch front ends share once they have read the shapes
// of their inputs: the size limits of the core, the checks of the values the
// solvers cannot give a meaningful answer for, the SPLR keyword options, the
// support of the weights, the output and interruption of a solve, and the
// verbose report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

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
// number of positive entries and the sum of all entries.
struct WeightSummary {
  int64_t first_invalid;
  double invalid_value;
  int64_t positive;
  double total;
};

// Refuses a weight vector (`name` is "a" or "b") with an invalid entry or
// without any positive entry.
void check_weights(const char* name, const WeightSummary& weights);

// Refuses totals of a and b that differ beyond rounding (see kMassTolerance).
void check_total_mass(double total_a, double total_b);

// Both weight vectors, the totals and reg and tol, in the order the errors are
// reported. Returns the support: the rows with a_i > 0 and the columns with
// b_j > 0 that the core solves on.
ProblemSize check_values(double reg, double tol, const WeightSummary& a, const WeightSummary& b);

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
// weights are zero. x0 may be null.
struct CoreProblem {
  const double* M;
  const double* a;
  const double* b;
  const double* x0;
  int n;
  int m;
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
class PythonSession {
 public:
  PythonSession(int verbose, pybind11::object callback);
  ~PythonSession();
  PythonSession(const PythonSession&) = delete;
  PythonSession& operator=(const PythonSession&) = delete;

  IterationHook hook();
  void raise_if_failed() const;

 private:
  std::shared_ptr<std::shared_ptr<pybind11::error_already_set>> failure_;
  pybind11::object callback_;
  std::optional<pybind11::scoped_ostream_redirect> redirect_;
};

// The summary printed after a solve when verbose > 0; `solver` names the
// function on the first line, n and m are the sizes of M as passed.
void print_report(const char* solver, int n, int m, double reg, double tol, int max_iter, int niter);
