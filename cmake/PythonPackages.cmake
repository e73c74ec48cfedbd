# Headers that come from Python packages: pybind11 and CCCL (CUB, libcu++).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import pybind11; print(pybind11.get_cmake_dir())"
  OUTPUT_VARIABLE _pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
if(_result EQUAL 0)
  list(APPEND CMAKE_PREFIX_PATH "${_pybind11_dir}")
endif()

# PyPI's nvidia-cuda-cccl: newer than the toolkit's CCCL, which lacks cub::DeviceTopK.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import importlib.util, pathlib; s = importlib.util.find_spec('nvidia.cu13'); print(pathlib.Path(list(s.submodule_search_locations)[0]) / 'include' / 'cccl')"
  OUTPUT_VARIABLE NIMBREL_CCCL_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
if(NOT _result EQUAL 0 OR NOT EXISTS "${NIMBREL_CCCL_INCLUDE_DIR}/cub/device/device_topk.cuh")
  message(FATAL_ERROR "CCCL headers with cub::DeviceTopK not found: install the Python package nvidia-cuda-cccl")
endif()
message(STATUS "CCCL headers: ${NIMBREL_CCCL_INCLUDE_DIR}")

# NVTX3 headers for the cpu flavor, from PyPI's nvidia-nvtx. That package shares
# its include directory with other CUDA packages (which may hold the runtime's
# headers), so the cpu flavor reaches nvtx3/ through a directory of its own.
if(NIMBREL_BACKEND STREQUAL "cpu")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import nvidia.cu13, pathlib; print(next(p for p in (pathlib.Path(d) / 'include' / 'nvtx3' for d in nvidia.cu13.__path__) if p.is_dir()))"
    OUTPUT_VARIABLE _nvtx3_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result ERROR_QUIET)
  if(NOT _result EQUAL 0 OR NOT EXISTS "${_nvtx3_dir}/nvToolsExt.h")
    message(FATAL_ERROR "NVTX3 headers not found: install the Python package nvidia-nvtx")
  endif()
  set(NIMBREL_NVTX_INCLUDE_DIR "${CMAKE_BINARY_DIR}/nvtx-include")
  file(MAKE_DIRECTORY "${NIMBREL_NVTX_INCLUDE_DIR}")
  file(CREATE_LINK "${_nvtx3_dir}" "${NIMBREL_NVTX_INCLUDE_DIR}/nvtx3" SYMBOLIC)
endif()
