// The per-host-thread error that cudaGetLastError reports.
#pragma once

#include "cpu_device/runtime.h"

namespace cpu_device::detail {

// Remembers a failed call for cudaGetLastError; returns the error.
cudaError_t record_error(cudaError_t error);

}  // namespace cpu_device::detail
