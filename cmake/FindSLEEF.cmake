# SLEEF, the vectorized math library of the cpu flavor's host kernels
# (Debian: libsleef-dev). Its header states its version, which
# find_package(SLEEF <version> REQUIRED) checks: an older SLEEF fails the
# configure step with a message saying which was found and which is needed.
# Defines SLEEF::sleef and SLEEF_VERSION.
find_path(SLEEF_INCLUDE_DIR sleef.h)
find_library(SLEEF_LIBRARY sleef)
if(SLEEF_INCLUDE_DIR AND EXISTS "${SLEEF_INCLUDE_DIR}/sleef.h")
  file(STRINGS "${SLEEF_INCLUDE_DIR}/sleef.h" _sleef_version_lines REGEX "^#define SLEEF_VERSION_(MAJOR|MINOR|PATCHLEVEL) ")
  foreach(_part IN ITEMS MAJOR MINOR PATCHLEVEL)
    string(REGEX MATCH "SLEEF_VERSION_${_part} ([0-9]+)" _ "${_sleef_version_lines}")
    set(_sleef_${_part} "${CMAKE_MATCH_1}")
  endforeach()
  if(NOT _sleef_MAJOR STREQUAL "" AND NOT _sleef_MINOR STREQUAL "")
    set(SLEEF_VERSION "${_sleef_MAJOR}.${_sleef_MINOR}")
    if(NOT _sleef_PATCHLEVEL STREQUAL "")
      string(APPEND SLEEF_VERSION ".${_sleef_PATCHLEVEL}")
    endif()
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(SLEEF
  REQUIRED_VARS SLEEF_LIBRARY SLEEF_INCLUDE_DIR SLEEF_VERSION
  VERSION_VAR SLEEF_VERSION
  REASON_FAILURE_MESSAGE "install SLEEF's development files (Debian: libsleef-dev)")

if(SLEEF_FOUND AND NOT TARGET SLEEF::sleef)
  add_library(SLEEF::sleef UNKNOWN IMPORTED)
  set_target_properties(SLEEF::sleef PROPERTIES
    IMPORTED_LOCATION "${SLEEF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SLEEF_INCLUDE_DIR}")
endif()
