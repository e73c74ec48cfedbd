# cuda flavor: nvcc, SASS for exactly the supported architectures and no PTX,
# the shared CUDA runtime, CCCL from PyPI ahead of the toolkit's copy, NVTX3.

# "-real" makes SASS only (code=sm_XX), with no PTX to JIT on other devices.
# Set unconditionally: the supported architectures are not a user choice.
set(NIMBREL_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 90-real 100-real 103-real 120-real)
set(CMAKE_CUDA_ARCHITECTURES ${NIMBREL_CUDA_ARCHITECTURES})
# libcudart.so, not cudart_static: the module shares the runtime with the
# process (PyTorch, other extensions) and stays small.
set(CMAKE_CUDA_RUNTIME_LIBRARY Shared)
# nvcc from PATH or $CUDACXX, else the toolkit's usual place.
if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
  find_program(_nimbrel_nvcc nvcc)
  if(NOT _nimbrel_nvcc AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
endif()
if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER AND NOT DEFINED ENV{CUDAHOSTCXX})
  set(CMAKE_CUDA_HOST_COMPILER "${CMAKE_CXX_COMPILER}")
endif()
enable_language(CUDA)
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
find_package(CUDAToolkit REQUIRED)
message(STATUS "CUDA toolkit ${CUDAToolkit_VERSION}: ${CUDAToolkit_NVCC_EXECUTABLE}")

# nvcc compiles the device code once per architecture; let it run those
# compilations in parallel (0 = as many threads as the machine has cores).
set(NIMBREL_NVCC_THREADS 0 CACHE STRING "nvcc --threads: parallel per-architecture compilations (0 = all cores)")

add_library(nimbrel_core STATIC ${NIMBREL_CORE_SOURCES})
set_target_properties(nimbrel_core PROPERTIES CUDA_ARCHITECTURES "${NIMBREL_CUDA_ARCHITECTURES}")
target_compile_options(nimbrel_core PRIVATE
  $<$<COMPILE_LANGUAGE:CUDA>:--threads=${NIMBREL_NVCC_THREADS} -Xcompiler=-Wall,-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
# Off by default so that a GPU user's newer host compiler cannot break the
# install; the test command turns it on: no warnings in our code.
option(NIMBREL_CUDA_WERROR "cuda flavor: treat nvcc and host-compiler warnings as errors" OFF)
if(NIMBREL_CUDA_WERROR)
  target_compile_options(nimbrel_core PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Werror --Werror=all-warnings>
    $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
target_include_directories(nimbrel_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
# The newer CCCL must come before the toolkit's own copy, which nvcc adds after
# every user include directory (nvcc.profile: -isystem <toolkit>/include/cccl).
target_include_directories(nimbrel_core SYSTEM BEFORE PUBLIC "${NIMBREL_CCCL_INCLUDE_DIR}")
# Only the runtime: never the driver library (libcuda), so the module imports on
# a machine without a GPU driver and fails at the first runtime call instead.
target_link_libraries(nimbrel_core PUBLIC CUDA::cudart CUDA::nvtx3)

# cuDSS, the sparse direct solver, from PyPI's nvidia-cudss-cu13 (headers and
# libcudss.so.1 under site-packages/nvidia/cu13; requirements/cuda-libs.txt).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import nvidia.cu13; print(';'.join(nvidia.cu13.__path__))"
  OUTPUT_VARIABLE _nvidia_cu13_dirs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_path(NIMBREL_CUDSS_INCLUDE_DIR cudss.h HINTS ${_nvidia_cu13_dirs} PATH_SUFFIXES include)
find_library(NIMBREL_CUDSS_LIBRARY NAMES cudss libcudss.so.1 HINTS ${_nvidia_cu13_dirs} PATH_SUFFIXES lib)
if(NOT NIMBREL_CUDSS_INCLUDE_DIR OR NOT NIMBREL_CUDSS_LIBRARY)
  message(FATAL_ERROR "cuDSS not found: install the Python package nvidia-cudss-cu13 (requirements/cuda-libs.txt)")
endif()
message(STATUS "cuDSS: ${NIMBREL_CUDSS_LIBRARY}")
# cuDSS's include directory is shared with other CUDA packages, among them
# PyPI's CUDA runtime (which PyTorch brings), whose headers must not shadow
# those of the toolkit nvcc comes with. The core reaches cuDSS's headers
# through a directory of their own.
set(NIMBREL_CUDSS_HEADER_DIR "${CMAKE_BINARY_DIR}/cudss-include")
file(MAKE_DIRECTORY "${NIMBREL_CUDSS_HEADER_DIR}")
file(GLOB _cudss_headers "${NIMBREL_CUDSS_INCLUDE_DIR}/cudss*.h")
foreach(_header IN LISTS _cudss_headers)
  get_filename_component(_name "${_header}" NAME)
  file(CREATE_LINK "${_header}" "${NIMBREL_CUDSS_HEADER_DIR}/${_name}" SYMBOLIC)
endforeach()
target_include_directories(nimbrel_core SYSTEM PUBLIC "${NIMBREL_CUDSS_HEADER_DIR}")
target_link_libraries(nimbrel_core PUBLIC "${NIMBREL_CUDSS_LIBRARY}")
get_filename_component(_cudss_dir "${NIMBREL_CUDSS_LIBRARY}" DIRECTORY)

# Guard: the core's CUDA compilations must see the CCCL of PyPI, not the
# toolkit's. This source is compiled with the core's include directories and
# fails the build if a different CCCL_VERSION is found first.
file(STRINGS "${NIMBREL_CCCL_INCLUDE_DIR}/cuda/std/__cccl/version.h" _cccl_version_line
     REGEX "^#define CCCL_VERSION [0-9]+")
string(REGEX REPLACE "^#define CCCL_VERSION ([0-9]+).*" "\\1" NIMBREL_CCCL_VERSION "${_cccl_version_line}")
if(NOT NIMBREL_CCCL_VERSION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Cannot read CCCL_VERSION from ${NIMBREL_CCCL_INCLUDE_DIR}")
endif()
set(_cccl_check "${CMAKE_CURRENT_BINARY_DIR}/cccl_version_check.cu")
file(CONFIGURE OUTPUT "${_cccl_check}" CONTENT [[
// Generated at configure time: fails if the CCCL headers found first are not
// the ones from the Python package nvidia-cuda-cccl.
#include <cub/version.cuh>
#include <thrust/version.h>
#include <cuda/version>
static_assert(CCCL_VERSION == @NIMBREL_CCCL_VERSION@, "the toolkit's CCCL shadows the one from nvidia-cuda-cccl");
static_assert(CUB_VERSION == @NIMBREL_CCCL_VERSION@ / 10 && THRUST_VERSION == @NIMBREL_CCCL_VERSION@ / 10,
              "CUB or Thrust does not come from nvidia-cuda-cccl");
]] @ONLY)
add_library(nimbrel_cccl_check OBJECT "${_cccl_check}")
set_target_properties(nimbrel_cccl_check PROPERTIES CUDA_ARCHITECTURES 75-real)
target_include_directories(nimbrel_cccl_check SYSTEM BEFORE PRIVATE
  $<TARGET_PROPERTY:nimbrel_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(nimbrel_cccl_check PRIVATE CUDA::cudart)
add_dependencies(nimbrel_core nimbrel_cccl_check)
message(STATUS "CCCL ${NIMBREL_CCCL_VERSION} from ${NIMBREL_CCCL_INCLUDE_DIR}")

# Where the installed module finds libcudart.so.13 and libcudss.so.1 at run
# time: first next to the package, where PyPI's nvidia-cuda-runtime and
# nvidia-cudss-cu13 put them (site-packages/nvidia/cu13/lib); then the toolkit
# the module was built against (the directory of the real file, not of a
# symbolic link to it) and the directory cuDSS was found in at build time;
# otherwise the system's loader path.
set(_cudart_dir "${CUDAToolkit_LIBRARY_DIR}")
if(CUDA_cudart_LIBRARY)
  file(REAL_PATH "${CUDA_cudart_LIBRARY}" _cudart_real)
  get_filename_component(_cudart_dir "${_cudart_real}" DIRECTORY)
endif()
set(CMAKE_INSTALL_RPATH "$ORIGIN/../nvidia/cu13/lib" "${_cudart_dir}" "${_cudss_dir}")
list(REMOVE_DUPLICATES CMAKE_INSTALL_RPATH)
message(STATUS "Run path of the installed module: ${CMAKE_INSTALL_RPATH}")
