#include "tests.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "linsolve.cuh"
#include "solver_arguments.h"
#include "sinkhorn_splr_kernel.cuh"

namespace py = pybind11;

namespace {

using ContiguousDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ContiguousInts = py::array_t<int, py::array::c_style | py::array::forcecast>;

// The flat Hessian index row * N + column of the N = n + m - 1 free dual
// coordinates is a 32-bit int, so N * N must stay below 2^31. This also keeps
// n * m, the 32-bit index range of the cost matrix, below 2^31.
constexpr py::ssize_t kMaxFreeCoordinates = 46340;

// The solver reads row i at positions rowptr[i] to rowptr[i + 1] - 1 and
// indexes its rows and columns with colind, so anything else would be read
// out of bounds.
void check_csr_structure(const int* rowptr, const int* colind, py::ssize_t n, py::ssize_t nnz) {
  if (n < 1) throw std::runtime_error("matrix dimension (rowptr length - 1) must be at least 1");
  if (n > INT_MAX - 1 || nnz > INT_MAX) {
    throw std::runtime_error("matrix too large: rowptr length and nnz must be below 2^31");
  }
  if (rowptr[0] != 0) throw std::runtime_error("rowptr must start at 0");
  for (py::ssize_t i = 0; i < n; ++i) {
    if (rowptr[i + 1] < rowptr[i]) throw std::runtime_error("rowptr must not decrease");
  }
  if (rowptr[n] != nnz) throw std::runtime_error("rowptr must end at nnz (length of values)");
  for (py::ssize_t k = 0; k < nnz; ++k) {
    if (colind[k] < 0 || colind[k] >= n) {
      throw std::runtime_error("colind entries must lie in 0 to n - 1 (n = rowptr length - 1)");
    }
  }
}

// The solver takes each row's columns as a sorted set of the lower triangle:
// an entry above the diagonal would be dropped without a word, and unsorted or
// repeated columns corrupt its analysis of the pattern.
void check_lower_triangle_rows(const int* rowptr, const int* colind, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i) {
    for (int k = rowptr[i]; k < rowptr[i + 1]; ++k) {
      if (k > rowptr[i] && colind[k] <= colind[k - 1]) {
        throw std::runtime_error("colind must be strictly increasing within each row (sorted, no duplicates)");
      }
      if (colind[k] > i) {
        throw std::runtime_error("colind entries must not lie above the diagonal (column <= row: lower triangle)");
      }
    }
  }
}

// An index argument as the array NumPy makes of it. Only integer-valued
// element types are indices; anything else is the caller's type error.
py::array index_array(const py::object& object, const char* name) {
  const py::array array = py::array::ensure(object);
  const char kind = array ? array.dtype().kind() : 'O';
  if (kind != 'i' && kind != 'u' && kind != 'b' && kind != 'f') {
    throw py::type_error(std::string(name) + " must be an array of integers");
  }
  return array;
}

// Every value of an index array must reach the solver as the same int32: a
// plain cast would wrap 2^32 to 0 or cut 1.5 to 1, and the solver would read
// another matrix than the one given. A wide copy NumPy cannot allocate raises
// its MemoryError.
void check_index_values(const py::array& array, const char* name) {
  const std::string message = std::string(name) + " entries must be integers that fit in a 32-bit int";
  const char kind = array.dtype().kind();
  if (kind == 'i') {
    const py::array_t<int64_t, py::array::forcecast> converted(array);
    const auto wide = converted.unchecked<1>();
    for (py::ssize_t k = 0; k < wide.shape(0); ++k) {
      if (wide(k) < INT_MIN || wide(k) > INT_MAX) throw std::runtime_error(message);
    }
  } else if (kind == 'u' || kind == 'b') {
    const py::array_t<uint64_t, py::array::forcecast> converted(array);
    const auto wide = converted.unchecked<1>();
    for (py::ssize_t k = 0; k < wide.shape(0); ++k) {
      if (wide(k) > static_cast<uint64_t>(INT_MAX)) throw std::runtime_error(message);
    }
  } else {
    const py::array_t<double, py::array::forcecast> converted(array);
    const auto wide = converted.unchecked<1>();
    for (py::ssize_t k = 0; k < wide.shape(0); ++k) {
      const double value = wide(k);
      if (!(value >= INT_MIN && value <= INT_MAX && value == std::trunc(value))) throw std::runtime_error(message);
    }
  }
}

}  // namespace

py::dict test_T_computation_sparsify(HostDoubleArray alpha, HostDoubleArray beta, CostArray M_in, HostDoubleArray a,
                                     HostDoubleArray b, double reg, double shift, int K, int nrun) {
  const HostDoubleArray& M = M_in.array;
  const py::buffer_info alpha_info = alpha.request();
  const py::buffer_info beta_info = beta.request();
  const py::buffer_info M_info = M.request();
  const py::buffer_info a_info = a.request();
  const py::buffer_info b_info = b.request();
  if (alpha_info.ndim != 1 || beta_info.ndim != 1 || a_info.ndim != 1 || b_info.ndim != 1) {
    throw std::runtime_error("alpha, beta, a, and b must be 1D arrays");
  }
  if (M_info.ndim != 2) throw std::runtime_error("M must be a 2D array");
  const py::ssize_t rows = alpha_info.shape[0];
  const py::ssize_t cols = beta_info.shape[0];
  if (M_info.shape[0] != rows || M_info.shape[1] != cols) {
    throw std::runtime_error("Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)");
  }
  if (a_info.shape[0] != rows || b_info.shape[0] != cols) {
    throw std::runtime_error(
        "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)");
  }
  // Checked on the shapes, before anything is copied or allocated.
  if (rows == 0 || cols == 0) throw std::runtime_error("alpha and beta must not be empty");
  if (rows + cols - 1 > kMaxFreeCoordinates) {
    throw std::runtime_error("problem too large: n + m - 1 must not exceed 46340 (32-bit Hessian indices)");
  }
  if (nrun < 1) throw std::runtime_error("nrun must be at least 1");

  const int n = static_cast<int>(rows);
  const int m = static_cast<int>(cols);
  const int Te = n * (m - 1);
  const int Ks = std::min(std::max(K, 1), Te);
  const size_t Hsize = static_cast<size_t>(n) + static_cast<size_t>(m) - 1;
  const size_t nnz = static_cast<size_t>(Ks) + Hsize;

  // The core reads consecutive elements: arrays of another layout are copied.
  const ContiguousDoubles alpha_c(alpha);
  const ContiguousDoubles beta_c(beta);
  const ContiguousDoubles M_c(M);
  const ContiguousDoubles a_c(a);
  const ContiguousDoubles b_c(b);
  check_costs_are_numbers(summarize_costs(M_c.data(), n, m, nullptr, nullptr));

  py::array_t<double> Trowsums(n);
  py::array_t<double> Tcolsums(m);
  py::array_t<double> grad(Hsize);
  py::array_t<double> Tvalues(Te);
  py::array_t<int> Tflatind(Te);
  py::array_t<double> val(nnz);
  py::array_t<int> rowptr(Hsize + 1);
  py::array_t<int> colind(nnz);
  double objfn = 0.0;
  double gnorm = 0.0;
  T_computation_sparsify_host(nrun, alpha_c.data(), beta_c.data(), M_c.data(), a_c.data(), b_c.data(), reg, shift,
                              n, m, Ks, Trowsums.mutable_data(), Tcolsums.mutable_data(), &objfn,
                              grad.mutable_data(), &gnorm, Tvalues.mutable_data(), Tflatind.mutable_data(),
                              val.mutable_data(), rowptr.mutable_data(), colind.mutable_data());

  py::dict result;
  result["Trowsums"] = Trowsums;
  result["Tcolsums"] = Tcolsums;
  result["objfn"] = objfn;
  result["grad"] = grad;
  result["gnorm"] = gnorm;
  result["Tvalues"] = Tvalues;
  result["Tflatind"] = Tflatind;
  result["csr_val"] = val;
  result["csr_rowptr"] = rowptr;
  result["csr_colind"] = colind;
  result["K_actual"] = Ks;
  return result;
}

py::array_t<double> test_sparse_cholesky_solve(HostDoubleArray values, const py::object& colind_object,
                                               const py::object& rowptr_object, HostDoubleArray rhs) {
  const py::array colind = index_array(colind_object, "colind");
  const py::array rowptr = index_array(rowptr_object, "rowptr");
  const py::buffer_info values_info = values.request();
  const py::buffer_info rhs_info = rhs.request();
  if (values_info.ndim != 1 || colind.ndim() != 1 || rowptr.ndim() != 1 || rhs_info.ndim != 1) {
    throw std::runtime_error("All inputs must be 1D arrays");
  }
  const py::ssize_t nnz = values_info.shape[0];
  const py::ssize_t n_rhs = rhs_info.shape[0];
  const py::ssize_t n = rowptr.shape(0) - 1;
  if (colind.shape(0) != nnz) throw std::runtime_error("values and colind must have the same length");
  if (n_rhs != n) throw std::runtime_error("rhs length must equal matrix dimension (rowptr length - 1)");
  check_index_values(colind, "colind");
  check_index_values(rowptr, "rowptr");

  // The core reads consecutive elements: arrays of another layout are copied.
  // A copy NumPy cannot allocate raises its MemoryError here.
  const ContiguousDoubles values_c(values);
  const ContiguousInts colind_c(colind);
  const ContiguousInts rowptr_c(rowptr);
  const ContiguousDoubles rhs_c(rhs);
  check_csr_structure(rowptr_c.data(), colind_c.data(), n, nnz);
  check_lower_triangle_rows(rowptr_c.data(), colind_c.data(), n);

  py::array_t<double> x(n);
  sparse_cholesky_solve_host(values_c.data(), colind_c.data(), rowptr_c.data(), rhs_c.data(), x.mutable_data(),
                             static_cast<int>(n), static_cast<int>(nnz));
  return x;
}
