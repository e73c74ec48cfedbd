// Which kernels have a host implementation, and whether launches use it.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "cpu_device/kernel.h"
#include "cpu_device/testing.h"
#include "executor.h"
#include "fork_handlers.h"

namespace cpu_device::detail {

namespace {

struct Registry {
  std::mutex mutex;
  // Guarded by mutex. Holds at most one entry per kernel address, so the first match in a lookup
  // is the only one.
  std::vector<std::pair<const void*, ErasedHostKernel>> entries;
};

Registry& registry() {
  // Registrations run during static initialization, in any order.
  static Registry r;
  return r;
}

std::atomic<bool>& emulating() {
  // The configuration only supplies the starting value, read on the first call;
  // testing::emulate_kernels overwrites it later.
  static std::atomic<bool> emulate{config().emulate_kernels};
  return emulate;
}

}  // namespace

void register_host_kernel(const void* kernel, ErasedHostKernel host) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto entry = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.first == kernel; });
  if (entry != r.entries.end()) {
    // Registering k with h1 and then with h2 leaves the single entry (k, h2).
    entry->second = host;
  } else {
    r.entries.emplace_back(kernel, host);
  }
}

void registry_before_fork() {
  emulating();  // made once per process, maybe by another thread right now
  registry().mutex.lock();
}

void registry_after_fork_in_parent() { registry().mutex.unlock(); }

// The child inherits the mutex in its locked state, so a new one is built in place; the entries
// stay as they were.
void registry_after_fork_in_child() { new (&registry().mutex) std::mutex; }

ErasedHostKernel host_kernel_for(const void* kernel) {
  // Checked before the lock, so emulated launches never contend for it. Relaxed order is enough
  // because the flag publishes no other data. Callers get the same null here as for an
  // unregistered kernel.
  if (emulating().load(std::memory_order_relaxed)) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [registered, host] : r.entries) {
    if (registered == kernel) return host;
  }
  return nullptr;
}

}  // namespace cpu_device::detail

namespace cpu_device {

HostInstructionSet host_instruction_set() {
  return detail::config().avx2_kernels ? HostInstructionSet::avx2 : HostInstructionSet::widest;
}

void testing::emulate_kernels(bool emulate) { detail::emulating().store(emulate); }

bool testing::emulates_kernels() { return detail::emulating().load(); }

std::vector<std::string> testing::host_kernel_names() {
  detail::Registry& r = detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& entry : r.entries) names.push_back(detail::kernel_name(entry.first));
  // Registration order depends on static initialization, so sorting gives tests a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace cpu_device
