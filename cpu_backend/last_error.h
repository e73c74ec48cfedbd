// The per-host-thread error that cudaGetLastError reports, and the failures
// that tests inject into runtime calls.
#pragma once

#include "cpu_device/runtime.h"

namespace cpu_device::detail {

// Remembers a failed call for cudaGetLastError; returns the error.
cudaError_t record_error(cudaError_t error);

// True when a test asked this call of `call` to fail: the error, recorded for
// cudaGetLastError, is in *error.
bool injected(const char* call, cudaError_t* error);

}  // namespace cpu_device::detail
