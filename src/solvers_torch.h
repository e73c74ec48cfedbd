// PyTorch front end of the solvers: takes tensors of any dtype on any device,
// runs the core on float64 tensors of its working device and returns the
// result dictionary {"niter", "plan", "dual"} with the plan and the dual vector
// in the dtype, on the device and in the layout of M as passed. Arguments are
// refused, zero weights left out of the solve, verbose output and Ctrl-C
// handled as in the NumPy front end (solvers_numpy.h); the values are read on
// the device of each tensor.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

// Block-coordinate Sinkhorn on tensors. Reads the keyword option "x0" (a 1-D
// tensor of length n + m: alpha then beta); other keywords are ignored.
// Argument errors raise std::runtime_error.
pybind11::dict torch_sinkhorn_bcd(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                                  int verbose, const pybind11::kwargs& kwargs);

// SPLR quasi-Newton solver on tensors. Reads "x0" and the SPLR options
// "density", "shift", "sparsity_pattern_cycle" and "candidate_sinkhorn_iter";
// other keywords are ignored. Argument errors raise std::runtime_error.
pybind11::dict torch_sinkhorn_splr(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                                   int verbose, const pybind11::kwargs& kwargs);

// Block-coordinate Sinkhorn on a batch of problems of one shape, solved
// together on M's device: M (B, n, m) or (n, m), a (B, n) or (n,), b (B, m) or
// (m,), at least one of them with the batch dimension; inputs without it are
// shared by every problem. Each problem is checked as torch_sinkhorn_bcd
// checks one (an error names the problem), must have positive weights
// throughout, and stops at its own tolerance. Reads "x0" of shape (B, n + m).
// Returns {"niter": (B,) ints (NumPy), "plan": (B, n, m), "dual": (B, n + m),
// "err": B lists of every iteration's error relative to the problem's mass}.
pybind11::dict torch_sinkhorn_bcd_batch(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol,
                                        int max_iter, int verbose, const pybind11::kwargs& kwargs);
