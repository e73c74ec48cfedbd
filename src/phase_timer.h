// Milliseconds spent in named phases, for the solver's timing reports. Off, it
// does nothing; on, every checkpoint waits for the device first.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "error_check.cuh"

class PhaseTimer {
 public:
  explicit PhaseTimer(bool on) : on_(on) { restart(); }

  void restart() {
    if (on_) last_ = now_ms();
  }

  // The time since the previous checkpoint (or restart) goes to `name`.
  void checkpoint(const std::string& name) {
    if (!on_) return;
    CUDA_CHECK(cudaDeviceSynchronize());
    const double t = now_ms();
    table_[name] = t - last_;
    last_ = t;
  }

  double operator[](const std::string& name) const {
    const auto it = table_.find(name);
    return it == table_.end() ? 0.0 : it->second;
  }

 private:
  static double now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) / 1e6;
  }

  bool on_;
  double last_ = 0.0;
  std::unordered_map<std::string, double> table_;
};
