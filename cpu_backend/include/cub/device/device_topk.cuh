// cub::DeviceTopK of the CPU device layer: CUB's call shape and temporary-
// storage protocol (a call with a null buffer only reports the bytes needed;
// a call with a buffer does the work), on the standard library.
//
// Only the non-deterministic, unsorted selection is offered, as in CUB: the
// environment must require cuda::execution::determinism::not_guaranteed and
// cuda::execution::output_ordering::unsorted. Keys are ranked in CUB's radix
// order (so -0.0 < +0.0 and NaNs rank by their bits, positive NaNs above
// +infinity), which makes the selection well defined for every key.
#pragma once

#include <cuda/__execution/determinism.h>
#include <cuda/__execution/output_ordering.h>
#include <cuda/__execution/require.h>
#include <cuda/std/__execution/env.h>
#include <cuda/stream>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>

#include "cpu_device/cub_support.h"
#include "cpu_device/runtime.h"

namespace cub {

namespace detail::topk_cpu {

// Unsigned key whose order is the order CUB's radix passes give the key.
template <typename Key>
auto radix_order(Key key) {
  static_assert(std::is_arithmetic_v<Key>, "DeviceTopK stand-in: arithmetic keys only");
  if constexpr (std::is_floating_point_v<Key>) {
    using Bits = std::conditional_t<sizeof(Key) == 8, std::uint64_t, std::uint32_t>;
    static_assert(sizeof(Key) == sizeof(Bits), "DeviceTopK stand-in: float and double keys only");
    Bits bits;
    std::memcpy(&bits, &key, sizeof(Key));
    constexpr Bits sign = Bits{1} << (8 * sizeof(Bits) - 1);
    return (bits & sign) ? static_cast<Bits>(~bits) : static_cast<Bits>(bits | sign);
  } else if constexpr (std::is_signed_v<Key>) {
    using Bits = std::make_unsigned_t<Key>;
    return static_cast<Bits>(static_cast<Bits>(key) ^ (Bits{1} << (8 * sizeof(Bits) - 1)));
  } else {
    return key;
  }
}

template <typename EnvT>
constexpr void check_requirements() {
  using requirements_t = ::cuda::std::execution::__query_result_or_t<EnvT, ::cuda::execution::__get_requirements_t,
                                                                      ::cuda::std::execution::env<>>;
  using determinism_t =
      ::cuda::std::execution::__query_result_or_t<requirements_t, ::cuda::execution::determinism::__get_determinism_t,
                                                  ::cuda::execution::determinism::gpu_to_gpu_t>;
  using ordering_t = ::cuda::std::execution::__query_result_or_t<
      requirements_t, ::cuda::execution::output_ordering::__get_output_ordering_t,
      ::cuda::execution::output_ordering::stable_sorted_t>;
  static_assert(std::is_same_v<determinism_t, ::cuda::execution::determinism::not_guaranteed_t> &&
                    std::is_same_v<ordering_t, ::cuda::execution::output_ordering::unsorted_t>,
                "cub::DeviceTopK only supports the case where determinism is not guaranteed and output order is "
                "unsorted.");
}

}  // namespace detail::topk_cpu

struct DeviceTopK {
  // The k largest keys of d_keys_in[0, num_items) and their values, in no
  // particular order, into d_keys_out[0, k) and d_values_out[0, k); k is
  // capped at num_items. Like CUB's radix selection it finds the k-th largest
  // key first (std::nth_element on the keys' ranks, num_items of them in the
  // temporary storage), then writes the keys above it and as many equal to it
  // as fit.
  template <typename KeyInputIteratorT, typename KeyOutputIteratorT, typename ValueInputIteratorT,
            typename ValueOutputIteratorT, typename NumItemsT, typename NumOutItemsT,
            typename EnvT = ::cuda::std::execution::env<>>
  static cudaError_t MaxPairs(void* d_temp_storage, size_t& temp_storage_bytes, KeyInputIteratorT d_keys_in,
                              KeyOutputIteratorT d_keys_out, ValueInputIteratorT d_values_in,
                              ValueOutputIteratorT d_values_out, NumItemsT num_items, NumOutItemsT k,
                              const EnvT& env = {}) {
    static_assert(std::is_integral_v<NumItemsT> && std::is_integral_v<NumOutItemsT>);
    detail::topk_cpu::check_requirements<EnvT>();
    using Key = typename std::iterator_traits<KeyInputIteratorT>::value_type;
    using Rank = decltype(detail::topk_cpu::radix_order(Key{}));

    if (const cudaError_t error = ::cpu_device::detail::injected_library_failure("cub::DeviceTopK::MaxPairs")) {
      return error;
    }
    if (::cpu_device::detail::is_negative(num_items) || ::cpu_device::detail::is_negative(k)) {
      return cudaErrorInvalidValue;
    }
    const std::size_t items = static_cast<std::size_t>(num_items);
    const std::size_t needed = std::max<std::size_t>(items, 1) * sizeof(Rank);
    if (d_temp_storage == nullptr) {
      temp_storage_bytes = needed;
      return cudaSuccess;
    }
    if (temp_storage_bytes < needed) return cudaErrorInvalidValue;
    (void)::cuda::get_stream(env);  // every stream's work runs at the call
    // CUB sizes its grids by the number of items: with none, the launch fails.
    if (items == 0) return cudaErrorInvalidConfiguration;
    const std::size_t selected = std::min(items, static_cast<std::size_t>(k));
    if (selected == 0) return cudaSuccess;

    Rank* ranks = static_cast<Rank*>(d_temp_storage);
    for (std::size_t i = 0; i < items; ++i) ranks[i] = detail::topk_cpu::radix_order(d_keys_in[i]);
    std::nth_element(ranks, ranks + (selected - 1), ranks + items, std::greater<Rank>());
    const Rank kth = ranks[selected - 1];
    // Keys above the k-th largest all belong to the selection; keys equal to it
    // fill the remaining places.
    std::size_t above = 0;
    for (std::size_t i = 0; i < selected; ++i) above += ranks[i] > kth;
    std::size_t out = 0, ties_left = selected - above;
    for (std::size_t i = 0; i < items && out < selected; ++i) {
      const Rank rank = detail::topk_cpu::radix_order(d_keys_in[i]);
      bool take = rank > kth;
      if (rank == kth && ties_left > 0) {
        take = true;
        --ties_left;
      }
      if (take) {
        d_keys_out[out] = d_keys_in[i];
        d_values_out[out] = d_values_in[i];
        ++out;
      }
    }
    return cudaSuccess;
  }
};

}  // namespace cub
