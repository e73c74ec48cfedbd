// The CPU device's cost ledger: each runtime call it counts, counted once and
// only when it succeeds, with its bytes; the core's launches with the bytes
// their traffic models declare, and launches of kernels without a model.
#include <gtest/gtest.h>

#include <cpu_device/ledger.h>
#include <cpu_device/testing.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core_kernels.h"
#include "portability.cuh"
#include "utils.cuh"

namespace {

using cpu_device::ledger::Counts;
using cpu_device::ledger::Reading;

// What `work` adds to the ledger.
Reading counted(const std::function<void()>& work) {
  const Reading before = cpu_device::ledger::read();
  work();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return cpu_device::ledger::read() - before;
}

// The ledger minus the cudaDeviceSynchronize that `counted` adds.
Counts without_final_wait(Counts c) {
  --c.device_waits;
  return c;
}

TEST(LedgerTest, CountsEachRuntimeCallWithItsBytes) {
  double* device = nullptr;
  double* pinned = nullptr;
  std::vector<double> host(100, 1.0);
  const Counts c = without_final_wait(counted([&] {
    ASSERT_EQ(cudaMalloc(&device, 800), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, 800, cudaHostAllocMapped), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, host.data(), 800, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(host.data(), device, 400, cudaMemcpyDeviceToHost, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device + 50, device, 200, cudaMemcpyDefault), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(device, 0, 96, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
    ASSERT_EQ(cudaFree(device), cudaSuccess);
  }).counts);
  EXPECT_EQ(c.device_allocations, 1);
  EXPECT_EQ(c.device_frees, 1);
  EXPECT_EQ(c.pinned_allocations, 1);
  EXPECT_EQ(c.pinned_frees, 1);
  EXPECT_EQ(c.copies_to_device, 1);
  EXPECT_EQ(c.bytes_to_device, 800);
  EXPECT_EQ(c.copies_to_host, 1);
  EXPECT_EQ(c.bytes_to_host, 400);
  EXPECT_EQ(c.copies_on_device, 1);
  EXPECT_EQ(c.bytes_on_device, 200);
  EXPECT_EQ(c.fills, 1);
  EXPECT_EQ(c.fill_bytes, 96);
  // The device copy is read and written; the fill written.
  EXPECT_EQ(c.device_bytes(), 2 * 200 + 96);
  EXPECT_EQ(c.stream_waits, 1);
  EXPECT_EQ(c.device_waits, 0);
  EXPECT_EQ(c.launches, 0);
}

TEST(LedgerTest, CountsWaitsStreamsAndEventsByKind) {
  const Counts c = without_final_wait(counted([] {
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // A synchronous copy to the host waits for its stream.
    double value = 0.0;
    double* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&value, device, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaFree(device), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(event), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  }).counts);
  EXPECT_EQ(c.streams_created, 1);
  EXPECT_EQ(c.events_created, 1);
  EXPECT_EQ(c.event_waits, 1);
  EXPECT_EQ(c.stream_waits, 2);
  EXPECT_EQ(c.device_waits, 1);
  EXPECT_EQ(c.host_waits(), 4);
}

TEST(LedgerTest, FailedCallsAreNotCounted) {
  const Counts c = without_final_wait(counted([] {
    cpu_device::testing::fail_call("cudaMalloc", cudaErrorMemoryAllocation);
    double* device = nullptr;
    EXPECT_EQ(cudaMalloc(&device, 64), cudaErrorMemoryAllocation);
    cpu_device::testing::fail_call("cudaMemcpy", cudaErrorInvalidValue);
    double value = 0.0;
    EXPECT_EQ(cudaMemcpy(&value, &value, sizeof(double), cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(&value)), cudaErrorInvalidValue);  // not device memory
    cudaGetLastError();
  }).counts);
  EXPECT_EQ(c.device_allocations, 0);
  EXPECT_EQ(c.device_frees, 0);
  EXPECT_EQ(c.copies_to_device, 0);
}

TEST(LedgerTest, CountsTheCoresLaunchesWithTheirDeclaredBytes) {
  const int n = 1000;
  std::vector<double> x(n, 2.0), y(n, 1.0);
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 3 * n * sizeof(double)), cudaSuccess);
  const Reading r = counted([&] {
    compute_axpy_cuda(d, d + n, 0.5, d + 2 * n, n, cudaStreamPerThread);
    compute_axpy_cuda(d, d + n, 0.5, d + 2 * n, 10, cudaStreamPerThread);
  });
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(r.counts.launches, 2);
  EXPECT_EQ(r.counts.undeclared_launches, 0);
  // Three vectors, each rounded up to whole sectors: 8000 bytes, then 96 for 80.
  EXPECT_EQ(r.counts.kernel_bytes, 3 * 8000 + 3 * 96);
  ASSERT_EQ(r.calls.count("compute_axpy_kernel"), 1u);
  EXPECT_EQ(r.calls.at("compute_axpy_kernel").calls, 2);
  EXPECT_EQ(r.calls.at("compute_axpy_kernel").bytes, r.counts.kernel_bytes);
}

}  // namespace

// A kernel of this test, launched as the core launches: without a traffic
// model its launches are counted apart, by name, and move no known bytes.
namespace ledger_test {
void ledger_test_kernel(int* out) { *out = 1; }
}  // namespace ledger_test

namespace {

using ledger_test::ledger_test_kernel;

TEST(LedgerTest, LaunchesOfKernelsWithoutAModelAreCountedApart) {
  int out = 0;
  const Reading r = counted([&] { nimbrel::launch_kernel(ledger_test_kernel, dim3(1), dim3(1), 0, nullptr, &out); });
  EXPECT_EQ(out, 1);
  EXPECT_EQ(r.counts.launches, 1);
  EXPECT_EQ(r.counts.undeclared_launches, 1);
  EXPECT_EQ(r.counts.kernel_bytes, 0);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_NE(r.calls.begin()->first.find("ledger_test_kernel"), std::string::npos) << r.calls.begin()->first;
}

// A kernel added to the core without a model would be missing from every
// ledger.
TEST(LedgerTest, EveryKernelOfTheCoreDeclaresItsTraffic) {
  const std::set<std::string> core = kernels_of_the_core();
  ASSERT_GT(core.size(), 20u) << "the core's sources were not found";
  const std::vector<std::string> declared = nimbrel::kernels_with_traffic();
  const std::set<std::string> models(declared.begin(), declared.end());
  EXPECT_EQ(models.size(), declared.size()) << "a kernel declares two models";
  EXPECT_EQ(models, core);
}

}  // namespace
