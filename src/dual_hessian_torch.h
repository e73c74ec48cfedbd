// PyTorch front end of the dual Hessian solve (src/dual_hessian.cuh), the
// linear algebra behind the gradients of a solution: takes a plan and a
// right-hand side as tensors of any dtype on any device, solves on float64
// tensors of the working device, and returns {"niter", "solution", "residual",
// "factorized"} with the solution in the dtype and on the device of the plan.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

// Solves H y = rhs for the n x m plan P (finite, non-negative, a positive
// entry in every row and column) and rhs of n + m - 1 entries by preconditioned
// conjugate gradients to a relative residual of tol. `preconditioner` is
// "auto", "cholesky", "jacobi" or "none"; `density` (None: SPLR's default,
// min(1, 10 / min(n, m))) is the fraction of couplings the sparse
// preconditioner keeps; `callback(iteration, residual, nan)`, if given, sees
// every iteration and stops the solve by returning true. Argument errors raise
// std::runtime_error.
pybind11::dict torch_dual_hessian_solve(at::Tensor P, at::Tensor rhs, double tol, int max_iter,
                                        const std::string& preconditioner, const pybind11::object& density,
                                        const pybind11::object& callback);
