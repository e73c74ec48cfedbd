// A device array filled from and read back into host vectors, for tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "portability.cuh"

// Owns raw device or mapped host memory for one test scope: a constructor allocates, the
// destructor frees, and copying is deleted so no block is freed twice. Allocation and copy
// failures are recorded with EXPECT, so the test carries on after them.
template <typename T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(&ptr_, count * sizeof(T)), cudaSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) {
    EXPECT_EQ(cudaMemcpy(ptr_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { cudaFree(ptr_); }

  T* get() const { return ptr_; }
  std::vector<T> to_host() const {
    std::vector<T> host(count_);
    EXPECT_EQ(cudaMemcpy(host.data(), ptr_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

 private:
  T* ptr_ = nullptr;
  size_t count_;
};

// Page-locked host memory mapped into the device, for partial sums.
class MappedPartials {
 public:
  // Here count is in doubles, and the memory is not initialised. get() returns the host address;
  // reads through it belong after the device has been synchronised.
  explicit MappedPartials(size_t count) {
    EXPECT_EQ(cudaHostAlloc(&ptr_, count * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  }
  MappedPartials(const MappedPartials&) = delete;
  MappedPartials& operator=(const MappedPartials&) = delete;
  ~MappedPartials() { cudaFreeHost(ptr_); }
  double* get() const { return ptr_; }

 private:
  double* ptr_ = nullptr;
};
