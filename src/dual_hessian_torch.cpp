/*
 * Checks a plan and a right-hand side given as tensors, hands them to the CUDA core as raw float64
 * buffers, and packs the solution and its report into a Python dict. Shape and option checks run
 * first, since they need no tensor data; the check of the plan's values follows the conversion to
 * the working device. The core call sits between a wait for PyTorch and a wait for the core, and
 * this order must be kept because the two sides share buffers by bare pointer.
 */
#include "dual_hessian_torch.h"

#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "dual_hessian.cuh"
#include "solver_arguments.h"
#include "torch_device.h"
#include "torch_out_of_memory.h"

namespace py = pybind11;

namespace {

HessianPreconditioner preconditioner_named(const std::string& name) {
  if (name == "auto") return HessianPreconditioner::automatic;
  if (name == "cholesky") return HessianPreconditioner::sparse_cholesky;
  if (name == "jacobi") return HessianPreconditioner::jacobi;
  if (name == "none") return HessianPreconditioner::none;
  throw std::runtime_error("preconditioner must be 'auto', 'cholesky', 'jacobi' or 'none', got '" + name + "'");
}

// H is positive definite only where every row and column of P carries mass;
// the check reads P where it lives and brings one flag to the host.
void check_plan_values(const at::Tensor& P) {
  // The sums stand in for a search for positive entries: once all entries are known to be
  // non-negative, a row or column sums to more than zero only if it holds a positive one.
  const at::Tensor finite = at::isfinite(P).all();
  const at::Tensor non_negative = (P >= 0).all();
  const at::Tensor rows = (P.sum(1) > 0).all();
  const at::Tensor columns = (P.sum(0) > 0).all();
  if (!at::stack({finite, non_negative, rows, columns}).all().item<bool>()) {
    throw std::runtime_error("P must be finite and non-negative, with a positive entry in every row and column");
  }
}

}  // namespace

py::dict torch_dual_hessian_solve(at::Tensor P, at::Tensor rhs, double tol, int max_iter,
                                  const std::string& preconditioner, const py::object& density,
                                  const py::object& callback) {
  return raising_out_of_memory_as_torch([&] {
    if (P.dim() != 2) throw std::runtime_error("P must be a 2D tensor");
    const ProblemSize size = check_problem_size(P.size(0), P.size(1), "P");
    const int n = size.n;
    const int m = size.m;
    // Widened to 64 bits before adding, so the sum cannot overflow int. A 3 x 4 plan needs 6
    // entries.
    if (rhs.dim() != 1 || rhs.size(0) != static_cast<int64_t>(n) + m - 1) {
      throw std::runtime_error("rhs must be a 1D tensor of length n + m - 1");
    }
    // The negated comparison also catches NaN, which `tol < 0.0` would let through; zero is
    // accepted.
    if (!(tol >= 0.0)) throw std::runtime_error("tol must not be negative or NaN");
    if (max_iter < 0) throw std::runtime_error("max_iter must not be negative");
    HessianSolveOptions options;
    options.tol = tol;
    options.max_iter = max_iter;
    options.preconditioner = preconditioner_named(preconditioner);
    // With n = 200 and m = 500 the default is 10 / 200 = 0.05; with min(n, m) = 4 the quotient 2.5
    // is capped at 1.
    options.density = density.is_none() ? std::min(1.0, 10.0 / std::min(n, m)) : density.cast<double>();
    // Only an explicit "cholesky" is refused here; "auto" passes at any size.
    if (options.preconditioner == HessianPreconditioner::sparse_cholesky && n + m - 1 > 46340) {
      throw std::runtime_error("Problem too large for the cholesky preconditioner: n + m - 1 must not exceed 46340");
    }
    if (!callback.is_none() && !PyCallable_Check(callback.ptr())) throw py::type_error("callback must be callable");

    const c10::TensorOptions src_options = P.options();
    const c10::TensorOptions working = torch_device::working_options(P.device());
    // The core gets bare pointers, so the entries must lie row by row without gaps, and these
    // locals keep the buffers alive through the solve.
    at::Tensor plan = P.to(working).contiguous();
    at::Tensor right = rhs.to(working).contiguous();
    const torch_device::DeviceGuard device_guard(working.device());
    check_plan_values(plan);
    at::Tensor solution = at::empty({static_cast<int64_t>(n) + m - 1}, working);

    PythonSession session(0, callback);
    torch_device::wait_for_torch();
    const HessianSolveReport report = cuda_dual_hessian_solve(plan.data_ptr<double>(), right.data_ptr<double>(),
                                                              solution.data_ptr<double>(), n, m, options,
                                                              session.hook());
    torch_device::wait_for_core();
    // Comes before the dict is built, so a failed session returns no result.
    session.raise_if_failed();

    py::dict result;
    result["niter"] = report.iterations;
    result["solution"] = solution.to(src_options);
    result["residual"] = report.residual;
    result["factorized"] = report.factorized;
    return result;
  });
}
