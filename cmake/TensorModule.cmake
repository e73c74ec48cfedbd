# The PyTorch extension module _accel_tensor, built against the PyTorch that the
# configuring Python imports (the same one it must run with: PyTorch's C++ ABI
# is not stable across versions). NIMBREL_TENSOR_MODULE: AUTO builds it when
# PyTorch is found, ON requires it, OFF skips it.
set(NIMBREL_TENSOR_MODULE AUTO CACHE STRING "Build the PyTorch module _accel_tensor: AUTO, ON or OFF")
set_property(CACHE NIMBREL_TENSOR_MODULE PROPERTY STRINGS AUTO ON OFF)

if(NIMBREL_TENSOR_MODULE STREQUAL "OFF")
  message(STATUS "Nimbrel-CUDA: _accel_tensor not built (NIMBREL_TENSOR_MODULE=OFF)")
  return()
endif()

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pathlib, torch; print(pathlib.Path(torch.__file__).parent); print(torch.__version__); print(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
  OUTPUT_VARIABLE _torch_info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result ERROR_QUIET)
if(NOT _result EQUAL 0)
  if(NIMBREL_TENSOR_MODULE STREQUAL "ON")
    message(FATAL_ERROR "PyTorch not found by ${Python_EXECUTABLE}: install it (requirements/torch.txt) "
                        "or configure with NIMBREL_TENSOR_MODULE=AUTO or OFF")
  endif()
  message(STATUS "Nimbrel-CUDA: PyTorch not found by ${Python_EXECUTABLE}: _accel_tensor not built")
  return()
endif()
string(REPLACE "\n" ";" _torch_info "${_torch_info}")
list(GET _torch_info 0 _torch_dir)
list(GET _torch_info 1 NIMBREL_TORCH_VERSION)
list(GET _torch_info 2 _torch_cxx11_abi)
message(STATUS "Nimbrel-CUDA: building _accel_tensor against PyTorch ${NIMBREL_TORCH_VERSION} (${_torch_dir})")

# The libraries the module links: PyTorch's core and its Python binding, and on
# the cuda flavor its CUDA parts.
set(_torch_libraries c10 torch torch_cpu torch_python)
if(NOT NIMBREL_BACKEND STREQUAL "cpu")
  list(APPEND _torch_libraries c10_cuda torch_cuda)
endif()
set(_torch_library_files)
foreach(_name IN LISTS _torch_libraries)
  set(_file "${_torch_dir}/lib/lib${_name}.so")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "PyTorch library ${_file} not found (the cuda flavor needs a CUDA build of PyTorch)")
  endif()
  list(APPEND _torch_library_files "${_file}")
endforeach()

pybind11_add_module(_accel_tensor MODULE
  src/bindings.cpp
  src/solvers_torch.cpp
  src/dual_hessian_torch.cpp
  src/solver_arguments.cpp
)
# PyTorch's headers are C++20.
target_compile_features(_accel_tensor PRIVATE cxx_std_20)
target_compile_definitions(_accel_tensor PRIVATE NIMBREL_TENSOR_MODULE PYBIND11_DETAILED_ERROR_MESSAGES _GLIBCXX_USE_CXX11_ABI=${_torch_cxx11_abi})
# Ahead of pybind11's own directory: PyTorch's tensor conversions are written
# for the pybind11 headers that PyTorch ships.
target_include_directories(_accel_tensor SYSTEM BEFORE PRIVATE
  "${_torch_dir}/include" "${_torch_dir}/include/torch/csrc/api/include")
# Every one of them, also those the module calls nothing of directly, which the
# linker would otherwise drop as not needed.
target_link_libraries(_accel_tensor PRIVATE nimbrel_core "-Wl,--no-as-needed" ${_torch_library_files} "-Wl,--as-needed")
target_compile_options(_accel_tensor PRIVATE -Wall -Wextra)
# PyTorch's libraries next to the installed package (site-packages/torch/lib),
# else where they were at build time.
set_property(TARGET _accel_tensor APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../torch/lib" "${_torch_dir}/lib")
install(TARGETS _accel_tensor LIBRARY DESTINATION nimbrel_cuda)
