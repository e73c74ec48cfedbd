// Kernels at lengths within one stride of INT_MAX, which the front ends accept
// (n * m and n + m up to 2^31 - 1, so n = 1 with m near 2^31): a 32-bit loop
// index that steps past INT_MAX wraps to about -2^31, still passes `i < n`,
// and reads 16 GiB before the array. Device memory is host memory on the CPU
// device, so the kernels read a zero mapping of that length directly.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "utils.cuh"

namespace {

// Less than one stride below INT_MAX, for the reductions' 65536-thread grid and
// the dual update's 256-thread block alike: nearly every thread would wrap on
// its last step.
constexpr int kLength = INT_MAX - 10;

// `count` zeros, read-only, that cost no memory: untouched anonymous pages all
// read the shared zero page. Below them lies an inaccessible guard as long as
// the distance an index can wrap, down to count - 2^32, so a wrapped read
// faults at once rather than reading whatever else is mapped there and
// letting the loop go round again.
class ZeroRegion {
 public:
  explicit ZeroRegion(long long count)
      : guard_bytes_(((1LL << 32) - count) * sizeof(double)),
        bytes_(count * sizeof(double)),
        reserved_(guard_bytes_ + bytes_ + kHugePage) {
    void* base = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    // Starting on a huge-page boundary, the zeros can be the huge zero page
    // where the kernel offers it: one page fault per 2 MiB, and fewer TLB
    // misses on the strided sweeps, which then take about half as long.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(base_) + guard_bytes_ + kHugePage - 1) / kHugePage * kHugePage;
    void* zeros = mmap(reinterpret_cast<void*>(start), bytes_, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return;
    madvise(zeros, bytes_, MADV_HUGEPAGE);
    zeros_ = static_cast<const double*>(zeros);
  }
  ZeroRegion(const ZeroRegion&) = delete;
  ZeroRegion& operator=(const ZeroRegion&) = delete;
  ~ZeroRegion() {
    if (base_ != nullptr) munmap(base_, reserved_);
  }

  const double* get() const { return zeros_; }

 private:
  static constexpr size_t kHugePage = size_t{1} << 21;

  size_t guard_bytes_;
  size_t bytes_;
  size_t reserved_;
  char* base_ = nullptr;
  const double* zeros_ = nullptr;
};

constexpr double kReg = 0.25;

struct LargeCase {
  const char* name;
  double (*run)(const double* zeros);  // reads kLength zeros, returns the kernel's value
  double expected;
};

std::ostream& operator<<(std::ostream& os, const LargeCase& c) { return os << c.name; }

// The one-value form, as the Sinkhorn driver's marginal error calls it.
double l2_distance(const double* zeros) { return compute_l2_distance_cuda(zeros, zeros, kLength, cudaStreamPerThread); }

double l2_norm_by_partials(const double* zeros) {
  MappedPartials partials(256);
  return compute_l2_norm_cuda(zeros, partials.get(), kLength, cudaStreamPerThread);
}

// One row of kLength columns: M = 0, beta = 0 and log a = 0 give
// alpha = -reg * log(sum_j exp(0)) = -reg * log(m), the sum of ones exact.
double optimal_alpha_of_one_long_row(const double* zeros) {
  DeviceBuffer<double> log_a(std::vector<double>{0.0}), alpha(1);
  compute_optimal_alpha(zeros, zeros, log_a.get(), alpha.get(), kReg, 1, kLength, cudaStreamPerThread);
  return alpha.to_host()[0];
}

// A sweep of 2^31 elements takes seconds on the CPU device, and the exact dual
// update (one block, one sweep) about ten: one reduction of each form stands
// for the others, whose loops are the same.
const LargeCase kCases[] = {
    {"L2Distance", l2_distance, 0.0},
    {"L2NormByPartials", l2_norm_by_partials, 0.0},
    {"OptimalAlphaOfOneLongRow", optimal_alpha_of_one_long_row, -kReg * std::log(static_cast<double>(kLength))},
};

class LargeIndexDeathTest : public ::testing::TestWithParam<LargeCase> {};

// In a child process, so that the fault of a wrapped index fails this case
// alone; the child exits 0 on the exact value only.
TEST_P(LargeIndexDeathTest, LengthNearIntMaxGivesTheExactValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LargeCase c = GetParam();
  EXPECT_EXIT(
      {
        const ZeroRegion zeros(kLength);
        if (zeros.get() == nullptr) {
          std::perror("mmap");
          std::exit(2);
        }
        const double value = c.run(zeros.get());
        std::fprintf(stderr, "got %.17g, expected %.17g\n", value, c.expected);
        std::exit(value == c.expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(, LargeIndexDeathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

}  // namespace
