// A gate on a stream: work queued behind it stays pending until the host
// opens it, so that a test can look at what is still queued. Only for the
// strict device, which queues work; the fast path would run the gate at the
// launch and wait forever.
#pragma once

#include <cpu_device/cuda_runtime.h>

#include <chrono>
#include <thread>

inline __global__ void stream_gate_kernel(const int* open) {
  while (__atomic_load_n(open, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
}

// The gate's flag lives in the object: the destructor opens the gate and waits
// until the gate kernel has left, so that it never reads a dead flag.
class StreamGate {
 public:
  explicit StreamGate(cudaStream_t stream) {
    cudaEventCreateWithFlags(&passed_, cudaEventDisableTiming);
    cpu_device::launch(stream_gate_kernel, dim3(1), dim3(1), 0, stream, &open_);
    cudaEventRecord(passed_, stream);
  }
  StreamGate(const StreamGate&) = delete;
  StreamGate& operator=(const StreamGate&) = delete;
  ~StreamGate() {
    open();
    if (opener_.joinable()) opener_.join();
    cudaEventSynchronize(passed_);
    cudaEventDestroy(passed_);
  }

  void open() { __atomic_store_n(&open_, 1, __ATOMIC_RELEASE); }
  // Opens from another host thread a little later, for a caller about to wait.
  void open_soon() {
    opener_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open();
    });
  }

 private:
  int open_ = 0;
  cudaEvent_t passed_ = nullptr;
  std::thread opener_;
};
