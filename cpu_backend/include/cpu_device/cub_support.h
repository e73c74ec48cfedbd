// What the CPU device layer's CUB stand-ins share: the failure injection of
// their calls, argument checks, and the memory their queued work uses.
#pragma once

#include <type_traits>
#include <vector>

#include "cpu_device/queue.h"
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

// An iterator that is a pointer names memory the queued work touches.
template <typename Iterator>
void add_iterator_use(std::vector<Use>& uses, Iterator it, bool writes) {
  if constexpr (std::is_pointer_v<Iterator>) uses.push_back(Use{static_cast<const void*>(it), writes});
}

}  // namespace cpu_device::detail
