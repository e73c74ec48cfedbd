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
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_device/cub_support.h"
#include "cpu_device/ledger.h"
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

// Bits of the rank that kth_largest's histogram sorts by.
template <typename Rank>
constexpr int histogram_bits() {
  return std::min(16, 8 * static_cast<int>(sizeof(Rank)));
}

// A rank's bucket of that histogram: its top histogram_bits().
template <typename Rank>
constexpr std::size_t bucket_of(Rank rank) {
  return static_cast<std::size_t>(rank >> (8 * static_cast<int>(sizeof(Rank)) - histogram_bits<Rank>()));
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

// The k-th largest of ranks[0, items) (1 <= k <= items) and how many ranks
// lie above it, as a radix pass would find them: a histogram of the top (up
// to 16) bits, `count` (taken while the ranks were made), picks the bucket
// that holds it, and std::nth_element finds it among that bucket's ranks
// alone.
template <typename Rank>
std::pair<Rank, std::size_t> kth_largest(const Rank* ranks, std::size_t items, std::size_t k,
                                         const std::vector<std::size_t>& count) {
  std::size_t bucket = count.size() - 1;
  std::size_t above = 0;  // ranks in the buckets above `bucket`
  while (above + count[bucket] < k) above += count[bucket--];
  std::vector<Rank> in_bucket;
  in_bucket.reserve(count[bucket]);
  for (std::size_t i = 0; i < items; ++i) {
    if (bucket_of(ranks[i]) == bucket) in_bucket.push_back(ranks[i]);
  }
  const std::size_t position = k - above - 1;
  std::nth_element(in_bucket.begin(), in_bucket.begin() + position, in_bucket.end(), std::greater<Rank>());
  const Rank kth = in_bucket[position];
  for (std::size_t i = 0; i < position; ++i) above += in_bucket[i] > kth;
  return {kth, above};
}

// The selection: every key's rank into `ranks` (`items` of them) and their
// histogram in one pass, the k-th largest rank, then the keys above it and as
// many equal to it as fit: the first ones in input order, or with `tie_seed`
// a random choice of them.
template <typename Rank, typename KeyIn, typename KeyOut, typename ValueIn, typename ValueOut>
void select(Rank* ranks, KeyIn keys_in, KeyOut keys_out, ValueIn values_in, ValueOut values_out, std::size_t items,
            std::size_t selected, const std::uint64_t* tie_seed) {
  std::vector<std::size_t> count(std::size_t{1} << histogram_bits<Rank>(), 0);
  for (std::size_t i = 0; i < items; ++i) {
    ranks[i] = radix_order(keys_in[i]);
    ++count[bucket_of(ranks[i])];
  }
  const auto [kth, above] = kth_largest(ranks, items, selected, count);
  std::size_t ties_left = selected - above;
  std::vector<std::size_t> ties;
  if (tie_seed != nullptr) {
    for (std::size_t i = 0; i < items; ++i) {
      if (ranks[i] == kth) ties.push_back(i);
    }
    std::shuffle(ties.begin(), ties.end(), std::mt19937_64(*tie_seed));
    ties.resize(ties_left);
    std::sort(ties.begin(), ties.end());
  }
  std::size_t out = 0, next_tie = 0;
  for (std::size_t i = 0; i < items && out < selected; ++i) {
    const Rank rank = ranks[i];
    bool take = rank > kth;
    if (rank == kth) {
      if (tie_seed != nullptr) {
        take = next_tie < ties.size() && ties[next_tie] == i;
        next_tie += take;
      } else if (ties_left > 0) {
        take = true;
        --ties_left;
      }
    }
    if (take) {
      keys_out[out] = keys_in[i];
      values_out[out] = values_in[i];
      ++out;
    }
  }
}

}  // namespace detail::topk_cpu

struct DeviceTopK {
  // The k largest keys of d_keys_in[0, num_items) and their values, in no
  // particular order, into d_keys_out[0, k) and d_values_out[0, k); k is
  // capped at num_items, as topk_cpu::select chooses them (num_items ranks in
  // the temporary storage).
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
    // CUB sizes its grids by the number of items: with none, the launch fails.
    if (items == 0) return cudaErrorInvalidConfiguration;
    const std::size_t selected = std::min(items, static_cast<std::size_t>(k));
    if (selected == 0) return cudaSuccess;
    // Which of the keys tied with the k-th largest are taken is not defined:
    // the strict device takes a random choice of them.
    std::uint64_t tie_seed = 0;
    const bool random_ties = ::cpu_device::detail::random_choice_seed(&tie_seed);
    // Queued on the environment's stream like CUB's kernels; the temporary
    // storage is in use until the work is done.
    std::vector<::cpu_device::detail::Use> uses{{d_temp_storage, true}};
    ::cpu_device::detail::add_iterator_use(uses, d_keys_in, false);
    ::cpu_device::detail::add_iterator_use(uses, d_values_in, false);
    ::cpu_device::detail::add_iterator_use(uses, d_keys_out, true);
    ::cpu_device::detail::add_iterator_use(uses, d_values_out, true);
    const cudaError_t queued = ::cpu_device::detail::enqueue(
        "cub::DeviceTopK::MaxPairs", ::cuda::get_stream(env).get(),
        [=] {
          detail::topk_cpu::select(static_cast<Rank*>(d_temp_storage), d_keys_in, d_keys_out, d_values_in,
                                   d_values_out, items, selected, random_ties ? &tie_seed : nullptr);
        },
        std::move(uses));
    // Modeled on a radix selection that narrows the candidates as it goes:
    // two passes over every key (the first digit's histogram, then the
    // filtering of its bucket), the later digits on the few survivors, and a
    // last pass over keys and values that writes the selected pairs.
    using Value = typename std::iterator_traits<ValueInputIteratorT>::value_type;
    if (queued == cudaSuccess) {
      ::cpu_device::ledger::count_library_call(
          "cub::DeviceTopK::MaxPairs", static_cast<double>(items) * (3 * sizeof(Key) + sizeof(Value)) +
                                           static_cast<double>(selected) * (sizeof(Key) + sizeof(Value)));
    }
    return queued;
  }
};

}  // namespace cub
