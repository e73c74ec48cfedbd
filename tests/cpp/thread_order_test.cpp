// With the strict "order" check (NIMBREL_CPU_STRICT) a block's threads must
// not run in one fixed order, so that kernel code relying on one fails here as
// it may on a GPU: each kernel below records one outcome per block that such
// code would take for granted, and it must vary between blocks and between
// launches. Its updates are atomic: the outcome depends on thread order, but
// the kernels are free of data races for the race detector's runs.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>
#include <cpu_device/testing.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <vector>

namespace {

const dim3 kGrid(32);
const dim3 kBlock(16, 6);  // three warps, two dimensions
constexpr int kThreads = 16 * 6;
constexpr int kLaunches = 4;

__device__ int linear_thread() { return static_cast<int>(threadIdx.x + threadIdx.y * blockDim.x); }

// The thread that starts first.
__global__ void first_start_kernel(int* counters, int* outcome) {
  if (atomicAdd(&counters[blockIdx.x], 1) == 0) outcome[blockIdx.x] = linear_thread();
}

// The thread that writes last.
__global__ void last_write_kernel(int* /*counters*/, int* outcome) {
  __atomic_store_n(&outcome[blockIdx.x], linear_thread(), __ATOMIC_RELAXED);
}

// The rank of arrival at a barrier of the thread that leaves it first: the
// same in every block if threads left in the order they came, or if the last
// to come always went on first.
__global__ void first_to_leave_kernel(int* counters, int* outcome) {
  const int arrival = atomicAdd(&counters[2 * blockIdx.x], 1);
  __syncthreads();
  if (atomicAdd(&counters[2 * blockIdx.x + 1], 1) == 0) outcome[blockIdx.x] = arrival;
}

struct OrderCase {
  const char* name;
  void (*kernel)(int*, int*);
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ThreadOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ThreadOrderTest, OutcomeVariesBetweenBlocksAndLaunches) {
  if (!cpu_device::testing::randomizes_order()) {
    GTEST_SKIP() << "threads run in a fixed order without NIMBREL_CPU_STRICT=order";
  }
  std::vector<std::vector<int>> outcomes;  // [launch][block]
  for (int launch = 0; launch < kLaunches; ++launch) {
    std::vector<int> counters(2 * kGrid.x, 0), outcome(kGrid.x, -1);
    cpu_device::launch(GetParam().kernel, kGrid, kBlock, 0, nullptr, counters.data(), outcome.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (const int o : outcome) ASSERT_TRUE(o >= 0 && o < kThreads) << o;
    outcomes.push_back(outcome);
  }
  EXPECT_GT(std::set<int>(outcomes[0].begin(), outcomes[0].end()).size(), 1u)
      << "every block of a launch had the same outcome";
  bool varies_between_launches = false;
  for (unsigned int b = 0; b < kGrid.x; ++b) {
    for (int launch = 1; launch < kLaunches; ++launch) {
      varies_between_launches = varies_between_launches || outcomes[launch][b] != outcomes[0][b];
    }
  }
  EXPECT_TRUE(varies_between_launches) << "each block had the same outcome in every launch";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ThreadOrderTest,
                         ::testing::Values(OrderCase{"FirstToStart", first_start_kernel},
                                           OrderCase{"LastToWrite", last_write_kernel},
                                           OrderCase{"FirstToLeaveABarrier", first_to_leave_kernel}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
