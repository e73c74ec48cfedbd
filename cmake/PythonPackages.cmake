# Headers that come from Python packages: pybind11 and CCCL (Thrust, CUB).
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
