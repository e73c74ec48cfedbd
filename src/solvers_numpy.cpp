#include "solvers_numpy.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"

namespace py = pybind11;

namespace {

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct ProblemSize {
  int n;
  int m;
};

// Shape checks shared by the solvers, in the order their errors are reported.
// The core indexes M with 32-bit ints, so problems it cannot address are refused
// here, before any conversion or allocation.
ProblemSize check_shapes(const py::array& M, const py::array& a, const py::array& b) {
  if (M.ndim() != 2) throw std::runtime_error("M must be a 2D array");
  if (a.ndim() != 1 || b.ndim() != 1) throw std::runtime_error("a and b must be 1D arrays");
  const py::ssize_t rows = M.shape(0);
  const py::ssize_t cols = M.shape(1);
  if (a.shape(0) != rows || b.shape(0) != cols) {
    throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
  }
  if (rows == 0 || cols == 0) throw std::runtime_error("M must not be empty");
  if (rows > INT_MAX / cols || rows > INT_MAX - cols) {
    throw std::runtime_error("M is too large: n * m and n + m must not exceed 2^31 - 1");
  }
  return {static_cast<int>(rows), static_cast<int>(cols)};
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

// The SPLR solver indexes its (n + m - 1)^2 Hessian with 32-bit ints.
void check_splr_size(int n, int m) {
  if (n + m - 1 > 46340) {
    throw std::runtime_error("Problem too large for sinkhorn_splr: n + m - 1 must not exceed 46340");
  }
}

struct SplrOptions {
  double density_max;
  double shift_max;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
};

// The SPLR keyword options with their defaults and clamping; the cast errors of
// values of the wrong type propagate.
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
  // The solver rebuilds its Hessian pattern every that many iterations.
  if (options.sparsity_pattern_cycle < 1) throw std::runtime_error("sparsity_pattern_cycle must be at least 1");
  return options;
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

// The part both solvers share once the arguments are checked: contiguous
// inputs, new outputs, the core call, the result dictionary and the report.
// `core` is called with (M, a, b, P, &niter, dual).
template <typename CoreCall>
py::dict solve(const char* solver, const HostArray& M, const HostArray& a, const HostArray& b, int n, int m,
               double reg, double tol, int max_iter, int verbose, CoreCall core) {
  // The core reads the inputs as consecutive row-major doubles; C-contiguous
  // arrays are used in place, any other layout is copied once.
  const ContiguousArray M_c(M);
  const ContiguousArray a_c(a);
  const ContiguousArray b_c(b);

  py::array_t<double> P({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);

  int niter = 0;
  core(M_c.data(), a_c.data(), b_c.data(), P.mutable_data(), &niter, dual.mutable_data());

  py::dict result;
  result["niter"] = niter;
  result["plan"] = P;
  result["dual"] = dual;
  if (verbose > 0) print_report(solver, n, m, reg, tol, max_iter, niter);
  return result;
}

}  // namespace

py::dict sinkhorn_bcd(HostArray M, HostArray a, HostArray b, double reg, double tol, int max_iter, int verbose,
                      const py::kwargs& kwargs) {
  const ProblemSize size = check_shapes(M, a, b);
  const int n = size.n;
  const int m = size.m;
  const std::vector<double> x0_storage = initial_point(kwargs, n, m);
  const double* x0_ptr = x0_storage.empty() ? nullptr : x0_storage.data();

  return solve("sinkhorn_bcd", M, a, b, n, m, reg, tol, max_iter, verbose,
               [&](const double* M_ptr, const double* a_ptr, const double* b_ptr, double* P, int* niter, double* dual) {
                 cuda_sinkhorn_bcd(M_ptr, a_ptr, b_ptr, P, reg, max_iter, tol, n, m, niter, x0_ptr, dual, false,
                                   false);
               });
}

py::dict sinkhorn_splr(HostArray M, HostArray a, HostArray b, double reg, double tol, int max_iter, int verbose,
                       const py::kwargs& kwargs) {
  const ProblemSize size = check_shapes(M, a, b);
  const int n = size.n;
  const int m = size.m;
  check_splr_size(n, m);
  const std::vector<double> x0_storage = initial_point(kwargs, n, m);
  const double* x0_ptr = x0_storage.empty() ? nullptr : x0_storage.data();
  const SplrOptions options = splr_options(kwargs, n, m);

  return solve("sinkhorn_splr", M, a, b, n, m, reg, tol, max_iter, verbose,
               [&](const double* M_ptr, const double* a_ptr, const double* b_ptr, double* P, int* niter, double* dual) {
                 cuda_sinkhorn_splr(M_ptr, a_ptr, b_ptr, P, reg, max_iter, tol, n, m, niter, options.density_max,
                                    options.shift_max, options.sparsity_pattern_cycle,
                                    options.candidate_sinkhorn_iter, verbose, x0_ptr, dual, false, false);
               });
}
