// cub::DeviceScan of the CPU device layer: the inclusive prefix sum with CUB's
// call shape and temporary-storage protocol (a call with a null buffer only
// reports the bytes needed; a call with a buffer does the work), on
// std::inclusive_scan.
#pragma once

#include <cstddef>
#include <iterator>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_device/cub_support.h"
#include "cpu_device/ledger.h"
#include "cpu_device/runtime.h"

namespace cub {

struct DeviceScan {
  // d_out[i] = d_in[0] + ... + d_in[i] for i < num_items; d_in and d_out may
  // be the same sequence. The work needs no temporary storage, but like CUB the
  // size query asks for a buffer of at least one byte.
  template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
  static cudaError_t InclusiveSum(void* d_temp_storage, size_t& temp_storage_bytes, InputIteratorT d_in,
                                  OutputIteratorT d_out, NumItemsT num_items, cudaStream_t stream = nullptr) {
    static_assert(std::is_integral_v<NumItemsT>);
    if (const cudaError_t error = ::cpu_device::detail::injected_library_failure("cub::DeviceScan::InclusiveSum")) {
      return error;
    }
    if (::cpu_device::detail::is_negative(num_items)) return cudaErrorInvalidValue;
    constexpr size_t kNeeded = 1;
    if (d_temp_storage == nullptr) {
      temp_storage_bytes = kNeeded;
      return cudaSuccess;
    }
    if (temp_storage_bytes < kNeeded) return cudaErrorInvalidValue;
    // Queued on `stream` like CUB's kernels; the temporary storage is in use
    // until the work is done.
    std::vector<::cpu_device::detail::Use> uses{{d_temp_storage, true}};
    ::cpu_device::detail::add_iterator_use(uses, d_in, false);
    ::cpu_device::detail::add_iterator_use(uses, d_out, true);
    const cudaError_t queued = ::cpu_device::detail::enqueue(
        "cub::DeviceScan::InclusiveSum", stream, [=] { std::inclusive_scan(d_in, d_in + num_items, d_out); },
        std::move(uses));
    // CUB's single-pass scan reads and writes each item once.
    using Item = typename std::iterator_traits<OutputIteratorT>::value_type;
    if (queued == cudaSuccess) {
      ::cpu_device::ledger::count_library_call("cub::DeviceScan::InclusiveSum",
                                               2.0 * static_cast<double>(num_items) * sizeof(Item));
    }
    return queued;
  }
};

}  // namespace cub
