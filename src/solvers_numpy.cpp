#include "solvers_numpy.h"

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
