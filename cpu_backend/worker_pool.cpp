// The pool of helper threads. A job is announced to the helpers, the
// launching thread works on it too (so a job finishes even when every helper
// is busy elsewhere, as when two host threads launch at once), and the
// launching thread returns once every helper has left it.
#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fork_handlers.h"
#include "memory.h"
#include "thread_count.h"

namespace cpu_device::detail {

namespace {

// Spins for a moment in a busy-wait loop, kindly to a hyperthread sibling.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

// Launches often follow each other closely (a solver's iteration is a chain
// of small kernels), and putting a thread to sleep and waking it costs more
// than such a kernel. So a helper that has finished a job looks out for the
// next one, and a launching thread for its helpers to finish, for up to this
// long before they wait on the pool's condition variables.
constexpr std::chrono::microseconds kSpin{50};

// Spins until done() or for up to kSpin.
template <typename Done>
void spin_briefly(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!done()) {
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// Takes items until none is left. An item's exception stops the taking on
// every thread; the first one is kept for the launching thread.
void run_items(PoolJob& job) noexcept {
  try {
    for (unsigned long long i = job.next++; i < job.items; i = job.next++) job.run_item(i);
  } catch (...) {
    if (!job.failed.exchange(true)) job.error = std::current_exception();
    job.next = job.items;
  }
}

class WorkerPool {
 public:
  explicit WorkerPool(unsigned int helpers) {
    // Where the system refuses more threads (a limit on processes), the
    // helpers that did start do the work.
    try {
      for (unsigned int i = 0; i < helpers; ++i) {
        std::thread helper([this] { work(); });
        // Named here, so that the name is there before the helper first runs.
        pthread_setname_np(helper.native_handle(), "nimbrel-pool");
        helper.detach();
        ++helper_count_;
      }
    } catch (const std::system_error&) {
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(PoolJob& job) {
    if (helper_count_ != 0 && job.items > 1) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
        jobs_queued_.fetch_add(1, std::memory_order_relaxed);
      }
      work_available_.notify_all();
      run_items(job);
      std::unique_lock<std::mutex> lock(mutex_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
      // No helper joins from here on; the last one leaving takes the mutex,
      // so the job outlives its use there.
      if (job.helpers != 0) {
        lock.unlock();
        spin_briefly([&] { return job.helpers.load(std::memory_order_relaxed) == 0; });
        lock.lock();
      }
      helpers_done_.wait(lock, [&] { return job.helpers == 0; });
    } else {
      run_items(job);
    }
    if (job.failed) std::rethrow_exception(job.error);
  }

 private:
  PoolJob* job_with_items_left() const {
    for (PoolJob* job : jobs_) {
      if (job->next < job->items) return job;
    }
    return nullptr;
  }

  void work() {
    mark_device_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      PoolJob* job = nullptr;
      work_available_.wait(lock, [&] { return (job = job_with_items_left()) != nullptr; });
      ++job->helpers;
      lock.unlock();
      run_items(*job);
      lock.lock();
      if (--job->helpers == 0) helpers_done_.notify_all();
      const unsigned long long seen = jobs_queued_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_briefly([&] { return jobs_queued_.load(std::memory_order_relaxed) != seen; });
      lock.lock();
    }
  }

  unsigned int helper_count_ = 0;
  std::atomic<unsigned long long> jobs_queued_{0};  // jobs ever queued, for the spinning helpers
  std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable helpers_done_;
  std::vector<PoolJob*> jobs_;
};

// Never destroyed: its detached threads may outlive static destruction. A
// forked child drops the parent's pool (pool_after_fork_in_child).
std::atomic<WorkerPool*> pool{nullptr};
std::mutex pool_creation;

WorkerPool& worker_pool() {
  if (WorkerPool* existing = pool.load(std::memory_order_acquire)) return *existing;
  std::lock_guard<std::mutex> lock(pool_creation);
  if (pool.load(std::memory_order_relaxed) == nullptr) pool.store(new WorkerPool(device_threads() - 1));
  return *pool.load(std::memory_order_relaxed);
}

}  // namespace

void run_on_pool(PoolJob& job) { worker_pool().run(job); }

// The parent's helpers do not exist in the child, and the pool's mutex and
// condition variables may be held or waited on by them: the child's first
// job starts a pool of its own.
void pool_after_fork_in_child() {
  // Only this thread exists now. The parent's pool stays allocated: its
  // state refers to threads of the parent and is never touched again.
  pool.store(nullptr);
  new (&pool_creation) std::mutex;
}

}  // namespace cpu_device::detail
