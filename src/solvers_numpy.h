// NumPy front end of the solvers: checks the arguments, calls the core with
// host pointers and returns the result dictionary {"niter", "plan", "dual"}.
//
// Both solvers refuse (std::runtime_error) bad shapes, a reg that is not
// positive and finite, a NaN or negative tol, weights with a negative, NaN or
// infinite entry or without a positive one, totals of a and b that differ
// beyond rounding, an "x0" that is not finite where a or b is positive, an M
// of no real dtype, with NaN or -inf where a and b are positive or a row or
// column there without a finite entry, and costs and a reg that leave no
// representable plan (solver_arguments.h). Rows and columns of zero weight
// are left out of the solve: the plan is zero and the dual -inf there. The
// masses are solved scaled to about 1 (MassScale): tol is relative to the
// total mass. Verbose output goes to Python's sys.stdout; Ctrl-C stops the
// solve after the current iteration and raises KeyboardInterrupt; running out
// of memory raises MemoryError once the solve has released what it had.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cost_array.h"

// Float64 arrays of any layout pass through unchanged; other dtypes and nested
// sequences are converted to new float64 arrays.
using HostArray = pybind11::array_t<double, pybind11::array::forcecast>;

// Block-coordinate Sinkhorn on host arrays. Reads the keyword option "x0"
// (initial dual vector alpha then beta, length n + m); other keywords are
// ignored. Argument errors raise std::runtime_error.
pybind11::dict sinkhorn_bcd(CostArray M, HostArray a, HostArray b, double reg, double tol, int max_iter, int verbose,
                            const pybind11::kwargs& kwargs);

// SPLR quasi-Newton solver on host arrays. Reads "x0" and the SPLR options
// "density", "shift", "sparsity_pattern_cycle" and "candidate_sinkhorn_iter";
// other keywords are ignored. Argument errors raise std::runtime_error.
pybind11::dict sinkhorn_splr(CostArray M, HostArray a, HostArray b, double reg, double tol, int max_iter,
                             int verbose, const pybind11::kwargs& kwargs);

// Block-coordinate Sinkhorn on a batch of problems of one shape, solved
// together: M (B, n, m) or (n, m), a (B, n) or (n,), b (B, m) or (m,), at
// least one of them with the batch dimension; inputs without it are shared by
// every problem. Each problem is checked as sinkhorn_bcd checks one (an error
// names the problem), must have positive weights throughout, and stops at its
// own tolerance. Reads "x0" of shape (B, n + m). Returns {"niter": (B,) ints,
// "plan": (B, n, m), "dual": (B, n + m), "err": B lists of every iteration's
// error, relative to the problem's mass, as a single solve's callback sees it}.
pybind11::dict sinkhorn_bcd_batch(CostArray M, HostArray a, HostArray b, double reg, double tol, int max_iter,
                                  int verbose, const pybind11::kwargs& kwargs);
