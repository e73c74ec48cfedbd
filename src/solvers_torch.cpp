#include "solvers_torch.h"

#include <stdexcept>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"
#include "solver_arguments.h"
#include "torch_device.h"

namespace py = pybind11;

namespace {

// Shape checks shared by the solvers, in the order their errors are reported,
// then the size limits of the core, before any conversion or device work.
ProblemSize check_shapes(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b) {
  if (M.dim() != 2) throw std::runtime_error("M must be a 2D tensor");
  if (a.dim() != 1 || b.dim() != 1) throw std::runtime_error("a and b must be 1D tensors");
  if (a.size(0) != M.size(0) || b.size(0) != M.size(1)) {
    throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
  }
  return check_problem_size(M.size(0), M.size(1));
}

// One solve from the checked shapes on. Construction brings the inputs and the
// "x0" keyword to contiguous float64 tensors on the working device and makes
// that device current until the object is gone; run() makes the outputs, calls
// the core and returns the result dictionary.
class TensorSolve {
 public:
  TensorSolve(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, ProblemSize size,
              const py::kwargs& kwargs)
      : n_(size.n),
        m_(size.m),
        src_options_(M.options()),
        options_(torch_device::working_options(M.device())),
        // A float64 tensor already on the working device is used unchanged.
        M_(M.to(options_)),
        a_(a.to(options_)),
        b_(b.to(options_)),
        device_guard_(options_.device()) {
    M_ = M_.contiguous();
    a_ = a_.contiguous();
    b_ = b_.contiguous();
    if (kwargs.contains("x0")) {
      const at::Tensor x0 = kwargs["x0"].cast<at::Tensor>();
      if (x0.dim() != 1 || x0.size(0) != n_ + m_) throw std::runtime_error("x0 must be a 1D tensor of length n + m");
      x0_storage_ = x0.to(options_).contiguous();
    }
  }

  // `core` is called with (M, a, b, x0 or null, P, &niter, dual), all pointers
  // to the working device's memory but niter.
  template <typename CoreCall>
  py::dict run(const char* solver, double reg, double tol, int max_iter, int verbose, CoreCall core) {
    at::Tensor P = at::empty({static_cast<int64_t>(n_), static_cast<int64_t>(m_)}, options_);
    at::Tensor dual = at::empty({static_cast<int64_t>(n_) + m_}, options_);
    const double* x0_ptr = x0_storage_.defined() ? x0_storage_.data_ptr<double>() : nullptr;

    int niter = 0;
    torch_device::wait_for_torch();
    core(M_.data_ptr<double>(), a_.data_ptr<double>(), b_.data_ptr<double>(), x0_ptr, P.data_ptr<double>(), &niter,
         dual.data_ptr<double>());
    torch_device::wait_for_core();

    py::dict result;
    result["niter"] = niter;
    result["plan"] = P.to(src_options_);
    result["dual"] = dual.to(src_options_);
    if (verbose > 0) print_report(solver, n_, m_, reg, tol, max_iter, niter);
    return result;
  }

 private:
  const int n_;
  const int m_;
  const c10::TensorOptions src_options_;
  const c10::TensorOptions options_;
  at::Tensor M_;
  at::Tensor a_;
  at::Tensor b_;
  const torch_device::DeviceGuard device_guard_;
  at::Tensor x0_storage_;
};

}  // namespace

py::dict torch_sinkhorn_bcd(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                            int verbose, const py::kwargs& kwargs) {
  const ProblemSize size = check_shapes(M, a, b);
  const int n = size.n;
  const int m = size.m;
  TensorSolve solve(M, a, b, size, kwargs);
  return solve.run("torch_sinkhorn_bcd", reg, tol, max_iter, verbose,
                   [&](const double* M_ptr, const double* a_ptr, const double* b_ptr, const double* x0_ptr, double* P,
                       int* niter, double* dual) {
                     cuda_sinkhorn_bcd(M_ptr, a_ptr, b_ptr, P, reg, max_iter, tol, n, m, niter, x0_ptr, dual, true,
                                       true);
                   });
}

py::dict torch_sinkhorn_splr(at::Tensor M, at::Tensor a, at::Tensor b, double reg, double tol, int max_iter,
                             int verbose, const py::kwargs& kwargs) {
  const ProblemSize size = check_shapes(M, a, b);
  const int n = size.n;
  const int m = size.m;
  check_splr_size(n, m);
  TensorSolve solve(M, a, b, size, kwargs);
  const SplrOptions options = splr_options(kwargs, n, m);
  return solve.run("torch_sinkhorn_splr", reg, tol, max_iter, verbose,
                   [&](const double* M_ptr, const double* a_ptr, const double* b_ptr, const double* x0_ptr, double* P,
                       int* niter, double* dual) {
                     cuda_sinkhorn_splr(M_ptr, a_ptr, b_ptr, P, reg, max_iter, tol, n, m, niter, options.density_max,
                                        options.shift_max, options.sparsity_pattern_cycle,
                                        options.candidate_sinkhorn_iter, verbose, x0_ptr, dual, true, true);
                   });
}
