// The cpu flavor's CUB algorithms, called directly: the two-phase temporary-
// storage protocol, the top-K selection on keys with many ties and special
// values, the prefix sum and the key-value sort.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>
#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_scan.cuh>
#include <cub/device/device_topk.cuh>
#include <cuda/execution.determinism.h>
#include <cuda/execution.output_ordering.h>
#include <cuda/execution.require.h>
#include <cuda/std/execution>
#include <cuda/stream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "device_buffer.h"
#include "stream_gate.h"

namespace {

// Queues the selection on the calling thread's stream and allows any choice among ties and any
// output order. Callers must therefore wait for that stream and sort the result before comparing
// it with a fixed order.
auto topk_env() {
  return cuda::std::execution::env{cuda::stream_ref{cudaStreamPerThread},
                                   cuda::execution::require(cuda::execution::determinism::not_guaranteed,
                                                            cuda::execution::output_ordering::unsorted)};
}

// The statuses of the size query and of the work, with the output arrays as they stand after the
// stream has been waited for.
struct Selection {
  cudaError_t query, work;
  std::vector<double> keys;
  std::vector<int> values;
};

// Size query, then the work with a buffer of the reported size (less `short_by`).
Selection max_pairs(const std::vector<double>& keys, int k, size_t short_by = 0) {
  const int items = static_cast<int>(keys.size());
  std::vector<int> values(items);
  // Each value is its key's position in the input, so a result can be traced back to where it came
  // from.
  for (int i = 0; i < items; ++i) values[i] = i;
  Selection s;
  // No more than all items can be selected and a negative k selects none: k = 6000 on 5000 keys
  // gives 5000 outputs. The -1 marks entries not yet written.
  s.keys.assign(std::min(items, std::max(k, 0)), -1.0);
  s.values.assign(s.keys.size(), -1);
  size_t bytes = 0;
  // A null temporary buffer makes this the size query, which writes the bytes needed to `bytes`.
  s.query = cub::DeviceTopK::MaxPairs(nullptr, bytes, keys.data(), s.keys.data(), values.data(), s.values.data(),
                                      items, k, topk_env());
  EXPECT_EQ(s.keys, std::vector<double>(s.keys.size(), -1.0)) << "the size query does no work";
  EXPECT_GT(bytes, 0u);
  DeviceBuffer<char> temp(bytes);
  // The buffer keeps its full size and only the size passed on is lowered, so a refusal comes from
  // the stated size.
  bytes -= short_by;
  s.work = cub::DeviceTopK::MaxPairs(temp.get(), bytes, keys.data(), s.keys.data(), values.data(), s.values.data(),
                                     items, k, topk_env());
  // The work may still be queued, so this must come before `temp` is freed and the outputs are
  // read.
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  return s;
}

// Keys with many ties, and keys that differ only in their low bits (where
// the selection must look past the leading bits of the keys).
std::vector<std::vector<double>> topk_key_sets() {
  // A fixed seed gives the same keys on every run.
  std::mt19937 rng(1);
  std::vector<double> ties(5000);
  // Only the 40 values from -20 to 19 occur among 5000 keys, so nearly every k cuts through a
  // group of ties.
  for (double& x : ties) x = static_cast<double>(rng() % 40) - 20.0;
  ties[17] = std::numeric_limits<double>::infinity();
  ties[18] = -std::numeric_limits<double>::infinity();
  // Compares equal to 0.0 but has other bits, which matters to a selection that works on the bits
  // of the keys.
  ties[19] = -0.0;
  std::vector<double> close(5000);
  // All keys within 1e-9 of 1.0 share their sign, exponent and leading fraction bits.
  std::uniform_real_distribution<double> near_one(1.0, 1.0 + 1e-9);
  for (double& x : close) x = near_one(rng);
  // Makes 100 of the 5000 keys negative, so k = 4999 and 5000 must reach past the 4900 positive
  // ones.
  for (size_t i = 0; i < close.size(); i += 50) close[i] = -near_one(rng);
  return {ties, close};
}

TEST(CubStandinTest, TopKSelectsTheLargestKeysWithTheirValues) {
  for (const std::vector<double>& keys : topk_key_sets()) {
    std::vector<double> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    // Runs from a single key through all but one and exactly all to more than there are.
    for (int k : {1, 7, 128, 2500, 4999, 5000, 6000}) {
      const Selection s = max_pairs(keys, k);
      ASSERT_EQ(s.query, cudaSuccess);
      ASSERT_EQ(s.work, cudaSuccess);
      const size_t kept = std::min<size_t>(k, keys.size());
      ASSERT_EQ(s.keys.size(), kept);
      std::vector<int> positions = s.values;
      // Key and value must have moved together; the output is unsorted, so "rank" is just the
      // place in it.
      for (size_t r = 0; r < kept; ++r) ASSERT_EQ(s.keys[r], keys[s.values[r]]) << "k " << k << " rank " << r;
      std::sort(positions.begin(), positions.end());
      // Among ties, the same input selected twice would still give the right keys, so the
      // positions are checked to be distinct.
      EXPECT_EQ(std::unique(positions.begin(), positions.end()), positions.end()) << "k " << k;
      std::vector<double> selected = s.keys;
      std::sort(selected.begin(), selected.end(), std::greater<double>());
      // The selected keys, once sorted, must be the first `kept` of all keys sorted. The
      // comparison treats -0.0 and 0.0 as equal, just as the sort does.
      EXPECT_TRUE(std::equal(selected.begin(), selected.end(), sorted.begin())) << "k " << k;
    }
  }
}

// Keys enough for the selection to run as several tasks, with ties of the
// k-th largest in every task. On the fast path the ties taken are the first
// ones in input order, and every selection comes out in input order, as one
// pass over the keys gives them; on the strict device, any choice of ties.
TEST(CubStandinTest, TopKOverSeveralTasksSelectsAsOnePassWould) {
  std::mt19937 rng(3);
  std::vector<double> keys(3 * (1 << 18) + 12345);
  for (double& x : keys) x = static_cast<double>(rng() % 50);
  std::vector<double> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  for (const int k : {1, 16000, 400000, static_cast<int>(keys.size()) - 1}) {
    const Selection s = max_pairs(keys, k);
    ASSERT_EQ(s.work, cudaSuccess);
    // The keys above the k-th largest and its first ties, in input order.
    const double kth = sorted[k - 1];
    long long ties = k - std::count_if(keys.begin(), keys.end(), [&](double x) { return x > kth; });
    std::vector<int> expected;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
      if (keys[i] > kth || (keys[i] == kth && ties-- > 0)) expected.push_back(i);
    }
    ASSERT_EQ(s.values.size(), expected.size()) << "k " << k;
    for (size_t r = 0; r < s.values.size(); ++r) ASSERT_EQ(s.keys[r], keys[s.values[r]]) << "k " << k << " rank " << r;
    if (!cpu_device::testing::queues_work()) {
      EXPECT_EQ(s.values, expected) << "k " << k;
    } else {
      std::vector<double> selected = s.keys;
      std::sort(selected.begin(), selected.end(), std::greater<double>());
      EXPECT_TRUE(std::equal(selected.begin(), selected.end(), sorted.begin())) << "k " << k;
      std::vector<int> positions = s.values;
      std::sort(positions.begin(), positions.end());
      EXPECT_EQ(std::unique(positions.begin(), positions.end()), positions.end()) << "k " << k;
    }
  }
}

// Which of the keys tied with the k-th largest are selected is not defined:
// code that expects a particular choice must fail on the strict device.
TEST(CubStandinTest, TopKChoosesAmongTiesAtRandomOnTheStrictDevice) {
  if (!cpu_device::testing::queues_work()) {
    GTEST_SKIP() << "the fast path takes the first ties in input order";
  }
  // With 64 equal keys, any five distinct positions are a correct answer.
  const std::vector<double> keys(64, 1.0);
  std::vector<std::vector<int>> choices;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Selection s = max_pairs(keys, 5);
    ASSERT_EQ(s.work, cudaSuccess);
    // Sorting leaves only which positions were chosen, so the same five in another order do not
    // count as a different choice.
    std::sort(s.values.begin(), s.values.end());
    choices.push_back(s.values);
  }
  // The count reaches 8 only if every attempt chose the same positions as the first.
  EXPECT_NE(std::count(choices.begin(), choices.end(), choices.front()), 8) << "always the same five ties";
}

TEST(CubStandinTest, WorkIsQueuedOnTheGivenStream) {
  if (!cpu_device::testing::queues_work()) {
    GTEST_SKIP() << "streams run at the call on the fast path";
  }
  std::vector<int> in(100, 1), out(100, -5);
  size_t bytes = 0;
  ASSERT_EQ(cub::DeviceScan::InclusiveSum(nullptr, bytes, in.data(), out.data(), 100, cudaStreamPerThread),
            cudaSuccess);
  DeviceBuffer<char> temp(bytes);
  {
    // The gate goes onto the stream ahead of the scan, and the enclosing braces end its life
    // before the stream is waited for.
    StreamGate gate(cudaStreamPerThread);
    ASSERT_EQ(cub::DeviceScan::InclusiveSum(temp.get(), bytes, in.data(), out.data(), 100, cudaStreamPerThread),
              cudaSuccess);
    // Gives a scan that wrongly started at once the time to write its result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The load is atomic because another thread may be writing this element; -5 means the scan has
    // not got there.
    EXPECT_EQ(__atomic_load_n(&out[99], __ATOMIC_ACQUIRE), -5) << "ran before the work queued ahead of it";
  }
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(out[99], 100);
}

TEST(CubStandinTest, TopKRefusesAShortBufferAndAnEmptyInput) {
  // The buffer is declared one byte smaller than the query asked for.
  EXPECT_EQ(max_pairs({3.0, 1.0, 2.0}, 2, 1).work, cudaErrorInvalidValue);
  // CUB sizes its grids by the number of items, and an empty grid fails to launch.
  const Selection empty = max_pairs({}, 1);
  EXPECT_EQ(empty.query, cudaSuccess);
  EXPECT_EQ(empty.work, cudaErrorInvalidConfiguration);
}

TEST(CubStandinTest, InclusiveSumIsThePrefixSum) {
  for (int items : {1, 2, 1000}) {
    // The scan writes from the second element on, so the first must keep its -5 and shows a write
    // before the output.
    std::vector<int> in(items), out(items + 1, -5);
    // The inputs start 0, 4, 8, 1, so the sums start 0, 4, 12, 13.
    for (int i = 0; i < items; ++i) in[i] = (i * 37) % 11;
    size_t bytes = 0;
    ASSERT_EQ(cub::DeviceScan::InclusiveSum(nullptr, bytes, in.data(), out.data() + 1, items, cudaStreamPerThread),
              cudaSuccess);
    EXPECT_EQ(out[1], -5) << "the size query does no work";
    DeviceBuffer<char> temp(bytes);
    ASSERT_EQ(cub::DeviceScan::InclusiveSum(temp.get(), bytes, in.data(), out.data() + 1, items, cudaStreamPerThread),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(out[0], -5);
    int sum = 0;
    // The running total is advanced inside the assertion, which evaluates its arguments once.
    for (int i = 0; i < items; ++i) ASSERT_EQ(out[i + 1], sum += in[i]) << i;
  }
}

// One sort by the bits from begin_bit up to, but not including, end_bit.
struct SortCase {
  std::vector<int> keys;
  int begin_bit, end_bit;
  std::vector<int> order;  // positions of the input, in sorted order
};

// Ascending by the bits asked for, equal keys in input order, signed keys
// numerically.
TEST(CubStandinTest, RadixSortSortsPairsStablyByTheKeysBits) {
  // In the first case the two -3 come first, from positions 1 and 4, then 0 from 3, the two 5 from
  // 0 and 2, and 7 from 5. Equal keys keep their input order, and the negative keys sort below
  // zero.
  const SortCase cases[] = {
      {{5, -3, 5, 0, -3, 7}, 0, 32, {1, 4, 3, 0, 2, 5}},
      {{4, 1, 6, 3}, 0, 2, {0, 1, 2, 3}},    // only the low two bits: 0, 1, 2, 3
      {{12, 3, 8, 7}, 2, 4, {1, 3, 2, 0}},   // bits 2 and 3: 3, 0, 2, 1
      {{42}, 0, 32, {0}},
  };
  for (const SortCase& c : cases) {
    const int items = static_cast<int>(c.keys.size());
    std::vector<double> values(items);
    // Values tell equal keys apart, so the check on values_out below is what shows that the sort
    // is stable.
    for (int i = 0; i < items; ++i) values[i] = 0.5 + i;
    std::vector<int> keys_out(items, -1);
    std::vector<double> values_out(items, -1.0);
    size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, c.keys.data(), keys_out.data(), values.data(),
                                              values_out.data(), items, c.begin_bit, c.end_bit, cudaStreamPerThread),
              cudaSuccess);
    EXPECT_EQ(keys_out, std::vector<int>(items, -1)) << "the size query does no work";
    DeviceBuffer<char> temp(bytes);
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(temp.get(), bytes, c.keys.data(), keys_out.data(), values.data(),
                                              values_out.data(), items, c.begin_bit, c.end_bit, cudaStreamPerThread),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    for (int k = 0; k < items; ++k) {
      EXPECT_EQ(keys_out[k], c.keys[c.order[k]]) << k;
      EXPECT_EQ(values_out[k], values[c.order[k]]) << k;
    }
  }
}

TEST(CubStandinTest, RadixSortRefusesAShortBufferAndABadBitRange) {
  std::vector<int> keys{3, 1, 2}, keys_out(3);
  std::vector<double> values(3), values_out(3);
  size_t bytes = 0;
  ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, keys.data(), keys_out.data(), values.data(),
                                            values_out.data(), 3),
            cudaSuccess);
  DeviceBuffer<char> temp(bytes);
  // A separate variable leaves `bytes` at the full size, so the later calls can be refused only
  // for their bit ranges.
  size_t short_bytes = bytes - 1;
  EXPECT_EQ(cub::DeviceRadixSort::SortPairs(temp.get(), short_bytes, keys.data(), keys_out.data(), values.data(),
                                            values_out.data(), 3),
            cudaErrorInvalidValue);
  // An empty range, from bit 4 to bit 4, is refused; the next call ends at 33, past the 32 bits of
  // an int.
  EXPECT_EQ(cub::DeviceRadixSort::SortPairs(temp.get(), bytes, keys.data(), keys_out.data(), values.data(),
                                            values_out.data(), 3, 4, 4),
            cudaErrorInvalidValue);
  EXPECT_EQ(cub::DeviceRadixSort::SortPairs(temp.get(), bytes, keys.data(), keys_out.data(), values.data(),
                                            values_out.data(), 3, 0, 33),
            cudaErrorInvalidValue);
}

}  // namespace
