// The host threads that run the device's work: the thread that launches a
// job, and one pool of helper threads per process that join whichever job is
// running (device_threads() in all, thread_count.h).
#pragma once

#include <atomic>
#include <exception>

namespace cpu_device::detail {

// Work of independent items (a grid's blocks, the ranges of a host kernel),
// taken one at a time by the launching thread and the helpers that join.
struct PoolJob {
  explicit PoolJob(unsigned long long item_count) : items(item_count) {}
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;

  // Runs item `item`; may throw.
  virtual void run_item(unsigned long long item) = 0;

  // The pool's bookkeeping.
  const unsigned long long items;
  std::atomic<unsigned long long> next{0};  // the next item to take
  // Helper threads working on this job: changed under the pool's mutex, read
  // without it while the launching thread spins.
  std::atomic<int> helpers{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first item's exception, written once `failed` is claimed

 protected:
  ~PoolJob() = default;
};

// Runs every item of `job` on this thread and the pool's helpers; returns
// when all are done and every helper has left the job. When an item throws,
// no item starts after it, and once every helper has left the job the first
// exception is rethrown here: the job lives on the caller's stack, so no
// helper may still hold it then.
void run_on_pool(PoolJob& job);

}  // namespace cpu_device::detail
