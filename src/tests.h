// Test entry points of the `tests` submodule: inner pieces of the core run on
// NumPy arrays in host memory.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cost_array.h"

// Arrays of any layout and of any dtype NumPy can cast to float64.
using HostDoubleArray = pybind11::array_t<double, pybind11::array::forcecast>;

// Evaluates, at the dual point (alpha, beta), the plan's row and column sums,
// the dual objective, its gradient and norm, the plan entries with their flat
// Hessian indices and the sparsified Hessian in CSR form, the evaluation and
// selection repeated nrun times; returns them in a dict with "K_actual", the
// number of couplings kept. Bad shapes, sizes the core cannot index,
// nrun < 1, an M of no real dtype and NaN or -inf in M raise
// std::runtime_error.
pybind11::dict test_T_computation_sparsify(HostDoubleArray alpha, HostDoubleArray beta, CostArray M,
                                          HostDoubleArray a, HostDoubleArray b, double reg, double shift, int K,
                                          int nrun);

// Solves A x = rhs for the symmetric positive-definite CSR matrix A (zero-based
// rowptr and colind, lower triangle with the diagonal, columns ascending within
// a row) with the sparse solver and returns x. colind and rowptr take anything
// NumPy turns into an array of integers (or of whole numbers) that fit in an
// int; other element types raise TypeError. Bad shapes, indices that do not
// fit, and CSR arrays the solver would misread or read out of bounds raise
// std::runtime_error.
pybind11::array_t<double> test_sparse_cholesky_solve(HostDoubleArray values, const pybind11::object& colind,
                                                     const pybind11::object& rowptr, HostDoubleArray rhs);
