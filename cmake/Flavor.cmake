# NIMBREL_BACKEND: "cuda" builds device code with nvcc against the CUDA runtime;
# "cpu" builds the same sources with the host compiler against the CPU device
# layer. The default is "cuda" when a GPU is visible at configure time.
if(NOT DEFINED NIMBREL_BACKEND)
  set(_nimbrel_default_backend cpu)
  find_program(NVIDIA_SMI nvidia-smi)
  if(NVIDIA_SMI)
    execute_process(COMMAND ${NVIDIA_SMI} -L RESULT_VARIABLE _smi_result OUTPUT_VARIABLE _smi_output ERROR_QUIET)
    if(_smi_result EQUAL 0 AND _smi_output MATCHES "GPU [0-9]+")
      set(_nimbrel_default_backend cuda)
    endif()
  endif()
  set(NIMBREL_BACKEND ${_nimbrel_default_backend} CACHE STRING "Device flavor: cuda or cpu")
endif()
set_property(CACHE NIMBREL_BACKEND PROPERTY STRINGS cuda cpu)
if(NOT NIMBREL_BACKEND MATCHES "^(cuda|cpu)$")
  message(FATAL_ERROR "NIMBREL_BACKEND must be cuda or cpu, not '${NIMBREL_BACKEND}'")
endif()
message(STATUS "Nimbrel-CUDA flavor: ${NIMBREL_BACKEND}")
