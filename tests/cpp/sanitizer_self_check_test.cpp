// The memory checker must see what a kernel does to device memory: device
// memory is host memory on the CPU device, so an access past the end of an
// allocation is a heap-buffer-overflow to AddressSanitizer. Only meaningful in
// the sanitizer build; elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <cpu_device/cuda_runtime.h>

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_TEST_ASAN 1
#endif
#endif

namespace {

[[maybe_unused]] __global__ void write_one_past_the_end_kernel(double* x, int n) {
  if (threadIdx.x == 0) x[n] = 1.0;
}

TEST(SanitizerSelfCheckDeathTest, KernelWritePastTheEndOfDeviceMemoryIsReported) {
#ifndef NIMBREL_TEST_ASAN
  GTEST_SKIP() << "needs the AddressSanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        double* x = nullptr;
        cudaMalloc(&x, 5 * sizeof(double));
        cpu_device::launch(write_one_past_the_end_kernel, dim3(1), dim3(32), 0, nullptr, x, 5);
        cudaDeviceSynchronize();
      },
      "AddressSanitizer: heap-buffer-overflow");
#endif
}

}  // namespace
