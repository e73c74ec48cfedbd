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
#include "cpu_device/kernel.h"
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

// The selection's passes over the keys run as tasks of at least kTaskItems
// keys on the device's threads, at most kMaxTasks of them, each with its own
// histogram: a histogram's 2^16 counts (of 32 bits: a task holds at most a
// 64th of the keys) then cost little next to the pass over its keys, and all
// of them at most 16 MB.
constexpr std::size_t kTaskItems = std::size_t{1} << 18;
constexpr std::size_t kMaxTasks = 64;

// The tasks' consecutive ranges of [0, items).
struct Tasks {
  explicit Tasks(std::size_t n)
      : items(n),
        count(std::clamp<std::size_t>((n + kTaskItems - 1) / kTaskItems, 1, kMaxTasks)),
        size((n + count - 1) / count) {}
  std::size_t begin(std::size_t t) const { return std::min(items, t * size); }
  std::size_t end(std::size_t t) const { return std::min(items, (t + 1) * size); }

  std::size_t items;
  std::size_t count;  // at least 1
  std::size_t size;
};

// Runs body(t) for every task t on the device's threads. Nothing is allocated
// in a task: a helper thread's first heap allocation would set up a malloc
// arena for it in the middle of a solve.
template <typename Body>
void for_each_task(const Tasks& tasks, const Body& body) {
  ::cpu_device::parallel_for(tasks.count, [&](unsigned long long t) { body(static_cast<std::size_t>(t)); });
}

// The k-th largest of ranks[0, items) (1 <= k <= items) and how many ranks
// lie above it, as a radix pass would find them: the histogram of the top (up
// to 16) bits, `count` (the sum of the tasks' histograms `task_count`, taken
// while the ranks were made), picks the bucket that holds it, and
// std::nth_element finds it among that bucket's ranks alone, gathered in
// input order.
template <typename Rank>
std::pair<Rank, std::size_t> kth_largest(const Rank* ranks, const Tasks& tasks, std::size_t k,
                                         const std::vector<std::size_t>& count,
                                         const std::vector<std::uint32_t>& task_count) {
  const std::size_t buckets = count.size();
  std::size_t bucket = buckets - 1;
  std::size_t above = 0;  // ranks in the buckets above `bucket`
  while (above + count[bucket] < k) above += count[bucket--];
  std::vector<Rank> in_bucket(count[bucket]);
  std::vector<std::size_t> offset(tasks.count + 1, 0);
  for (std::size_t t = 0; t < tasks.count; ++t) offset[t + 1] = offset[t] + task_count[t * buckets + bucket];
  for_each_task(tasks, [&](std::size_t t) {
    Rank* out = in_bucket.data() + offset[t];
    for (std::size_t i = tasks.begin(t); i < tasks.end(t); ++i) {
      if (bucket_of(ranks[i]) == bucket) *out++ = ranks[i];
    }
  });
  const std::size_t position = k - above - 1;
  std::nth_element(in_bucket.begin(), in_bucket.begin() + position, in_bucket.end(), std::greater<Rank>());
  const Rank kth = in_bucket[position];
  for (std::size_t i = 0; i < position; ++i) above += in_bucket[i] > kth;
  return {kth, above};
}

// The selection: every key's rank into `ranks` (`items` of them) and their
// histogram in one pass, the k-th largest rank, then the keys above it and as
// many equal to it as fit: the first ones in input order, or with `tie_seed`
// a random choice of them. The selected pairs are written in input order,
// each task's after those of the tasks before it.
template <typename Rank, typename KeyIn, typename KeyOut, typename ValueIn, typename ValueOut>
void select(Rank* ranks, KeyIn keys_in, KeyOut keys_out, ValueIn values_in, ValueOut values_out, std::size_t items,
            std::size_t selected, const std::uint64_t* tie_seed) {
  const Tasks tasks(items);
  const std::size_t buckets = std::size_t{1} << histogram_bits<Rank>();
  std::vector<std::uint32_t> task_count(tasks.count * buckets, 0);
  for_each_task(tasks, [&](std::size_t t) {
    std::uint32_t* count = task_count.data() + t * buckets;
    for (std::size_t i = tasks.begin(t); i < tasks.end(t); ++i) {
      ranks[i] = radix_order(keys_in[i]);
      ++count[bucket_of(ranks[i])];
    }
  });
  std::vector<std::size_t> count(buckets, 0);
  for (std::size_t t = 0; t < tasks.count; ++t) {
    for (std::size_t b = 0; b < buckets; ++b) count[b] += task_count[t * buckets + b];
  }
  const auto [kth, above] = kth_largest(ranks, tasks, selected, count, task_count);

  // Per task: the ranks above kth and equal to it.
  std::vector<std::size_t> above_kth(tasks.count, 0);
  std::vector<std::size_t> at_kth(tasks.count, 0);
  for_each_task(tasks, [&](std::size_t t) {
    std::size_t higher = 0, equal = 0;
    for (std::size_t i = tasks.begin(t); i < tasks.end(t); ++i) {
      higher += ranks[i] > kth;
      equal += ranks[i] == kth;
    }
    above_kth[t] = higher;
    at_kth[t] = equal;
  });
  const std::size_t ties_left = selected - above;
  // The ties taken, by position: a random choice of them, in input order.
  std::vector<std::size_t> ties;
  std::vector<std::size_t> tie_offset(tasks.count + 1, 0);
  for (std::size_t t = 0; t < tasks.count; ++t) tie_offset[t + 1] = tie_offset[t] + at_kth[t];
  if (tie_seed != nullptr) {
    ties.resize(tie_offset[tasks.count]);
    for_each_task(tasks, [&](std::size_t t) {
      std::size_t* out = ties.data() + tie_offset[t];
      for (std::size_t i = tasks.begin(t); i < tasks.end(t); ++i) {
        if (ranks[i] == kth) *out++ = i;
      }
    });
    std::shuffle(ties.begin(), ties.end(), std::mt19937_64(*tie_seed));
    ties.resize(ties_left);
    std::sort(ties.begin(), ties.end());
  }
  // Each task's first output and the ties it takes (with a random choice,
  // ties[first_tie[t], first_tie[t] + ties_taken[t])).
  std::vector<std::size_t> out_offset(tasks.count + 1, 0);
  std::vector<std::size_t> ties_taken(tasks.count, 0);
  std::vector<std::size_t> first_tie(tasks.count, 0);
  for (std::size_t t = 0; t < tasks.count; ++t) {
    if (tie_seed != nullptr) {
      const auto first = std::lower_bound(ties.begin(), ties.end(), tasks.begin(t));
      first_tie[t] = static_cast<std::size_t>(first - ties.begin());
      ties_taken[t] = static_cast<std::size_t>(std::lower_bound(first, ties.end(), tasks.end(t)) - first);
    } else {
      ties_taken[t] = std::min(at_kth[t], ties_left - std::min(ties_left, tie_offset[t]));
    }
    out_offset[t + 1] = out_offset[t] + above_kth[t] + ties_taken[t];
  }
  for_each_task(tasks, [&](std::size_t t) {
    std::size_t out = out_offset[t];
    std::size_t ties_here = ties_taken[t];
    std::size_t next_tie = first_tie[t];
    for (std::size_t i = tasks.begin(t); i < tasks.end(t); ++i) {
      const Rank rank = ranks[i];
      bool take = rank > kth;
      if (rank == kth && ties_here > 0) {
        take = tie_seed == nullptr || ties[next_tie] == i;
        if (take) {
          --ties_here;
          ++next_tie;
        }
      }
      if (take) {
        keys_out[out] = keys_in[i];
        values_out[out] = values_in[i];
        ++out;
      }
    }
  });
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
