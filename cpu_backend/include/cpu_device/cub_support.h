// What the CPU device layer's CUB stand-ins share: the failure injection of
// their calls and argument checks.
#pragma once

#include <type_traits>

#include "cpu_device/runtime.h"
#include "cpu_device/testing.h"

namespace cpu_device::detail {

// The error a test asked this call of `algorithm` to fail with, else cudaSuccess.
inline cudaError_t injected_library_failure(const char* algorithm) {
  int error = 0;
  return take_injected_failure(algorithm, &error) ? static_cast<cudaError_t>(error) : cudaSuccess;
}

template <typename Int>
constexpr bool is_negative(Int x) {
  if constexpr (std::is_signed_v<Int>) {
    return x < 0;
  } else {
    return false;
  }
}

}  // namespace cpu_device::detail
