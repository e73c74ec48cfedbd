// cub::DeviceRadixSort of the CPU device layer: the key-value sort with CUB's
// call shape and temporary-storage protocol (a call with a null buffer only
// reports the bytes needed; a call with a buffer does the work), on
// std::stable_sort of the items' positions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_device/cub_support.h"
#include "cpu_device/ledger.h"
#include "cpu_device/runtime.h"

namespace cub {

struct DeviceRadixSort {
  // d_keys_out[0, num_items) = d_keys_in sorted ascending by the bits
  // [begin_bit, end_bit) of each key's radix order (the sign bit flipped, so
  // that signed keys sort numerically), stably; d_values_out the values in
  // the same order. Integral keys only. Inputs and outputs must not overlap.
  // The temporary storage holds a position per item.
  template <typename KeyT, typename ValueT, typename NumItemsT>
  static cudaError_t SortPairs(void* d_temp_storage, size_t& temp_storage_bytes, const KeyT* d_keys_in,
                               KeyT* d_keys_out, const ValueT* d_values_in, ValueT* d_values_out, NumItemsT num_items,
                               int begin_bit = 0, int end_bit = sizeof(KeyT) * 8, cudaStream_t stream = nullptr) {
    static_assert(std::is_integral_v<KeyT> && std::is_integral_v<NumItemsT>,
                  "DeviceRadixSort stand-in: integral keys only");
    if (const cudaError_t error = ::cpu_device::detail::injected_library_failure("cub::DeviceRadixSort::SortPairs")) {
      return error;
    }
    constexpr int kKeyBits = 8 * sizeof(KeyT);
    if (::cpu_device::detail::is_negative(num_items) || begin_bit < 0 || end_bit > kKeyBits || begin_bit >= end_bit) {
      return cudaErrorInvalidValue;
    }
    const std::size_t items = static_cast<std::size_t>(num_items);
    const std::size_t needed = std::max<std::size_t>(items, 1) * sizeof(std::size_t);
    if (d_temp_storage == nullptr) {
      temp_storage_bytes = needed;
      return cudaSuccess;
    }
    if (temp_storage_bytes < needed) return cudaErrorInvalidValue;
    if (items == 0) return cudaSuccess;
    std::vector<::cpu_device::detail::Use> uses{{d_temp_storage, true},
                                                {d_keys_in, false},
                                                {d_values_in, false},
                                                {d_keys_out, true},
                                                {d_values_out, true}};
    const cudaError_t queued = ::cpu_device::detail::enqueue(
        "cub::DeviceRadixSort::SortPairs", stream,
        [=] {
          using Bits = std::make_unsigned_t<KeyT>;
          const auto digits = [=](KeyT key) {
            Bits bits = static_cast<Bits>(key);
            if constexpr (std::is_signed_v<KeyT>) bits ^= Bits{1} << (kKeyBits - 1);
            const Bits width_mask = end_bit - begin_bit == kKeyBits ? ~Bits{0} : (Bits{1} << (end_bit - begin_bit)) - 1;
            return static_cast<Bits>((bits >> begin_bit) & width_mask);
          };
          auto* order = static_cast<std::size_t*>(d_temp_storage);
          std::iota(order, order + items, std::size_t{0});
          std::stable_sort(order, order + items,
                           [&](std::size_t x, std::size_t y) { return digits(d_keys_in[x]) < digits(d_keys_in[y]); });
          for (std::size_t k = 0; k < items; ++k) {
            d_keys_out[k] = d_keys_in[order[k]];
            d_values_out[k] = d_values_in[order[k]];
          }
        },
        std::move(uses));
    // CUB's onesweep sort: one pass over the keys for the digit histograms,
    // then per 8-bit digit a pass that reads and writes keys and values.
    if (queued == cudaSuccess) {
      const double passes = (end_bit - begin_bit + 7) / 8;
      ::cpu_device::ledger::count_library_call(
          "cub::DeviceRadixSort::SortPairs",
          static_cast<double>(items) * (sizeof(KeyT) + passes * 2 * (sizeof(KeyT) + sizeof(ValueT))));
    }
    return queued;
  }
};

}  // namespace cub
