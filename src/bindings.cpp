// Python module definitions. Each extension module is built from this file with
// its own macro: NIMBREL_ARRAY_MODULE for _accel_array, NIMBREL_TENSOR_MODULE
// for _accel_tensor.
#include <pybind11/pybind11.h>

#include "splr_context.cuh"

#ifdef NIMBREL_ARRAY_MODULE
#include "solvers_numpy.h"
#include "tests.h"
#endif
#ifdef NIMBREL_TENSOR_MODULE
#include <torch/csrc/utils/pybind.h>

#include "dual_hessian_torch.h"
#include "solvers_torch.h"
#include "torch_device.h"
#endif

namespace py = pybind11;

namespace {

// The SPLR solves' cached contexts hold device objects, which only a live
// CUDA can release. Python's atexit hooks run at interpreter exit before the
// process's C-level teardown, where the CUDA runtime ends; a solve still
// running on another thread then leaves its context to the end of the process.
void release_solve_contexts_at_exit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_splr_contexts));
}

// Each extension module links its own copy of the core, hence its own cache.
void def_release_solve_contexts(py::module_& module) {
  module.def("release_solve_contexts", &release_splr_contexts,
             "Release the device memory, streams and sparse solver that SPLR keeps after a solve for the next solve "
             "of the same size; returns how many kept contexts were released");
}

}  // namespace

#ifdef NIMBREL_ARRAY_MODULE
PYBIND11_MODULE(_accel_array, module) {
  module.doc() = "CUDA-accelerated Nimbrel (Nimbrel-CUDA)";
  release_solve_contexts_at_exit();
  def_release_solve_contexts(module);

  py::module_ numpy = module.def_submodule("numpy", "Numpy interface.");
  numpy.def("sinkhorn_bcd", &sinkhorn_bcd, "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)",
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06,
            py::arg("max_iter") = 1000, py::arg("verbose") = 0);
  numpy.def("sinkhorn_bcd_batch", &sinkhorn_bcd_batch,
            "Sinkhorn Block Coordinate Descent on a batch of problems of one shape (CUDA implementation)",
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06,
            py::arg("max_iter") = 1000, py::arg("verbose") = 0);
  numpy.def("sinkhorn_splr", &sinkhorn_splr, "Sinkhorn SPLR algorithm (CUDA implementation)",
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06,
            py::arg("max_iter") = 1000, py::arg("verbose") = 0);

  py::module_ tests = module.def_submodule("tests", "Test functions.");
  tests.def("test_T_computation_sparsify", &test_T_computation_sparsify,
            "Test T computation and sparsification (CUDA implementation)", py::arg("alpha"), py::arg("beta"),
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("shift"), py::arg("K"),
            py::arg("nrun") = 1);
  tests.def("test_sparse_cholesky_solve", &test_sparse_cholesky_solve,
            "Test sparse Cholesky solver using cuDSS (CUDA implementation)", py::arg("values"), py::arg("colind"),
            py::arg("rowptr"), py::arg("rhs"));
}
#endif

#ifdef NIMBREL_TENSOR_MODULE
PYBIND11_MODULE(_accel_tensor, module) {
  // The tensor conversions need PyTorch's Python types, which exist once torch
  // is imported; importing it here makes the module usable on its own.
  py::module_::import("torch");

  module.doc() = "CUDA-accelerated Nimbrel (Nimbrel-CUDA)";
  torch_device::share_host_threads();
  release_solve_contexts_at_exit();
  def_release_solve_contexts(module);

  py::module_ torch = module.def_submodule("torch", "PyTorch interface.");
  torch.def("sinkhorn_bcd", &torch_sinkhorn_bcd,
            "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)", py::arg("M"),
            py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06, py::arg("max_iter") = 1000,
            py::arg("verbose") = 0);
  torch.def("sinkhorn_bcd_batch", &torch_sinkhorn_bcd_batch,
            "Sinkhorn Block Coordinate Descent on a batch of problems of one shape (CUDA implementation with PyTorch "
            "interface)",
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06,
            py::arg("max_iter") = 1000, py::arg("verbose") = 0);
  torch.def("sinkhorn_splr", &torch_sinkhorn_splr, "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)",
            py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("tol") = 1e-06,
            py::arg("max_iter") = 1000, py::arg("verbose") = 0);
  torch.def("dual_hessian_solve", &torch_dual_hessian_solve,
            "Solve with the dual Hessian at a transport plan by preconditioned conjugate gradients",
            py::arg("P"), py::arg("rhs"), py::arg("tol") = 1e-10, py::arg("max_iter") = 1000,
            py::arg("preconditioner") = "auto", py::arg("density") = py::none(), py::arg("callback") = py::none());
}
#endif
