# cpu flavor: the core's .cu sources compiled as C++ against the CPU device layer,
# with its stand-ins for CUB and cuDSS.

# CCCL takes its CUDA code paths as soon as <cuda_runtime_api.h> is reachable,
# and some machines keep the CUDA toolkit's headers on the compiler's default
# include path (/usr/local/include). The cpu flavor searches the default
# directories without those.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE _compiler_verbose)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list" _ "${_compiler_verbose}")
string(REPLACE "\n" ";" _default_include_dirs "${CMAKE_MATCH_1}")
set(NIMBREL_CPU_INCLUDE_FLAGS -nostdinc)
foreach(_dir IN LISTS _default_include_dirs)
  string(STRIP "${_dir}" _dir)
  if(EXISTS "${_dir}/cuda_runtime_api.h")
    message(STATUS "cpu flavor: leaving CUDA toolkit headers in ${_dir} out of the include path")
  else()
    list(APPEND NIMBREL_CPU_INCLUDE_FLAGS "SHELL:-isystem ${_dir}")
  endif()
endforeach()

list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_SOURCE_DIR}/cmake")
add_subdirectory(cpu_backend)
# The installed modules load the CPU device library from their own directory.
set(CMAKE_INSTALL_RPATH "$ORIGIN")

add_library(nimbrel_core STATIC ${NIMBREL_CORE_SOURCES})
set_source_files_properties(${NIMBREL_CORE_SOURCES} PROPERTIES LANGUAGE CXX)
target_compile_options(nimbrel_core PRIVATE -x c++ -Wall -Wextra -Werror)
target_compile_definitions(nimbrel_core PUBLIC NIMBREL_CPU_BACKEND)
target_include_directories(nimbrel_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_include_directories(nimbrel_core SYSTEM PUBLIC "${NIMBREL_CCCL_INCLUDE_DIR}")
target_link_libraries(nimbrel_core PUBLIC cpu_device)
target_include_directories(nimbrel_core SYSTEM PUBLIC "${NIMBREL_NVTX_INCLUDE_DIR}")

add_subdirectory(cpu_backend/host_kernels)
