// What the NumPy and PyTorch front ends share once they have read the shapes
// of their inputs: the size limits of the core, the SPLR keyword options and
// the verbose report.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

struct ProblemSize {
  int n;
  int m;
};

// n and m as the core takes them. The core indexes M with 32-bit ints, so an
// empty M and problems it cannot address are refused (std::runtime_error).
ProblemSize check_problem_size(int64_t rows, int64_t cols);

// The SPLR solver indexes its (n + m - 1)^2 Hessian with 32-bit ints.
void check_splr_size(int n, int m);

struct SplrOptions {
  double density_max;
  double shift_max;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
};

// The SPLR keyword options "density", "shift", "sparsity_pattern_cycle" and
// "candidate_sinkhorn_iter" with their defaults and clamping; the cast errors
// of values of the wrong type propagate.
SplrOptions splr_options(const pybind11::kwargs& kwargs, int n, int m);

// The summary printed after a solve when verbose > 0; `solver` names the
// function on the first line.
void print_report(const char* solver, int n, int m, double reg, double tol, int max_iter, int niter);
