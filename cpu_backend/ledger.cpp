// The cost ledger's counts: one set for the process, behind one lock. Work is
// issued from the solving thread and from the SPLR solver's background thread,
// and the counting is small next to the work it counts.
#include "ledger.h"

#include <cmath>
#include <mutex>
#include <new>

#include "cpu_device/ledger.h"
#include "fork_handlers.h"

namespace cpu_device::ledger {

namespace {

struct Book {
  std::mutex mutex;
  Reading reading;
};

Book& book() {
  // Never destroyed: a detached stream worker may still count at exit.
  static Book* b = new Book;
  return *b;
}

template <typename Change>
void change_reading(const Change& change) {
  Book& b = book();
  std::lock_guard<std::mutex> lock(b.mutex);
  change(b.reading);
}

}  // namespace

Counts Counts::operator-(const Counts& e) const {
  Counts d;
  d.device_allocations = device_allocations - e.device_allocations;
  d.device_frees = device_frees - e.device_frees;
  d.pinned_allocations = pinned_allocations - e.pinned_allocations;
  d.pinned_frees = pinned_frees - e.pinned_frees;
  d.device_waits = device_waits - e.device_waits;
  d.stream_waits = stream_waits - e.stream_waits;
  d.event_waits = event_waits - e.event_waits;
  d.copies_to_device = copies_to_device - e.copies_to_device;
  d.bytes_to_device = bytes_to_device - e.bytes_to_device;
  d.copies_to_host = copies_to_host - e.copies_to_host;
  d.bytes_to_host = bytes_to_host - e.bytes_to_host;
  d.copies_on_device = copies_on_device - e.copies_on_device;
  d.bytes_on_device = bytes_on_device - e.bytes_on_device;
  d.fills = fills - e.fills;
  d.fill_bytes = fill_bytes - e.fill_bytes;
  d.launches = launches - e.launches;
  d.kernel_bytes = kernel_bytes - e.kernel_bytes;
  d.undeclared_launches = undeclared_launches - e.undeclared_launches;
  d.library_calls = library_calls - e.library_calls;
  d.library_bytes = library_bytes - e.library_bytes;
  d.streams_created = streams_created - e.streams_created;
  d.events_created = events_created - e.events_created;
  d.library_handles_created = library_handles_created - e.library_handles_created;
  return d;
}

Reading Reading::operator-(const Reading& earlier) const {
  Reading d;
  d.counts = counts - earlier.counts;
  for (const auto& [name, later] : calls) {
    const auto before = earlier.calls.find(name);
    CallCounts between = later;
    if (before != earlier.calls.end()) {
      between.calls -= before->second.calls;
      between.bytes -= before->second.bytes;
    }
    if (between.calls != 0) d.calls.emplace(name, between);
  }
  return d;
}

Reading read() {
  Book& b = book();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.reading;
}

void count_launch(const char* name, double bytes) {
  change_reading([&](Reading& r) {
    ++r.counts.launches;
    CallCounts& kernel = r.calls[name];
    ++kernel.calls;
    if (std::isnan(bytes)) {
      ++r.counts.undeclared_launches;
      return;
    }
    r.counts.kernel_bytes += bytes;
    kernel.bytes += bytes;
  });
}

void count_library_call(const char* name, double bytes) {
  change_reading([&](Reading& r) {
    ++r.counts.library_calls;
    r.counts.library_bytes += bytes;
    CallCounts& call = r.calls[name];
    ++call.calls;
    call.bytes += bytes;
  });
}

namespace detail {

void count(long long Counts::*field) {
  change_reading([field](Reading& r) { ++(r.counts.*field); });
}

void count_copy(cudaMemcpyKind direction, size_t bytes) {
  change_reading([&](Reading& r) {
    switch (direction) {
      case cudaMemcpyHostToDevice:
        ++r.counts.copies_to_device;
        r.counts.bytes_to_device += static_cast<double>(bytes);
        break;
      case cudaMemcpyDeviceToHost:
        ++r.counts.copies_to_host;
        r.counts.bytes_to_host += static_cast<double>(bytes);
        break;
      case cudaMemcpyDeviceToDevice:
        ++r.counts.copies_on_device;
        r.counts.bytes_on_device += static_cast<double>(bytes);
        break;
      default:
        break;  // host to host: no device work
    }
  });
}

void count_fill(size_t bytes) {
  change_reading([&](Reading& r) {
    ++r.counts.fills;
    r.counts.fill_bytes += static_cast<double>(bytes);
  });
}

}  // namespace detail

}  // namespace cpu_device::ledger

namespace cpu_device::detail {

// Held across fork(), so that the child's counts are never half changed; the
// child makes the lock anew, since the thread that held it is not there.
void ledger_before_fork() { ledger::book().mutex.lock(); }
void ledger_after_fork_in_parent() { ledger::book().mutex.unlock(); }
void ledger_after_fork_in_child() { new (&ledger::book().mutex) std::mutex; }

}  // namespace cpu_device::detail
