#include "memory.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <mutex>

#include "config.h"
#include "fork_handlers.h"
#include "ledger.h"
#include "misuse.h"

namespace cpu_device::detail {

struct Allocation {
  char* device_view;
  char* host_view;  // mapped memory only; equal to device_view unless the views are separate mappings
  size_t size;      // as requested
  size_t mapped_bytes;  // separate mappings only: their length
  int device;
  bool mapped;
  int in_use = 0;  // queued items that use it
  int guard_slot = -1;
};

namespace {

constexpr size_t kAlignment = 256;
// Fresh memory reads as NaN (doubles) or -1 (integers) on the strict device.
constexpr int kPoisonByte = 0xff;
constexpr int kGuardSlots = 256;

thread_local bool device_thread = false;

// The device has three quarters of the host's memory, so absurd requests fail
// with "out of memory" instead of being overcommitted.
size_t device_memory_limit() {
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return static_cast<size_t>(-1);
    return static_cast<size_t>(pages) / 4 * 3 * static_cast<size_t>(page_size);
  }();
  return limit;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
  return size;
}

// Host views of mapped memory that may be guarded, for the fault handler,
// which may not take locks.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> guarded{false};
};
GuardSlot guard_slots[kGuardSlots];
struct sigaction previous_segv_action;

void guard(GuardSlot& slot, bool on) {
  const std::uintptr_t begin = slot.begin.load();
  mprotect(reinterpret_cast<void*>(begin), slot.end.load() - begin, on ? PROT_NONE : PROT_READ | PROT_WRITE);
  slot.guarded.store(on);
}

void on_segv(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guard_slots) {
    if (!slot.guarded.load() || address < slot.begin.load() || address >= slot.end.load()) continue;
    if (device_thread) {
      // Device work may reach mapped memory through its host pointer too.
      guard(slot, false);
      return;
    }
    std::fprintf(stderr,
                 "cpu device: host access to mapped memory at %p while queued work may still write it: wait for "
                 "the stream (cudaStreamSynchronize) before reading (NIMBREL_CPU_SEED=%llu)\n",
                 info->si_addr, static_cast<unsigned long long>(config().seed));
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Not ours: whoever handled the signal before.
  if (previous_segv_action.sa_flags & SA_SIGINFO) {
    previous_segv_action.sa_sigaction(signal, info, context);
  } else if (previous_segv_action.sa_handler != SIG_DFL && previous_segv_action.sa_handler != SIG_IGN) {
    previous_segv_action.sa_handler(signal);
  } else {
    ::signal(signal, SIG_DFL);  // the access faults again, with the default action
  }
}

void install_segv_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv_action);
  });
}

class Allocations {
 public:
  // Null when the device has no room, or when the bookkeeping itself finds
  // no host memory (under an address-space limit, say): the allocation then
  // fails as a whole, as cudaMalloc does, instead of throwing.
  Allocation* add(Allocation a) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (a.size > device_memory_limit() - used_) return nullptr;
    std::unique_ptr<Allocation> allocation(new (std::nothrow) Allocation(a));
    if (allocation == nullptr) return nullptr;
    try {
      by_device_view_.emplace(allocation->device_view, allocation.get());
      if (allocation->host_view != allocation->device_view) {
        by_host_view_.emplace(allocation->host_view, allocation.get());
      }
    } catch (const std::bad_alloc&) {
      by_device_view_.erase(allocation->device_view);
      return nullptr;
    }
    used_ += a.size;
    return allocation.release();
  }

  bool fits(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    return size <= device_memory_limit() - used_;
  }

  size_t used() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
  }

  // The allocation of this kind that starts at `ptr` (host view for mapped
  // memory), taken out once no queued work uses it.
  Allocation* remove(void* ptr, bool mapped) {
    std::unique_lock<std::mutex> lock(mutex_);
    Allocation* allocation = nullptr;
    if (const auto it = by_host_view_.find(static_cast<char*>(ptr)); mapped && it != by_host_view_.end()) {
      allocation = it->second;
    } else if (const auto same = by_device_view_.find(static_cast<char*>(ptr));
               same != by_device_view_.end() && same->second->host_view == same->second->device_view) {
      allocation = same->second;
    }
    if (allocation == nullptr || allocation->mapped != mapped) return nullptr;
    if (allocation->in_use > 0) {
      report_misuse("%s(%p): queued work still uses this memory; wait for its stream before freeing it",
                    mapped ? "cudaFreeHost" : "cudaFree", ptr);
      // As cudaFree on a GPU: the work finishes first.
      idle_.wait(lock, [&] { return allocation->in_use == 0; });
    }
    by_device_view_.erase(allocation->device_view);
    by_host_view_.erase(allocation->host_view);
    used_ -= allocation->size;
    return allocation;
  }

  // The allocation that holds `ptr` in either view, or null.
  Allocation* find(const void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_locked(ptr);
  }

  std::vector<Held> hold(const std::vector<Use>& uses, int device, const char* what) {
    std::vector<Held> held;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Use& use : uses) {
      Allocation* allocation = find_locked(use.ptr);
      if (allocation == nullptr) continue;
      if (!allocation->mapped && allocation->device != device) {
        report_misuse("%s on device %d uses memory at %p of device %d", what, device, use.ptr, allocation->device);
      }
      const auto same = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.allocation == allocation; });
      if (same != held.end()) {
        same->writes = same->writes || use.writes;
        continue;
      }
      held.push_back(Held{allocation, use.writes});
      if (allocation->in_use++ == 0 && allocation->guard_slot >= 0) guard(guard_slots[allocation->guard_slot], true);
    }
    return held;
  }

  void release(const std::vector<Held>& held) {
    if (held.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Held& h : held) --h.allocation->in_use;
    }
    idle_.notify_all();
  }

  void unguard_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : by_host_view_) {
      Allocation* allocation = entry.second;
      if (allocation->in_use == 0 && guard_slots[allocation->guard_slot].guarded.load()) {
        guard(guard_slots[allocation->guard_slot], false);
      }
    }
  }

  int take_guard_slot() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kGuardSlots; ++i) {
      if (!slot_taken_[i]) {
        slot_taken_[i] = true;
        return i;
      }
    }
    return -1;
  }

  void give_back_guard_slot(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_taken_[slot] = false;
  }

  // fork(): held across it, so that the child's index is never half changed;
  // the child makes its lock and condition variable anew (it has none of the
  // threads that may have waited on them).
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    new (&mutex_) std::mutex;
    new (&idle_) std::condition_variable;
  }

 private:
  static Allocation* holder(const std::map<char*, Allocation*>& index, const void* ptr, bool host_view) {
    auto it = index.upper_bound(const_cast<char*>(static_cast<const char*>(ptr)));
    if (it == index.begin()) return nullptr;
    --it;
    const Allocation* a = it->second;
    const char* base = host_view ? a->host_view : a->device_view;
    return static_cast<const char*>(ptr) < base + std::max<size_t>(a->size, 1) ? it->second : nullptr;
  }

  Allocation* find_locked(const void* ptr) {
    if (Allocation* a = holder(by_device_view_, ptr, false)) return a;
    return holder(by_host_view_, ptr, true);
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<char*, Allocation*> by_device_view_;
  std::map<char*, Allocation*> by_host_view_;  // separate host views only
  size_t used_ = 0;
  bool slot_taken_[kGuardSlots] = {};
};

Allocations& allocations() {
  static Allocations* all = new Allocations;  // never destroyed: worker threads may outlive static destruction
  return *all;
}

// Exactly `size` bytes, aligned as cudaMalloc aligns: a memory checker then
// sees an access past the requested size as out of bounds.
void* aligned_block(size_t size) {
  void* block = nullptr;
  return posix_memalign(&block, kAlignment, std::max<size_t>(size, 1)) == 0 ? block : nullptr;
}

void poison(void* ptr, size_t size) {
  if (config().poison) std::memset(ptr, kPoisonByte, size);
}

// Two mappings of the same pages: the host view and the device view.
bool map_twice(size_t bytes, char** host_view, char** device_view) {
  const int fd = memfd_create("cpu_device_mapped", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  void* host = ok ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  void* device = host != MAP_FAILED ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (device == MAP_FAILED) {
    if (host != MAP_FAILED) munmap(host, bytes);
    return false;
  }
  *host_view = static_cast<char*>(host);
  *device_view = static_cast<char*>(device);
  return true;
}

}  // namespace

void memory_before_fork() {
  // Made once per process, maybe by another thread right now (see
  // fork_handlers.cpp).
  device_memory_limit();
  page_size();
  allocations().before_fork();
}

void memory_after_fork_in_parent() { allocations().after_fork_in_parent(); }

void memory_after_fork_in_child() { allocations().after_fork_in_child(); }

cudaError_t allocate_device(void** ptr, size_t size, int device) {
  if (!allocations().fits(size)) return cudaErrorMemoryAllocation;
  char* block = static_cast<char*>(aligned_block(size));
  if (block == nullptr) return cudaErrorMemoryAllocation;
  if (allocations().add(Allocation{block, block, size, 0, device, false}) == nullptr) {
    std::free(block);
    return cudaErrorMemoryAllocation;
  }
  poison(block, size);
  *ptr = block;
  ledger::detail::count(&ledger::Counts::device_allocations);
  return cudaSuccess;
}

cudaError_t free_device(void* ptr) {
  Allocation* allocation = allocations().remove(ptr, false);
  if (allocation == nullptr) return cudaErrorInvalidValue;
  std::free(allocation->device_view);
  delete allocation;
  ledger::detail::count(&ledger::Counts::device_frees);
  return cudaSuccess;
}

cudaError_t allocate_mapped(void** ptr, size_t size, unsigned int /*flags*/, int device) {
  size = std::max<size_t>(size, 1);
  if (!allocations().fits(size)) return cudaErrorMemoryAllocation;
  Allocation a{nullptr, nullptr, size, 0, device, true};
  const int slot = config().report ? allocations().take_guard_slot() : -1;
  if (slot >= 0) {
    a.mapped_bytes = (size + page_size() - 1) / page_size() * page_size();
    if (!map_twice(a.mapped_bytes, &a.host_view, &a.device_view)) {
      allocations().give_back_guard_slot(slot);
      return cudaErrorMemoryAllocation;
    }
    a.guard_slot = slot;
    guard_slots[slot].begin.store(reinterpret_cast<std::uintptr_t>(a.host_view));
    guard_slots[slot].end.store(reinterpret_cast<std::uintptr_t>(a.host_view) + a.mapped_bytes);
    install_segv_handler();
  } else {
    a.host_view = a.device_view = static_cast<char*>(aligned_block(size));
    if (a.host_view == nullptr) return cudaErrorMemoryAllocation;
  }
  Allocation* added = allocations().add(a);
  if (added == nullptr) {
    if (slot >= 0) {
      munmap(a.host_view, a.mapped_bytes);
      munmap(a.device_view, a.mapped_bytes);
      allocations().give_back_guard_slot(slot);
    } else {
      std::free(a.host_view);
    }
    return cudaErrorMemoryAllocation;
  }
  poison(a.host_view, size);
  *ptr = a.host_view;
  ledger::detail::count(&ledger::Counts::pinned_allocations);
  return cudaSuccess;
}

cudaError_t mapped_device_pointer(void** device_ptr, void* host_ptr) {
  Allocation* allocation = allocations().find(host_ptr);
  if (allocation == nullptr || !allocation->mapped) return cudaErrorInvalidValue;
  const char* host = static_cast<const char*>(host_ptr);
  if (host < allocation->host_view || host >= allocation->host_view + allocation->size) {
    return cudaErrorInvalidValue;  // a device-view address is not a host pointer
  }
  *device_ptr = allocation->device_view + (host - allocation->host_view);
  return cudaSuccess;
}

cudaError_t free_mapped(void* ptr) {
  Allocation* allocation = allocations().remove(ptr, true);
  if (allocation == nullptr) return cudaErrorInvalidValue;
  if (allocation->guard_slot >= 0) {
    GuardSlot& slot = guard_slots[allocation->guard_slot];
    slot.guarded.store(false);
    slot.begin.store(0);
    slot.end.store(0);
    munmap(allocation->host_view, allocation->mapped_bytes);
    munmap(allocation->device_view, allocation->mapped_bytes);
    allocations().give_back_guard_slot(allocation->guard_slot);
  } else {
    std::free(allocation->host_view);
  }
  delete allocation;
  ledger::detail::count(&ledger::Counts::pinned_frees);
  return cudaSuccess;
}

std::vector<Held> hold(const std::vector<Use>& uses, int device, const char* what) {
  return allocations().hold(uses, device, what);
}

void release(const std::vector<Held>& held) { allocations().release(held); }

const void* conflict(const std::vector<Held>& first, const std::vector<Held>& second) {
  for (const Held& a : first) {
    for (const Held& b : second) {
      if (a.allocation == b.allocation && (a.writes || b.writes)) return a.allocation->device_view;
    }
  }
  return nullptr;
}

void unguard_idle_mapped() {
  if (config().report) allocations().unguard_idle();
}

size_t bytes_in_use() { return allocations().used(); }

bool is_device_memory(const void* ptr) { return allocations().find(ptr) != nullptr; }

void mark_device_thread() { device_thread = true; }

}  // namespace cpu_device::detail
