// Vector primitives: every element counted exactly once across the grid-stride
// wrap, both reduction forms, and the element-wise operations' edge values.
#include <gtest/gtest.h>

#include <cpu_device/testing.h>

#include <cmath>
#include <limits>
#include <vector>

#include "device_buffer.h"
#include "stream_gate.h"
#include "utils.cuh"

namespace {

// Lengths around the block and grid boundaries; the last wraps the 65536-thread
// grid three times.
const int kLengths[] = {0, 1, 255, 256, 257, 65536, 65536 * 3 + 5};

// The parameter is the vector length. Length 0 is among them: the expected sums are then 0 and the
// element checks have nothing to compare.
class ReductionTest : public ::testing::TestWithParam<int> {
 protected:
  // Integer-valued data: the exact sums show an element counted twice or missed.
  std::vector<double> ones() const { return std::vector<double>(GetParam(), 1.0); }
  // The remainder keeps values below 1000, so even the sum of squares over the longest vector,
  // 196613 elements, stays under 2e11. That is far below 2^53, so doubles hold each partial sum
  // exactly in whatever order it is added.
  std::vector<double> ramp() const {
    std::vector<double> v(GetParam());
    for (int i = 0; i < GetParam(); ++i) v[i] = i % 1000;
    return v;
  }
};

TEST_P(ReductionTest, OneValueAndPartialSumFormsCoverEveryElementOnce) {
  const int n = GetParam();
  const std::vector<double> x = ones(), y = ramp();
  double ramp_sum = 0.0, ramp_square_sum = 0.0, distance_square = 0.0;
  for (int i = 0; i < n; ++i) {
    ramp_sum += y[i];
    // Reference values come from a plain host loop. With x all ones, the dot product of x and y is
    // simply the sum of y.
    ramp_square_sum += y[i] * y[i];
    distance_square += (y[i] - 1.0) * (y[i] - 1.0);
  }
  DeviceBuffer<double> dx(x), dy(y);
  MappedPartials partials(256);

  // Exact equality is justified because the integer sums have no rounding; the norms below pass
  // through a square root and are compared with a small tolerance.
  EXPECT_EQ(compute_dot_prod_cuda(dx.get(), dy.get(), n, cudaStreamPerThread), ramp_sum);
  EXPECT_EQ(compute_dot_prod_cuda(dx.get(), dy.get(), partials.get(), n, cudaStreamPerThread), ramp_sum);
  EXPECT_DOUBLE_EQ(compute_l2_norm_cuda(dy.get(), n, cudaStreamPerThread), std::sqrt(ramp_square_sum));
  EXPECT_DOUBLE_EQ(compute_l2_norm_cuda(dy.get(), partials.get(), n, cudaStreamPerThread), std::sqrt(ramp_square_sum));
  EXPECT_DOUBLE_EQ(compute_l2_distance_cuda(dy.get(), dx.get(), n, cudaStreamPerThread), std::sqrt(distance_square));
}

TEST_P(ReductionTest, ElementWiseOperationsTouchEveryElementOnce) {
  const int n = GetParam();
  const std::vector<double> x = ramp();
  std::vector<double> y(n, 2.0);
  // The log output starts at 7, a value no expected result equals, so an element that was never
  // written shows up.
  DeviceBuffer<double> dx(x), dy(y), dlog(std::vector<double>(n, 7.0));

  // The three calls build on each other, so their order matters. For x = 4 the scaling gives 12,
  // the axpy 0.5 * 12 + 2 = 8, and the last step log(8). A second pass of the axpy over the same
  // element would give 14.
  compute_scaling_inplace_cuda(3.0, dx.get(), n, cudaStreamPerThread);
  compute_axpy_cuda(dx.get(), dy.get(), 0.5, dy.get(), n, cudaStreamPerThread);  // in place on y
  compute_log_vector_cuda(dy.get(), dlog.get(), n, cudaStreamPerThread);
  const std::vector<double> scaled = dx.to_host(), axpy = dy.to_host(), logs = dlog.to_host();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(scaled[i], 3.0 * x[i]) << i;
    ASSERT_EQ(axpy[i], 0.5 * scaled[i] + 2.0) << i;
    // Asks for the same bits as the host's std::log, not just a close value.
    ASSERT_EQ(logs[i], std::log(axpy[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReductionTest, ::testing::ValuesIn(kLengths));

// A negative element shows that the root of the square is taken, 3 and not -3, in both forms of
// the norm.
TEST(VectorPrimitivesTest, SingleElementNormIsTheRootOfItsSquare) {
  DeviceBuffer<double> x(std::vector<double>{-3.0});
  MappedPartials partials(256);
  EXPECT_EQ(compute_l2_norm_cuda(x.get(), 1, cudaStreamPerThread), 3.0);
  EXPECT_EQ(compute_l2_norm_cuda(x.get(), partials.get(), 1, cudaStreamPerThread), 3.0);
}

TEST(VectorPrimitivesTest, LogOfZeroAndNegativeValues) {
  DeviceBuffer<double> x(std::vector<double>{1.0, std::exp(1.0), 0.0, -1.0}), out(4);
  compute_log_vector_cuda(x.get(), out.get(), 4, cudaStreamPerThread);
  const std::vector<double> logs = out.to_host();
  EXPECT_EQ(logs[0], 0.0);
  // exp(1.0) is itself rounded, so its log may miss 1 by a last digit.
  EXPECT_DOUBLE_EQ(logs[1], 1.0);
  EXPECT_EQ(logs[2], -std::numeric_limits<double>::infinity());
  // NaN compares unequal even to itself, so an equality check could not be used here.
  EXPECT_TRUE(std::isnan(logs[3]));
}

// Several block sums in one kernel reuse the same per-warp slots.
__global__ void three_block_sums_kernel(const double* x, double* out, int n) {
  double a = 0.0, b = 0.0, c = 0.0;
  // With two blocks of 96 threads the stride is 192: thread 0 of block 1 takes elements 96, 288,
  // 480 and so on. A thread whose start lies past n adds nothing but still joins the block sums
  // below.
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    a += x[i];
    b += 2.0 * x[i];
    c += 3.0 * x[i];
  }
  // The weights 1, 2 and 3 make the three sums differ, so a value left over from an earlier sum
  // would show in a later one.
  a = block_sum(a);
  b = block_sum(b);
  c = block_sum(c);
  if (threadIdx.x == 0) {
    // Each block owns three neighboring outputs: block 0 writes 0 to 2 and block 1 writes 3 to 5,
    // hence the buffer of six.
    out[3 * blockIdx.x] = a;
    out[3 * blockIdx.x + 1] = b;
    out[3 * blockIdx.x + 2] = c;
  }
}

TEST(VectorPrimitivesTest, SuccessiveBlockSumsDoNotMixUp) {
  const int n = 1000;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = i;
  DeviceBuffer<double> dx(x), out(6);
  nimbrel::launch_kernel(three_block_sums_kernel, dim3(2), dim3(96), 0, cudaStreamPerThread, dx.get(), out.get(), n);
  const std::vector<double> sums = out.to_host();
  // For n = 1000 this is 499500. The split between the blocks does not matter, since each check
  // adds both blocks' shares.
  const double total = n * (n - 1) / 2.0;
  EXPECT_EQ(sums[0] + sums[3], total);
  EXPECT_EQ(sums[1] + sums[4], 2 * total);
  EXPECT_EQ(sums[2] + sums[5], 3 * total);
}

// The legacy default stream does not wait for a non-blocking stream: a
// one-value reduction there must read its result on that stream.
TEST(VectorPrimitivesTest, OneValueReductionOnANonBlockingStreamWaitsForIt) {
  if (!cpu_device::testing::queues_work()) {
    GTEST_SKIP() << "streams run at the call on the fast path";
  }
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  DeviceBuffer<double> x(std::vector<double>{1.0, 2.0, 3.0, 4.0});
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the stream does not follow the copy
  {
    StreamGate gate(stream);
    // The reduction blocks this thread, so the gate is opened from another one while the kernel is
    // still held back. A read that did not wait for this stream would come too early.
    gate.open_soon();
    // 1 + 4 + 9 + 16 = 30.
    EXPECT_EQ(compute_dot_prod_cuda(x.get(), x.get(), 4, stream), 30.0);
  }
  // The gate's scope has ended, so its kernel has left the stream before the stream is destroyed.
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Out of memory throws instead (out_of_memory_test.cpp); a failing release
// reports the owner's line.
TEST(VectorPrimitivesDeathTest, FailingRuntimeCallsEndTheProcessWithTheirLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeviceBuffer<double> x(std::vector<double>{1.0, 2.0});
  const struct {
    const char* call;
    const char* report;
  } cases[] = {
      {"cudaMemsetAsync", "^CUDA Error at src/utils:[0-9]+: invalid argument\n$"},
      {"cudaMemcpyAsync", "^CUDA Error at src/utils:[0-9]+: invalid argument\n$"},
      {"cudaStreamSynchronize", "^CUDA Error at src/utils:[0-9]+: invalid argument\n$"},
      {"cudaFree", "^CUDA Error at src/device_resources:[0-9]+: invalid argument\n$"},
      // A launch is checked where it is issued, and named.
      {"cudaLaunchKernel",
       "^CUDA Error at src/utils:[0-9]+: invalid argument \\(launching compute_squared_l2_distance_kernel\\)\n$"},
  };
  // The failure is armed inside the child process, so it does not carry over to the next case. The
  // patterns are anchored at both ends, so the report must be the only output, and they accept any
  // line number, so edits to the sources do not break them.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          cpu_device::testing::fail_call(c.call, cudaErrorInvalidValue);
          compute_l2_distance_cuda(x.get(), x.get(), 2, cudaStreamPerThread);
        },
        ::testing::ExitedWithCode(1), c.report)
        << c.call;
  }
}

}  // namespace
