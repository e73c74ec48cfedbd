// How the tensor front end reports running out of memory: as PyTorch's own
// error type, torch.OutOfMemoryError, whether the core (std::bad_alloc) or
// PyTorch ran out.
#pragma once

#include <new>
#include <string>

#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

// Runs a front-end function, raising torch.OutOfMemoryError for out of memory.
template <typename Function>
pybind11::dict raising_out_of_memory_as_torch(Function function) {
  std::string message;
  try {
    return function();
  } catch (const c10::OutOfMemoryError& error) {
    message = error.what_without_backtrace();
  } catch (const std::bad_alloc& error) {
    message = error.what();
  }
  PyErr_SetString(pybind11::module_::import("torch").attr("OutOfMemoryError").ptr(), message.c_str());
  throw pybind11::error_already_set();
}
