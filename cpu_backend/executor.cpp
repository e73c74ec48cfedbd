// Kernel execution of the CPU device layer.
//
// A grid's blocks are shared out among the launching host thread and a pool of
// helper threads. Each host thread runs one block at a time with a BlockRunner:
// the block's CUDA threads are fibers (Boost.Context) scheduled cooperatively.
// A "carrier" fiber runs not-yet-started threads one after the other as plain
// calls; only when a thread waits (barrier or warp shuffle) does it keep the
// carrier's stack, and a new carrier on a fresh stack takes over the remaining
// threads. Waiting threads are resumed in arrival order once their barrier is
// complete. If nothing can run while threads still wait, a barrier or shuffle
// was not reached by every thread: that is reported and the process ends.
// Warp shuffles do not make the warp wait for its slowest lane (WarpShuffle in
// kernel.h): a lane waits only for the value it reads or for a free slot to
// store its own.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_device/kernel.h"
#include "executor.h"
#include "memory.h"

// Under ThreadSanitizer every carrier is a fiber of the race detector, and
// each stack switch is announced to it before it happens; the switches
// synchronize, as the fibers of one block run on one host thread.
#if defined(__SANITIZE_THREAD__)
#define NIMBREL_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBREL_TSAN_FIBERS 1
#endif
#endif
#ifdef NIMBREL_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace cpu_device::detail {

__thread HostThreadState host_thread = {nullptr, nullptr, nullptr};

std::string kernel_name(const void* kernel) {
  Dl_info info{};
  if (dladdr(kernel, &info) == 0 || info.dli_sname == nullptr) return "<unknown kernel>";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

namespace {

namespace fctx = boost::context::detail;

constexpr unsigned int kWarpSize = kLanes;
constexpr unsigned int kMaxThreadsPerBlock = 1024;
constexpr size_t kMaxSharedBytes = 48 * 1024;
// Fiber stacks: one per thread that may wait at once, plus one carrier.
constexpr size_t kMaxStacks = kMaxThreadsPerBlock + 1;
constexpr size_t kStackBytes = 128 * 1024;
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr unsigned long long kStackCanary = 0x6e696d6272656c21ull;

struct GridLaunch {
  const void* kernel;
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  KernelBody body;
  const void* closure;
  unsigned long long total_blocks;
  std::atomic<unsigned long long> next_block{0};
  int helpers = 0;  // helper threads working on this grid; guarded by the pool's mutex
};

// The fiber stacks of one host thread, side by side in one reservation backed
// by huge pages where the system allows: a block switches between hundreds of
// fibers at every barrier, and with a small page per stack the address
// translations alone would dominate. Huge pages rule out guard pages, so each
// stack carries a canary at its bottom, checked whenever the stack is handed
// back. Stack tops are staggered so that the fibers' hot frames do not all
// compete for the same cache sets.
class StackArena {
 public:
  StackArena() {
    reserved_ = kMaxStacks * kStackBytes + kHugePageBytes;
    void* region =
        mmap(nullptr, reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
      std::fprintf(stderr, "cpu device: cannot reserve fiber stacks\n");
      std::_Exit(1);
    }
    region_ = static_cast<char*>(region);
    const auto address = reinterpret_cast<std::uintptr_t>(region_);
    base_ = region_ + (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    madvise(base_, kMaxStacks * kStackBytes, MADV_HUGEPAGE);
  }
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;
  ~StackArena() { munmap(region_, reserved_); }

  void* top(unsigned int stack) const {
    const size_t color = stack * size_t{576} % (16 * 1024);
    return base_ + (stack + 1) * kStackBytes - color;
  }
  size_t usable_bytes() const { return kStackBytes - 16 * 1024 - sizeof(kStackCanary); }
  void arm(unsigned int stack) { std::memcpy(bottom(stack), &kStackCanary, sizeof(kStackCanary)); }
  bool intact(unsigned int stack) const {
    return std::memcmp(bottom(stack), &kStackCanary, sizeof(kStackCanary)) == 0;
  }

 private:
  char* bottom(unsigned int stack) const { return base_ + stack * kStackBytes; }

  char* region_ = nullptr;
  char* base_ = nullptr;
  size_t reserved_ = 0;
};

enum class State : unsigned char { Running, Ready, AtBarrier, AtShuffle, Done };

struct FiberThread : ThreadContext {
  fctx::fcontext_t context = nullptr;
  State state = State::Running;
#ifdef NIMBREL_TSAN_FIBERS
  void* tsan_fiber = nullptr;  // the race detector's fiber of the carrier it runs on
#endif
};

struct Warp : WarpShuffle {
  void reset() {
    std::fill(published, published + kLanes, 0u);
    std::fill(completed, completed + kLanes, 0u);
    std::fill(read_waiters, read_waiters + kLanes, 0u);
    min_completed = 0;
    store_waiters = 0;
    wake_at = kNever;
  }
  void update_min_completed() { min_completed = *std::min_element(completed, completed + size); }
  // The slowest lanes free the slot of `lane` when they complete this many shuffles.
  unsigned int frees_slot_of(unsigned int lane) const { return completed[lane] - kShuffleRing + 1; }

  static constexpr unsigned int kNever = ~0u;
};

class BlockRunner {
 public:
  void run(const GridLaunch& launch, unsigned long long block);
  void syncthreads();
  void wait_for_slot(Warp& warp, unsigned int lane);
  void wake_readers(Warp& warp, unsigned int lane);
  void wait_for_value(Warp& warp, unsigned int lane, unsigned int source);
  // After the slowest lanes moved on: wakes the lanes whose ring slot is free again.
  void wake_storers(Warp& warp);

 private:
  void prepare(const GridLaunch& launch);
  // Queues the threads that waited at a completed barrier.
  void release(std::vector<unsigned int>& waiting);
  // Queues one waiting thread.
  void make_ready(unsigned int t);
  // Suspends the running thread until it is queued again.
  void wait(State state);
  // The thread that the n-th start runs: warp by warp, each from its highest
  // lane down, so that shuffle sources run ahead of their readers.
  unsigned int start_order(unsigned int n) const;
  unsigned int thread_of(const Warp& warp, unsigned int lane) const {
    return static_cast<unsigned int>(&warp - warps_.data()) * kWarpSize + lane;
  }
  // Suspends the running fiber (whose context goes to `save`, or nowhere when
  // it has finished) and switches to the next one that can run: a ready
  // thread, a new carrier for unstarted threads, or back to run().
  void switch_away(fctx::fcontext_t* save);
  static void carrier(fctx::transfer_t transfer);
  static void store_context(const fctx::transfer_t& transfer);
  unsigned int take_stack();
  bool shuffles_unmatched() const;
  [[noreturn]] void report_stall() const;
  [[noreturn]] void report_stack_overflow() const;

  // The state of the host thread this runner belongs to, looked up once: the
  // runner is made, and runs all its blocks, on that thread.
  HostThreadState* const host_ = &host_thread;
  const GridLaunch* launch_ = nullptr;
  dim3 block_dim_{0, 0, 0};  // the block shape that threads_ and warps_ are laid out for
  unsigned int thread_count_ = 0;
  BlockInfo info_{};
  std::vector<unsigned char> dynamic_shared_;

  std::vector<FiberThread> threads_;
  std::vector<Warp> warps_;
  std::vector<unsigned int> ready_;  // threads to resume, in order, from ready_head_ on
  size_t ready_head_ = 0;
  unsigned int next_unstarted_ = 0;
  unsigned int finished_ = 0;
  unsigned int barrier_arrived_ = 0;
  std::vector<unsigned int> barrier_waiting_;

  StackArena stacks_;
  unsigned int stacks_used_ = 0;
  std::vector<unsigned int> free_stacks_;
  unsigned int starting_stack_ = 0;
  fctx::fcontext_t scheduler_ = nullptr;
#ifdef NIMBREL_TSAN_FIBERS
  // Fibers are reused once their carrier has finished, since creating one
  // costs system calls. A finished carrier never returns, so each use leaves
  // two call frames on the fiber's shadow stack: after kTsanFiberUses uses the
  // fiber is destroyed instead.
  struct TsanFiber {
    void* fiber;
    unsigned int uses;
  };
  static constexpr unsigned int kTsanFiberUses = 1000;
  void* new_carrier_fiber() {
    if (tsan_free_.empty()) {
      tsan_carrier_ = TsanFiber{__tsan_create_fiber(0), 0};
    } else {
      tsan_carrier_ = tsan_free_.back();
      tsan_free_.pop_back();
    }
    ++tsan_carrier_.uses;
    return tsan_carrier_.fiber;
  }
  // Called on the scheduler's fiber when a block is done.
  void recycle_fibers() {
    for (const TsanFiber& f : tsan_finished_) {
      if (f.uses < kTsanFiberUses) {
        tsan_free_.push_back(f);
      } else {
        __tsan_destroy_fiber(f.fiber);
      }
    }
    tsan_finished_.clear();
  }
  void* tsan_scheduler_ = nullptr;
  TsanFiber tsan_carrier_{nullptr, 0};  // the fiber of the carrier started last
  std::vector<TsanFiber> tsan_finished_;
  std::vector<TsanFiber> tsan_free_;
#endif
};

BlockRunner& this_runner() { return *static_cast<BlockRunner*>(host_thread.runner); }

BlockRunner& runner_of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

void BlockRunner::prepare(const GridLaunch& launch) {
  launch_ = &launch;
  info_.grid_dim = launch.grid;
  if (dynamic_shared_.size() < launch.shared_bytes) dynamic_shared_.resize(launch.shared_bytes);
  info_.dynamic_shared = dynamic_shared_.data();
  const dim3 b = launch.block;
  if (b.x == block_dim_.x && b.y == block_dim_.y && b.z == block_dim_.z) return;

  block_dim_ = b;
  info_.block_dim = b;
  thread_count_ = b.x * b.y * b.z;
  threads_.assign(thread_count_, FiberThread{});
  for (unsigned int linear = 0; linear < thread_count_; ++linear) {
    FiberThread& t = threads_[linear];
    t.linear = linear;
    t.thread_idx = uint3{linear % b.x, linear / b.x % b.y, linear / (b.x * b.y)};
  }
  // Kept between launches: a warp's shuffle ring is large, and run() resets
  // what a block needs.
  warps_.resize((thread_count_ + kWarpSize - 1) / kWarpSize);
  for (unsigned int w = 0; w < warps_.size(); ++w) {
    warps_[w].size = std::min(kWarpSize, thread_count_ - w * kWarpSize);
  }
  for (FiberThread& t : threads_) {
    t.lane = t.linear % kWarpSize;
    t.warp = &warps_[t.linear / kWarpSize];
  }
  ready_.reserve(thread_count_);
  barrier_waiting_.reserve(thread_count_);
}

void BlockRunner::run(const GridLaunch& launch, unsigned long long block) {
  prepare(launch);
  const dim3 g = launch.grid;
  info_.block_idx = uint3{static_cast<unsigned int>(block % g.x), static_cast<unsigned int>(block / g.x % g.y),
                          static_cast<unsigned int>(block / (static_cast<unsigned long long>(g.x) * g.y))};
  next_unstarted_ = 0;
  finished_ = 0;
  barrier_arrived_ = 0;
  ready_.clear();
  ready_head_ = 0;
  for (Warp& warp : warps_) warp.reset();

  host_->runner = this;
  host_->block = &info_;
  starting_stack_ = take_stack();
#ifdef NIMBREL_TSAN_FIBERS
  tsan_scheduler_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(new_carrier_fiber(), 0);
#endif
  const fctx::transfer_t back =
      fctx::jump_fcontext(fctx::make_fcontext(stacks_.top(starting_stack_), stacks_.usable_bytes(), carrier), &scheduler_);
  store_context(back);
#ifdef NIMBREL_TSAN_FIBERS
  recycle_fibers();
#endif
  // Nothing could run any more, or lanes of a warp shuffled different numbers
  // of times (a lane waiting for the others would never have been served).
  if (finished_ != thread_count_ || shuffles_unmatched()) report_stall();
  *host_ = {nullptr, nullptr, nullptr};
}

void BlockRunner::store_context(const fctx::transfer_t& transfer) {
  if (transfer.data != nullptr) *static_cast<fctx::fcontext_t*>(transfer.data) = transfer.fctx;
}

void BlockRunner::carrier(fctx::transfer_t transfer) {
  store_context(transfer);
  BlockRunner& self = this_runner();
  const unsigned int stack = self.starting_stack_;
#ifdef NIMBREL_TSAN_FIBERS
  const TsanFiber fiber = self.tsan_carrier_;
#endif
  while (self.next_unstarted_ < self.thread_count_) {
    FiberThread& t = self.threads_[self.start_order(self.next_unstarted_++)];
    t.state = State::Running;
#ifdef NIMBREL_TSAN_FIBERS
    t.tsan_fiber = fiber.fiber;
#endif
    self.host_->thread = &t;
    self.launch_->body(self.launch_->closure);
    t.state = State::Done;
    ++self.finished_;
  }
  if (!self.stacks_.intact(stack)) self.report_stack_overflow();
  // The stack is handed back before leaving it: nothing else runs on this host
  // thread until the switch below has happened.
  self.free_stacks_.push_back(stack);
#ifdef NIMBREL_TSAN_FIBERS
  self.tsan_finished_.push_back(fiber);
#endif
  self.switch_away(nullptr);
}

unsigned int BlockRunner::take_stack() {
  if (free_stacks_.empty()) {
    stacks_.arm(stacks_used_);
    return stacks_used_++;
  }
  const unsigned int stack = free_stacks_.back();
  free_stacks_.pop_back();
  return stack;
}

unsigned int BlockRunner::start_order(unsigned int n) const {
  const unsigned int warp = n / kWarpSize;
  return warp * kWarpSize + (warps_[warp].size - 1 - n % kWarpSize);
}

void BlockRunner::make_ready(unsigned int t) {
  threads_[t].state = State::Ready;
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  } else if (ready_head_ >= thread_count_) {
    // A thread is queued at most once, so what is left fits again.
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_head_));
    ready_head_ = 0;
  }
  ready_.push_back(t);
}

void BlockRunner::wait(State state) {
  auto* me = static_cast<FiberThread*>(host_->thread);
  me->state = state;
  switch_away(&me->context);
}

void BlockRunner::release(std::vector<unsigned int>& waiting) {
  for (unsigned int t : waiting) threads_[t].state = State::Ready;
  if (ready_head_ == ready_.size()) {
    ready_.swap(waiting);
    ready_head_ = 0;
  } else {
    ready_.insert(ready_.end(), waiting.begin(), waiting.end());
  }
  waiting.clear();
}

void BlockRunner::switch_away(fctx::fcontext_t* save) {
  fctx::fcontext_t target;
  if (ready_head_ < ready_.size()) {
    FiberThread& next = threads_[ready_[ready_head_++]];
    next.state = State::Running;
    // The switch makes the resumed thread current, so a waiting thread need
    // not look its host thread's state up again when it resumes.
    host_->thread = &next;
    target = next.context;
#ifdef NIMBREL_TSAN_FIBERS
    __tsan_switch_to_fiber(next.tsan_fiber, 0);
#endif
  } else if (next_unstarted_ < thread_count_) {
    starting_stack_ = take_stack();
    target = fctx::make_fcontext(stacks_.top(starting_stack_), stacks_.usable_bytes(), carrier);
#ifdef NIMBREL_TSAN_FIBERS
    __tsan_switch_to_fiber(new_carrier_fiber(), 0);
#endif
  } else {
    target = scheduler_;
#ifdef NIMBREL_TSAN_FIBERS
    __tsan_switch_to_fiber(tsan_scheduler_, 0);
#endif
  }
  store_context(fctx::jump_fcontext(target, save));
}

void BlockRunner::syncthreads() {
  auto* me = static_cast<FiberThread*>(host_->thread);
  if (++barrier_arrived_ == thread_count_) {
    barrier_arrived_ = 0;
    release(barrier_waiting_);
    return;
  }
  me->state = State::AtBarrier;
  barrier_waiting_.push_back(me->linear);
  switch_away(&me->context);
}

void BlockRunner::wait_for_slot(Warp& warp, unsigned int lane) {
  warp.update_min_completed();
  while (!warp.slot_free(lane)) {
    warp.store_waiters |= 1u << lane;
    warp.wake_at = std::min(warp.wake_at, warp.frees_slot_of(lane));
    wait(State::AtShuffle);
  }
}

// Highest lane first, so that sources run ahead of their readers.
void BlockRunner::wake_readers(Warp& warp, unsigned int lane) {
  for (unsigned int readers = warp.read_waiters[lane]; readers != 0;) {
    const unsigned int reader = 31 - static_cast<unsigned int>(__builtin_clz(readers));
    readers &= ~(1u << reader);
    if (warp.completed[reader] < warp.published[lane]) {
      warp.read_waiters[lane] &= ~(1u << reader);
      make_ready(thread_of(warp, reader));
    }
  }
}

void BlockRunner::wait_for_value(Warp& warp, unsigned int lane, unsigned int source) {
  while (warp.published[source] <= warp.completed[lane]) {
    warp.read_waiters[source] |= 1u << lane;
    wait(State::AtShuffle);
  }
}

// Called when a lane has completed wake_at shuffles: if it was the last lane
// below, slots are free again. Every waiting lane's slot is freed by some lane
// still below its mark reaching it, so wake_at catches each in time.
void BlockRunner::wake_storers(Warp& warp) {
  warp.update_min_completed();
  warp.wake_at = Warp::kNever;
  for (unsigned int waiters = warp.store_waiters; waiters != 0;) {
    const unsigned int waiter = 31 - static_cast<unsigned int>(__builtin_clz(waiters));
    waiters &= ~(1u << waiter);
    if (warp.slot_free(waiter)) {
      warp.store_waiters &= ~(1u << waiter);
      make_ready(thread_of(warp, waiter));
    } else {
      warp.wake_at = std::min(warp.wake_at, warp.frees_slot_of(waiter));
    }
  }
}

bool BlockRunner::shuffles_unmatched() const {
  for (const Warp& warp : warps_) {
    for (unsigned int l = 1; l < warp.size; ++l) {
      if (warp.published[l] != warp.published[0]) return true;
    }
  }
  return false;
}

void BlockRunner::report_stall() const {
  // Waiting at a shuffle: lanes that wait inside one, or that have stored more
  // shuffle values than the slowest lane of their warp.
  unsigned int at_barrier = 0, at_shuffle = 0;
  for (const FiberThread& t : threads_) {
    const Warp& warp = warps_[t.linear / kWarpSize];
    const unsigned int fewest = *std::min_element(warp.published, warp.published + warp.size);
    at_barrier += t.state == State::AtBarrier;
    at_shuffle += t.state == State::AtShuffle ||
                  (t.state != State::AtBarrier && warp.published[t.linear % kWarpSize] > fewest);
  }
  const uint3 b = info_.block_idx;
  std::fprintf(stderr,
               "cpu device: kernel %s stalled in block (%u, %u, %u): %u of %u threads wait at __syncthreads() and %u "
               "at a warp shuffle that the other threads of the block never reach (%u threads have exited)\n",
               kernel_name(launch_->kernel).c_str(), b.x, b.y, b.z, at_barrier, thread_count_, at_shuffle, finished_);
  std::fflush(stderr);
  std::_Exit(1);
}

void BlockRunner::report_stack_overflow() const {
  const uint3 b = info_.block_idx;
  std::fprintf(stderr, "cpu device: kernel %s overflowed a thread's stack in block (%u, %u, %u)\n",
               kernel_name(launch_->kernel).c_str(), b.x, b.y, b.z);
  std::fflush(stderr);
  std::_Exit(1);
}

void run_blocks(GridLaunch& launch) {
  BlockRunner& runner = runner_of_this_thread();
  for (unsigned long long block = launch.next_block++; block < launch.total_blocks; block = launch.next_block++) {
    runner.run(launch, block);
  }
}

// Helper threads that join whichever grid is being launched. The launching
// thread always works on its own grid too, so a grid finishes even when every
// helper is busy elsewhere (two host threads may launch at once).
class WorkerPool {
 public:
  WorkerPool() {
    const unsigned int helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (unsigned int i = 0; i < helpers; ++i) std::thread([this] { work(); }).detach();
    helper_count_ = helpers;
  }

  void run(GridLaunch& launch) {
    if (helper_count_ == 0 || launch.total_blocks == 1) {
      run_blocks(launch);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      grids_.push_back(&launch);
    }
    work_available_.notify_all();
    run_blocks(launch);
    std::unique_lock<std::mutex> lock(mutex_);
    grids_.erase(std::find(grids_.begin(), grids_.end(), &launch));
    helpers_done_.wait(lock, [&] { return launch.helpers == 0; });
  }

 private:
  GridLaunch* grid_with_blocks_left() const {
    for (GridLaunch* launch : grids_) {
      if (launch->next_block < launch->total_blocks) return launch;
    }
    return nullptr;
  }

  void work() {
    mark_device_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      GridLaunch* launch = nullptr;
      work_available_.wait(lock, [&] { return (launch = grid_with_blocks_left()) != nullptr; });
      ++launch->helpers;
      lock.unlock();
      run_blocks(*launch);
      lock.lock();
      if (--launch->helpers == 0) helpers_done_.notify_all();
    }
  }

  unsigned int helper_count_ = 0;
  std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable helpers_done_;
  std::vector<GridLaunch*> grids_;
};

WorkerPool& worker_pool() {
  // Never destroyed: its detached threads may outlive static destruction.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

}  // namespace

void syncthreads() { this_runner().syncthreads(); }

void wait_for_slot(WarpShuffle& warp, unsigned int lane) {
  this_runner().wait_for_slot(static_cast<Warp&>(warp), lane);
}

void wake_readers(WarpShuffle& warp, unsigned int lane) {
  this_runner().wake_readers(static_cast<Warp&>(warp), lane);
}

void wait_for_value(WarpShuffle& warp, unsigned int lane, unsigned int source) {
  this_runner().wait_for_value(static_cast<Warp&>(warp), lane, source);
}

void wake_storers(WarpShuffle& warp) { this_runner().wake_storers(static_cast<Warp&>(warp)); }

bool valid_configuration(dim3 grid, dim3 block, size_t shared_bytes) {
  const unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
  return threads >= 1 && threads <= kMaxThreadsPerBlock && block.z <= 64 && grid.x >= 1 && grid.y >= 1 &&
         grid.z >= 1 && grid.x <= 0x7fffffffu && grid.y <= 65535 && grid.z <= 65535 &&
         shared_bytes <= kMaxSharedBytes;
}

void execute_grid(const GridSpec& spec) {
  GridLaunch launch;
  launch.kernel = spec.kernel;
  launch.grid = spec.grid;
  launch.block = spec.block;
  launch.shared_bytes = spec.shared_bytes;
  launch.body = spec.body;
  launch.closure = spec.closure;
  launch.total_blocks = static_cast<unsigned long long>(spec.grid.x) * spec.grid.y * spec.grid.z;
  worker_pool().run(launch);
}

}  // namespace cpu_device::detail
