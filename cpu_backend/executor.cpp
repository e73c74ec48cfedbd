// Kernel execution of the CPU device layer.
//
// A grid's blocks are shared out among the host thread that runs the grid and
// the pool of helper threads (worker_pool.h). Each host thread runs one block at a time with a
// BlockRunner: the block's CUDA threads are fibers (Boost.Context) scheduled
// cooperatively. A "carrier" fiber runs not-yet-started threads one after the
// other as plain calls; only when a thread waits (barrier or warp shuffle) does
// it keep the carrier's stack, and a new carrier on a fresh stack takes over
// the remaining threads. If nothing can run while threads still wait, a
// barrier or shuffle was not reached by every thread: that is reported and the
// process ends. Warp shuffles do not make the warp wait for its slowest lane
// (WarpShuffle in kernel.h): a lane waits only for the value it reads or for a
// free slot to store its own.
//
// Thread order. Threads start warp by warp, each warp from its highest lane
// down, and waiting threads resume in the order they were woken. With the
// strict "order" check a block's threads start in a random order, leave a
// complete barrier in a random order (the last to arrive among them), and a
// thread woken at a shuffle joins the runnable ones at a random place: kernel
// code that relies on one order fails. The choices are seeded by
// NIMBREL_CPU_SEED, the grid's number among the grids run so far and the
// block's index, so a program that runs its grids in the same order sees the
// same orders again.
//
// Race detection. Under ThreadSanitizer each CUDA thread is a fiber of the
// detector (fiber i of a host thread runs thread i of each of its blocks), and
// switching fibers implies no synchronization, so two threads of a block are
// unordered unless the kernel orders them. What orders them on a GPU is
// announced instead (happens_before and happens_after in kernel.h): a barrier
// orders what every thread did before it before what any thread does after it;
// a shuffle orders the source lane before the reading lane; the host thread
// running the grid (and so whatever the stream engine ordered before it) comes
// before every thread, and every thread before that host thread returns.
// Blocks do not synchronize with each other, except that a block run by a host
// thread is ordered after the blocks it ran before, whose shared memory and
// stacks it reuses: a race between two blocks is seen when they ran on
// different host threads. Within a block every thread has a stack of its own,
// as two threads' frames at one address would look like a race. The
// executor's state, shared by a block's fibers by design, is kept out of the
// detector's view (begin_bookkeeping in kernel.h).
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_ASAN_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_ASAN_STACKS 1
#endif
#endif
#ifdef NIMBREL_ASAN_STACKS
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "cpu_device/kernel.h"
#include "executor.h"
#include "fork_handlers.h"
#include "worker_pool.h"

// Under ThreadSanitizer a function that switches the detector's fiber, or
// leaves its fiber for good (a finished carrier never returns), records no
// call frame: its return would be recorded on another fiber's shadow call
// stack, or never.
#ifdef NIMBREL_TSAN_FIBERS
#define NIMBREL_NO_CALL_FRAMES __attribute__((no_sanitize("thread")))
#else
#define NIMBREL_NO_CALL_FRAMES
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

struct GridLaunch final : PoolJob {
  explicit GridLaunch(unsigned long long blocks) : PoolJob(blocks) {}
  void run_item(unsigned long long block) override;

  const void* kernel;
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  KernelBody body;
  const void* closure;
  std::uint64_t order_seed = 0;  // of the blocks' random thread orders (strict "order" check)
#ifdef NIMBREL_TSAN_FIBERS
  char start;  // released by the host thread running the grid before any block starts
  char end;    // released by every CUDA thread when it finishes
#endif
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
    // Address space runs out like memory (a process under `ulimit -v`): the
    // launch that needed the stacks fails with std::bad_alloc.
    if (region == MAP_FAILED) throw std::bad_alloc();
    region_ = static_cast<char*>(region);
    const auto address = reinterpret_cast<std::uintptr_t>(region_);
    base_ = region_ + (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    madvise(base_, kMaxStacks * kStackBytes, MADV_HUGEPAGE);
  }
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;
  ~StackArena() {
    clear_shadow(region_, reserved_);
    munmap(region_, reserved_);
  }

  void* top(unsigned int stack) const {
    const size_t color = stack * size_t{576} % (16 * 1024);
    return base_ + (stack + 1) * kStackBytes - color;
  }
  size_t usable_bytes() const { return kStackBytes - 16 * 1024 - sizeof(kStackCanary); }
  void arm(unsigned int stack) { std::memcpy(bottom(stack), &kStackCanary, sizeof(kStackCanary)); }
  // A carrier that finishes never returns from its frames, so under
  // AddressSanitizer their redzones stay poisoned: a stack taken again, and the
  // arena's pages once unmapped and given to other memory, start clean.
  void clear(unsigned int stack) { clear_shadow(bottom(stack), kStackBytes); }
  bool intact(unsigned int stack) const {
    return std::memcmp(bottom(stack), &kStackCanary, sizeof(kStackCanary)) == 0;
  }

 private:
  char* bottom(unsigned int stack) const { return base_ + stack * kStackBytes; }
  static void clear_shadow(char* begin, size_t bytes) {
#ifdef NIMBREL_ASAN_STACKS
    __asan_unpoison_memory_region(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
  }

  char* region_ = nullptr;
  char* base_ = nullptr;
  size_t reserved_ = 0;
};

enum class State : unsigned char { Running, Ready, AtBarrier, AtShuffle, Done };

struct FiberThread : ThreadContext {
  fctx::fcontext_t context = nullptr;
  State state = State::Running;
#ifdef NIMBREL_TSAN_FIBERS
  void* tsan_fiber = nullptr;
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

#ifdef NIMBREL_TSAN_FIBERS
// A runner's fibers and synchronization addresses in the race detector. On the
// heap: the detector's synchronization objects go with the memory they are
// keyed on, and a later host thread's runner may get this one's thread-local
// storage.
struct RaceState {
  RaceState() = default;
  RaceState(const RaceState&) = delete;
  RaceState& operator=(const RaceState&) = delete;
  ~RaceState() {
    for (void* fiber : fibers) __tsan_destroy_fiber(fiber);
  }

  void* scheduler = nullptr;  // the host thread's own fiber, which run() is on
  // Fiber i runs thread i of every block: creating one costs system calls.
  std::vector<void*> fibers;
  std::vector<unsigned int> used_stacks;  // of the running block's finished threads
  unsigned long long blocks_run = 0;
  unsigned int barriers_passed = 0;
  // Acquired by each thread of block n when it starts, [n % 2]. Released into
  // by each thread of block n - 1 when it finished, and by run() once block n
  // is set up: what the host thread itself did (its thread-local shared memory
  // and the stacks among it) and the grid's start, which run() acquired, come
  // before the block's threads. A block's finished threads release into the
  // other address, which its threads still to start do not acquire.
  char block_start[2];
  // Released by every thread arriving at barrier n, [n % 2], and acquired by
  // every thread leaving it. Arrivals at barrier n + 1 may come before every
  // thread has left barrier n, and use the other address.
  char barrier[2];
};
#endif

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
  // Strict "order": seeds the block's random choices, and its threads start in
  // a random order.
  void randomize_start_order(std::uint64_t grid_seed, unsigned long long block);
  void shuffle(std::vector<unsigned int>& v);
  // Queues the threads that waited at a completed barrier.
  void release(std::vector<unsigned int>& waiting);
  // Strict "order": the threads leave a complete barrier in a random order, the
  // one that arrived last (the running thread `me`) among them.
  void release_in_random_order(FiberThread& me);
  // Queues one waiting thread.
  void make_ready(unsigned int t);
  // Suspends the running thread until it is queued again.
  void wait(State state);
  unsigned int thread_of(const Warp& warp, unsigned int lane) const {
    return static_cast<unsigned int>(&warp - warps_.data()) * kWarpSize + lane;
  }
  // Suspends the running fiber (whose context goes to `save`, or nowhere when
  // it has finished) and switches to the next one that can run: a ready
  // thread, a new carrier for unstarted threads, or back to run().
  NIMBREL_NO_CALL_FRAMES void switch_away(fctx::fcontext_t* save);
  NIMBREL_NO_CALL_FRAMES static void carrier(fctx::transfer_t transfer);
  static void store_context(const fctx::transfer_t& transfer);
  unsigned int take_stack();
  // Race detection: a thread starts after its grid's start, after its host
  // thread set the block up and after the blocks that host thread ran before
  // (RaceState::block_start); it finishes before the grid's end and before the
  // host thread's next block. Between the two, its accesses are the kernel's.
  void thread_starts();
  void thread_finishes();
#ifdef NIMBREL_TSAN_FIBERS
  // Announces the switch to `fiber` that follows. A finished carrier (no
  // `save`) never comes back to end its fiber's bookkeeping.
  NIMBREL_NO_CALL_FRAMES static void switch_fiber(void* fiber, const fctx::fcontext_t* save) {
    if (save == nullptr) end_bookkeeping();
    __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
  }
#endif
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
  std::vector<unsigned int> order_;  // order_[n]: the thread that the n-th start runs
  const bool random_order_ = config().order;
  std::uint64_t random_state_ = 0;  // the running block's random choices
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
  std::unique_ptr<RaceState> race_ = std::make_unique<RaceState>();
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

  // Laid out for `b` only once everything below is allocated: an allocation
  // that throws leaves the next launch to lay it out again.
  block_dim_ = dim3(0, 0, 0);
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
  // The fixed order: warp by warp, each from its highest lane down, so that
  // shuffle sources run ahead of their readers.
  order_.resize(thread_count_);
  for (unsigned int n = 0; n < thread_count_; ++n) {
    const unsigned int warp = n / kWarpSize;
    order_[n] = warp * kWarpSize + (warps_[warp].size - 1 - n % kWarpSize);
  }
#ifdef NIMBREL_TSAN_FIBERS
  while (race_->fibers.size() < thread_count_) {
    void* fiber = __tsan_create_fiber(0);
    // Reports name the racing threads by it.
    const std::string name = "CUDA thread " + std::to_string(race_->fibers.size()) + " (linear index in its block)";
    __tsan_set_fiber_name(fiber, name.c_str());
    race_->fibers.push_back(fiber);
  }
  for (FiberThread& t : threads_) t.tsan_fiber = race_->fibers[t.linear];
#endif
  ready_.reserve(thread_count_);
  barrier_waiting_.reserve(thread_count_);
  block_dim_ = b;
}

void BlockRunner::randomize_start_order(std::uint64_t grid_seed, unsigned long long block) {
  std::uint64_t state = grid_seed ^ block;
  random_state_ = next_random(state);
  for (unsigned int n = 0; n < thread_count_; ++n) order_[n] = n;
  shuffle(order_);
}

void BlockRunner::shuffle(std::vector<unsigned int>& v) {
  for (size_t n = v.size(); n > 1; --n) std::swap(v[n - 1], v[next_random(random_state_) % n]);
}

void BlockRunner::run(const GridLaunch& launch, unsigned long long block) {
  const Bookkeeping bookkeeping;
  prepare(launch);
  const dim3 g = launch.grid;
  info_.block_idx = uint3{static_cast<unsigned int>(block % g.x), static_cast<unsigned int>(block / g.x % g.y),
                          static_cast<unsigned int>(block / (static_cast<unsigned long long>(g.x) * g.y))};
  if (random_order_) randomize_start_order(launch.order_seed, block);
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
  race_->scheduler = __tsan_get_current_fiber();
  happens_after(&launch.start);
  happens_before(&race_->block_start[race_->blocks_run % 2]);
  switch_fiber(threads_[order_[0]].tsan_fiber, &scheduler_);
#endif
  const fctx::transfer_t back =
      fctx::jump_fcontext(fctx::make_fcontext(stacks_.top(starting_stack_), stacks_.usable_bytes(), carrier), &scheduler_);
  store_context(back);
#ifdef NIMBREL_TSAN_FIBERS
  // The host thread's next block is ordered after this one: its threads may
  // have these stacks.
  free_stacks_.insert(free_stacks_.end(), race_->used_stacks.begin(), race_->used_stacks.end());
  race_->used_stacks.clear();
  ++race_->blocks_run;
#endif
  // Nothing could run any more, or lanes of a warp shuffled different numbers
  // of times (a lane waiting for the others would never have been served).
  if (finished_ != thread_count_ || shuffles_unmatched()) report_stall();
  *host_ = {nullptr, nullptr, nullptr};
}

void BlockRunner::store_context(const fctx::transfer_t& transfer) {
  if (transfer.data != nullptr) *static_cast<fctx::fcontext_t*>(transfer.data) = transfer.fctx;
}

// Under ThreadSanitizer a carrier starts on the fiber of the thread it runs.
void BlockRunner::carrier(fctx::transfer_t transfer) {
  begin_bookkeeping();
  store_context(transfer);
  BlockRunner& self = this_runner();
  const unsigned int stack = self.starting_stack_;
  while (self.next_unstarted_ < self.thread_count_) {
    FiberThread& t = self.threads_[self.order_[self.next_unstarted_++]];
    t.state = State::Running;
    self.host_->thread = &t;
    self.thread_starts();
    self.launch_->body(self.launch_->closure);
    self.thread_finishes();
    t.state = State::Done;
    ++self.finished_;
#ifdef NIMBREL_TSAN_FIBERS
    break;  // one thread per stack within a block
#endif
  }
  if (!self.stacks_.intact(stack)) self.report_stack_overflow();
  // The stack is handed back before leaving it: nothing else runs on this host
  // thread until the switch below has happened.
#ifdef NIMBREL_TSAN_FIBERS
  self.race_->used_stacks.push_back(stack);
#else
  self.free_stacks_.push_back(stack);
#endif
  self.switch_away(nullptr);
}

void BlockRunner::thread_starts() {
#ifdef NIMBREL_TSAN_FIBERS
  happens_after(&race_->block_start[race_->blocks_run % 2]);
  end_bookkeeping();
#endif
}

void BlockRunner::thread_finishes() {
#ifdef NIMBREL_TSAN_FIBERS
  begin_bookkeeping();
  happens_before(&launch_->end);
  happens_before(&race_->block_start[(race_->blocks_run + 1) % 2]);
#endif
}

unsigned int BlockRunner::take_stack() {
  if (free_stacks_.empty()) {
    stacks_.arm(stacks_used_);
    return stacks_used_++;
  }
  const unsigned int stack = free_stacks_.back();
  free_stacks_.pop_back();
  stacks_.clear(stack);
  return stack;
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
  if (random_order_) {
    const size_t place = ready_head_ + next_random(random_state_) % (ready_.size() - ready_head_);
    std::swap(ready_[place], ready_.back());
  }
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

void BlockRunner::release_in_random_order(FiberThread& me) {
  barrier_waiting_.push_back(me.linear);
  shuffle(barrier_waiting_);
  release(barrier_waiting_);
  if (ready_[ready_head_] == me.linear) {
    ++ready_head_;
    me.state = State::Running;
  } else {
    switch_away(&me.context);
  }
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
    switch_fiber(next.tsan_fiber, save);
#endif
  } else if (next_unstarted_ < thread_count_) {
    starting_stack_ = take_stack();
    target = fctx::make_fcontext(stacks_.top(starting_stack_), stacks_.usable_bytes(), carrier);
#ifdef NIMBREL_TSAN_FIBERS
    switch_fiber(threads_[order_[next_unstarted_]].tsan_fiber, save);
#endif
  } else {
    target = scheduler_;
#ifdef NIMBREL_TSAN_FIBERS
    switch_fiber(race_->scheduler, save);
#endif
  }
  store_context(fctx::jump_fcontext(target, save));
}

void BlockRunner::syncthreads() {
  const Bookkeeping bookkeeping;
  auto* me = static_cast<FiberThread*>(host_->thread);
#ifdef NIMBREL_TSAN_FIBERS
  char* const barrier = &race_->barrier[race_->barriers_passed % 2];
  happens_before(barrier);
#endif
  if (++barrier_arrived_ == thread_count_) {
    barrier_arrived_ = 0;
#ifdef NIMBREL_TSAN_FIBERS
    ++race_->barriers_passed;
#endif
    if (random_order_) {
      release_in_random_order(*me);
    } else {
      release(barrier_waiting_);
    }
#ifdef NIMBREL_TSAN_FIBERS
    happens_after(barrier);
#endif
    return;
  }
  me->state = State::AtBarrier;
  barrier_waiting_.push_back(me->linear);
  switch_away(&me->context);
#ifdef NIMBREL_TSAN_FIBERS
  happens_after(barrier);
#endif
}

void BlockRunner::wait_for_slot(Warp& warp, unsigned int lane) {
  warp.update_min_completed();
  while (!warp.slot_free(lane)) {
    warp.store_waiters |= 1u << lane;
    warp.wake_at = std::min(warp.wake_at, warp.frees_slot_of(lane));
    wait(State::AtShuffle);
  }
}

// Highest lane first, so that in the fixed order sources run ahead of their
// readers.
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
  const std::string seed =
      random_order_ ? " (random thread order of NIMBREL_CPU_SEED=" + std::to_string(config().seed) + ")" : "";
  std::fprintf(stderr,
               "cpu device: kernel %s stalled in block (%u, %u, %u): %u of %u threads wait at __syncthreads() and %u "
               "at a warp shuffle that the other threads of the block never reach (%u threads have exited)%s\n",
               kernel_name(launch_->kernel).c_str(), b.x, b.y, b.z, at_barrier, thread_count_, at_shuffle, finished_,
               seed.c_str());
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

void GridLaunch::run_item(unsigned long long block) { runner_of_this_thread().run(*this, block); }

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
  GridLaunch launch(static_cast<unsigned long long>(spec.grid.x) * spec.grid.y * spec.grid.z);
  launch.kernel = spec.kernel;
  launch.grid = spec.grid;
  launch.block = spec.block;
  launch.shared_bytes = spec.shared_bytes;
  launch.body = spec.body;
  launch.closure = spec.closure;
  if (config().order) {
    static std::atomic<std::uint64_t> grids_run{0};
    std::uint64_t state = config().seed ^ (0xd1b54a32d192ed03ull * ++grids_run);
    launch.order_seed = next_random(state);
  }
#ifdef NIMBREL_TSAN_FIBERS
  happens_before(&launch.start);
#endif
  run_on_pool(launch);
#ifdef NIMBREL_TSAN_FIBERS
  happens_after(&launch.end);
#endif
}

}  // namespace cpu_device::detail

namespace {

std::atomic<cpu_device::ParallelForBackend> parallel_for_backend{nullptr};

}  // namespace

void cpu_device::set_parallel_for_backend(ParallelForBackend backend) { parallel_for_backend.store(backend); }

// A backend's threads are gone in a child of fork(), and GNU OpenMP's (under
// PyTorch) hang its next parallel region there: the child runs its tasks on
// the device's own pool, which makes itself anew.
void cpu_device::detail::parallel_for_after_fork_in_child() { parallel_for_backend.store(nullptr); }

void cpu_device::parallel_for(unsigned long long count, const std::function<void(unsigned long long)>& task) {
  if (const ParallelForBackend backend = parallel_for_backend.load()) {
    backend(count, task);
    return;
  }
  // Plain host threads: the pool's mutex orders the tasks after the call and
  // before its return, for the race detector too.
  struct Tasks final : detail::PoolJob {
    Tasks(unsigned long long count, const std::function<void(unsigned long long)>& t) : PoolJob(count), task(t) {}
    void run_item(unsigned long long i) override { task(i); }
    const std::function<void(unsigned long long)>& task;
  };
  if (count == 0) return;
  Tasks tasks(count, task);
  detail::run_on_pool(tasks);
}
