// Streams of the CPU device. On the fast path every stream's work runs at the
// call. On the strict device ("async") each stream has a worker thread that
// runs its items in issue order, each after the items of other streams it must
// follow: an item of the legacy default stream follows the work queued before
// it on every blocking stream of its device (the per-thread default streams
// included), an item of a blocking stream follows the legacy default stream's
// earlier work, and cudaStreamWaitEvent adds the event's item. Nothing else
// orders two streams, so code that relies on anything else sees it fail here.
//
// An item that throws (a host kernel that runs out of memory) fails the way a
// faulting kernel fails its device: the exception is raised by the call that
// ran the item (the fast path) or by the next host-side wait for the device's
// work (the strict device), and until then the device's later items are
// skipped rather than run on what the failed item left unfinished.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <thread>
#include <vector>

#include "config.h"
#include "executor.h"
#include "fork_handlers.h"
#include "last_error.h"
#include "ledger.h"
#include "memory.h"
#include "misuse.h"
#include "streams.h"

namespace cpu_device::detail {

namespace {

thread_local int current = 0;

struct Stream;

struct Task {
  const char* what;
  const void* kernel;  // kernel launches only, for reports
  Stream* stream;      // valid while the item is pending
  std::function<void()> work;
  std::vector<std::shared_ptr<Task>> after;  // items of other streams that must be done first
  std::vector<Held> held;
  bool done = false;
};

enum class StreamKind { Legacy, PerThread, Created };

struct Stream {
  Stream(int d, StreamKind k, bool b, std::uint64_t seed) : device(d), kind(k), blocking(b), random_state(seed) {}
  const int device;
  const StreamKind kind;
  const bool blocking;  // follows, and is followed by, the legacy default stream
  bool destroyed = false;
  bool has_worker = false;
  std::deque<std::shared_ptr<Task>> queue;  // not yet done, in issue order
  std::shared_ptr<Task> last;               // the item queued last, done or not
  std::condition_variable has_work;
  std::uint64_t random_state;  // the worker's delays
};

struct Event {
  int device;
  std::shared_ptr<Task> task;  // the marker item of the last record; null: complete
};

// Everything below is guarded by `mutex`.
struct Engine {
  std::mutex mutex;
  std::condition_variable task_done;
  std::vector<Stream*> legacy;                  // per device
  std::vector<std::set<Stream*>> streams;       // per device: every stream with a worker or a handle
  std::vector<std::exception_ptr> failures;     // per device: an item's exception, not yet raised by a wait
  std::set<const void*> handles;                // created streams not yet destroyed
  std::set<const void*> events;
  std::uint64_t streams_made = 0;
  int running = 0;       // items whose work runs now
  bool forking = false;  // no item starts until the fork is done

  Stream* make_stream(int device, StreamKind kind, bool blocking) {
    auto* stream = new Stream(device, kind, blocking, config().seed ^ (0x9e3779b97f4a7c15ull * ++streams_made));
    streams[device].insert(stream);
    return stream;
  }

  // A destroyed stream's worker finishes its queue first.
  void retire(Stream* stream) {
    stream->destroyed = true;
    if (stream->has_worker) {
      stream->has_work.notify_one();
    } else {
      streams[stream->device].erase(stream);
      delete stream;
    }
  }
};

// The engine once made, for the fork handlers (which must not make one).
std::atomic<Engine*> made_engine{nullptr};

Engine& engine() {
  // Never destroyed: detached workers may outlive static destruction.
  static Engine* e = [] {
    auto* made = new Engine;
    made->streams.resize(static_cast<size_t>(config().devices));
    made->failures.resize(static_cast<size_t>(config().devices));
    for (int d = 0; d < config().devices; ++d) made->legacy.push_back(made->make_stream(d, StreamKind::Legacy, true));
    made_engine.store(made);
    return made;
  }();
  return *e;
}

// The per-thread default streams of this host thread, one per device, retired
// when the thread ends.
struct PerThreadStreams {
  std::vector<Stream*> by_device;
  ~PerThreadStreams() {
    if (by_device.empty()) return;
    std::lock_guard<std::mutex> lock(engine().mutex);
    for (Stream* stream : by_device) {
      if (stream != nullptr) engine().retire(stream);
    }
  }
};
thread_local PerThreadStreams per_thread;

Stream* per_thread_stream(Engine& e, int device) {
  if (per_thread.by_device.empty()) per_thread.by_device.assign(e.legacy.size(), nullptr);
  Stream*& stream = per_thread.by_device[static_cast<size_t>(device)];
  if (stream == nullptr) stream = e.make_stream(device, StreamKind::PerThread, true);
  return stream;
}

// The stream that `handle` names on this host thread. Work may only be queued
// on streams of the current device.
cudaError_t resolve(Engine& e, const char* what, cudaStream_t handle, bool for_work, Stream** out) {
  if (handle == cudaStreamLegacy || (handle == nullptr && !config().ptds)) {
    *out = e.legacy[static_cast<size_t>(current)];
    return cudaSuccess;
  }
  if (handle == cudaStreamPerThread || handle == nullptr) {
    *out = per_thread_stream(e, current);
    return cudaSuccess;
  }
  if (e.handles.count(handle) == 0) {
    report_misuse("%s: stream %p was destroyed or never created", what, static_cast<void*>(handle));
    return cudaErrorInvalidResourceHandle;
  }
  auto* stream = reinterpret_cast<Stream*>(handle);
  if (for_work && stream->device != current) {
    report_misuse("%s: stream %p belongs to device %d, but device %d is current on this host thread", what,
                  static_cast<void*>(handle), stream->device, current);
    return cudaErrorInvalidResourceHandle;
  }
  *out = stream;
  return cudaSuccess;
}

bool pending(const std::shared_ptr<Task>& task) { return task != nullptr && !task->done; }

void run_worker(Stream* stream);

// Starts the worker of `stream`; throws std::system_error when the system
// refuses another thread.
void start_worker(Stream* stream) {
  std::thread worker(run_worker, stream);
  pthread_setname_np(worker.native_handle(), "nimbrel-stream");
  worker.detach();
}

void run_worker(Stream* stream) {
  current = stream->device;
  mark_device_thread();
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  for (;;) {
    stream->has_work.wait(lock, [&] { return !stream->queue.empty() || stream->destroyed; });
    if (stream->queue.empty()) break;
    const std::shared_ptr<Task> task = stream->queue.front();
    e.task_done.wait(lock, [&] {
      return !e.forking && std::none_of(task->after.begin(), task->after.end(), pending);
    });
    std::exception_ptr& failure = e.failures[static_cast<size_t>(stream->device)];
    if (failure == nullptr) {
      ++e.running;
      lock.unlock();
      if (config().delay) {
        const auto delay = next_random(stream->random_state) % (config().max_delay_us + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
      }
      std::exception_ptr thrown;
      try {
        task->work();
      } catch (...) {
        thrown = std::current_exception();
      }
      task->work = nullptr;  // the closure and what it keeps alive
      lock.lock();
      --e.running;
      if (thrown != nullptr && failure == nullptr) failure = thrown;
    } else {
      task->work = nullptr;
    }
    task->done = true;
    release(task->held);
    task->held.clear();
    task->after.clear();
    stream->queue.pop_front();
    e.task_done.notify_all();
  }
  e.streams[stream->device].erase(stream);
  delete stream;
}

std::string name_of(const Task& task) {
  return task.kernel != nullptr ? "kernel " + kernel_name(task.kernel) : std::string(task.what);
}

// Items of two streams that use the same memory, one of them writing it, must
// be ordered (by the legacy default stream, an event or a host-side wait); a
// pending item of another stream that the new item does not follow is a race
// between streams. Called with the engine's lock held, before `task` is queued
// on `stream`.
void check_races(Engine& e, const Task& task, Stream* stream) {
  if (!config().report || task.held.empty()) return;
  std::unordered_set<const Task*> followed;
  std::vector<const Task*> todo;
  const auto follow = [&](const Task* t) {
    if (t != nullptr && !t->done && followed.insert(t).second) todo.push_back(t);
  };
  for (const auto& earlier : stream->queue) follow(earlier.get());
  for (const auto& before : task.after) follow(before.get());
  while (!todo.empty()) {
    const Task* t = todo.back();
    todo.pop_back();
    for (const auto& before : t->after) follow(before.get());
    for (const auto& earlier : t->stream->queue) {
      if (earlier.get() == t) break;
      follow(earlier.get());
    }
  }
  for (Stream* other : e.streams[stream->device]) {
    if (other == stream) continue;
    for (const auto& pending_item : other->queue) {
      if (followed.count(pending_item.get()) != 0) continue;
      if (const void* where = conflict(task.held, pending_item->held)) {
        report_misuse("%s on stream %p and %s queued on stream %p both use memory at %p, one of them writing it, "
                      "and nothing orders them (a race between streams)",
                      name_of(task).c_str(), static_cast<void*>(stream), name_of(*pending_item).c_str(),
                      static_cast<void*>(other), where);
      }
    }
  }
}

// Queues `work` (see enqueue); the item, or null on the fast path where it has
// already run.
cudaError_t submit(const char* what, const void* kernel, cudaStream_t handle, std::function<void()> work,
                   std::vector<Use> uses, std::shared_ptr<Task> also_after, std::shared_ptr<Task>* queued) {
  Engine& e = engine();
  if (!config().async) {
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      Stream* stream = nullptr;
      if (const cudaError_t error = resolve(e, what, handle, true, &stream); error != cudaSuccess) return error;
    }
    work();
    if (queued != nullptr) *queued = nullptr;
    return cudaSuccess;
  }
  auto task = std::make_shared<Task>();
  task->what = what;
  task->kernel = kernel;
  task->work = std::move(work);
  task->held = hold(uses, current, what);
  std::unique_lock<std::mutex> lock(e.mutex);
  Stream* stream = nullptr;
  if (const cudaError_t error = resolve(e, what, handle, true, &stream); error != cudaSuccess) {
    lock.unlock();
    release(task->held);
    return error;
  }
  if (stream->kind == StreamKind::Legacy) {
    for (Stream* other : e.streams[stream->device]) {
      if (other != stream && other->blocking && pending(other->last)) task->after.push_back(other->last);
    }
  } else if (stream->blocking) {
    const std::shared_ptr<Task>& legacy_last = e.legacy[stream->device]->last;
    if (pending(legacy_last)) task->after.push_back(legacy_last);
  }
  if (!stream->has_worker) {
    try {
      start_worker(stream);
    } catch (const std::system_error&) {
      // The system refuses another thread (a limit on processes): the device
      // is out of resources for this stream.
      lock.unlock();
      release(task->held);
      return cudaErrorMemoryAllocation;
    }
    stream->has_worker = true;
  }
  if (pending(also_after)) task->after.push_back(std::move(also_after));
  task->stream = stream;
  check_races(e, *task, stream);
  stream->queue.push_back(task);
  stream->last = task;
  if (queued != nullptr) *queued = task;
  stream->has_work.notify_one();
  return cudaSuccess;
}

// After a host-side wait for work of `device`: raises an item's exception
// that no wait has raised yet. Called with the engine's lock held by `lock`,
// which it releases.
void raise_failure(std::unique_lock<std::mutex>& lock, int device) {
  std::exception_ptr failure;
  failure.swap(engine().failures[static_cast<size_t>(device)]);
  lock.unlock();
  unguard_idle_mapped();
  if (failure != nullptr) std::rethrow_exception(failure);
}

// Waits for `task` of `device` on the host; then mapped memory that no queued
// work uses is readable again. Called with the engine's lock held by `lock`.
void wait_for_task(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Task>& task, int device) {
  engine().task_done.wait(lock, [&] { return !pending(task); });
  raise_failure(lock, device);
}

cudaError_t record(cudaError_t error) { return record_error(error); }

Event* event_of(Engine& e, cudaEvent_t handle) {
  return e.events.count(handle) != 0 ? reinterpret_cast<Event*>(handle) : nullptr;
}

}  // namespace

int current_device() { return current; }

void wait_for_device() {
  ledger::detail::count(&ledger::Counts::device_waits);
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  std::vector<std::shared_ptr<Task>> lasts;
  for (Stream* stream : e.streams[static_cast<size_t>(current)]) lasts.push_back(stream->last);
  e.task_done.wait(lock, [&] { return std::none_of(lasts.begin(), lasts.end(), pending); });
  raise_failure(lock, current);
}

cudaError_t enqueue(const char* what, cudaStream_t stream, std::function<void()> work, std::vector<Use> uses) {
  return submit(what, nullptr, stream, std::move(work), std::move(uses), nullptr, nullptr);
}

cudaError_t wait_for(const char* what, cudaStream_t handle) {
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  Stream* stream = nullptr;
  if (const cudaError_t error = resolve(e, what, handle, false, &stream); error != cudaSuccess) return error;
  ledger::detail::count(&ledger::Counts::stream_waits);
  wait_for_task(lock, stream->last, stream->device);
  return cudaSuccess;
}

bool tracks_uses() { return config().async; }

// fork() copies the engine but none of its workers. Before it, no item may be
// half done (the child could neither finish nor redo it), so the fork waits
// for the running items and holds back the next ones, and the engine's mutex
// is held across it.
void streams_before_fork() {
  Engine* e = made_engine.load();
  if (e == nullptr) return;
  std::unique_lock<std::mutex> lock(e->mutex);
  e->forking = true;
  e->task_done.wait(lock, [&] { return e->running == 0; });
  lock.release();  // held until after the fork
}

void streams_after_fork_in_parent() {
  Engine* e = made_engine.load();
  if (e == nullptr) return;
  e->forking = false;
  e->mutex.unlock();
  e->task_done.notify_all();
}

// In the child, the only thread is the one that forked: the parent's workers
// and waiting threads are gone, but the condition variables still count them
// as waiters (notifying would wait for them), so every one is made anew, and
// so is the mutex that the fork held. Streams with work get workers again.
void streams_after_fork_in_child() {
  Engine* e = made_engine.load();
  if (e == nullptr) return;
  new (&e->mutex) std::mutex;
  new (&e->task_done) std::condition_variable;
  // The workers started below wait for the rebuild to finish.
  const std::lock_guard<std::mutex> lock(e->mutex);
  e->forking = false;
  for (std::set<Stream*>& device_streams : e->streams) {
    for (auto it = device_streams.begin(); it != device_streams.end();) {
      Stream* stream = *it;
      new (&stream->has_work) std::condition_variable;
      stream->has_worker = false;
      if (stream->queue.empty() && stream->destroyed) {
        it = device_streams.erase(it);
        delete stream;
        continue;
      }
      ++it;
      if (stream->queue.empty()) continue;
      try {
        start_worker(stream);
        stream->has_worker = true;
      } catch (const std::system_error&) {
        // Started with the stream's next item, or never: its work waits.
      }
    }
  }
}

}  // namespace cpu_device::detail

cudaError_t cpu_device::host_step_on(cudaStream_t stream) {
  if (const cudaError_t error = detail::enqueue("host step", stream, [] {}, {}); error != cudaSuccess) return error;
  return detail::wait_for("host step", stream);
}

namespace cpu_device::detail {

bool random_choice_seed(std::uint64_t* seed) {
  static std::atomic<std::uint64_t> choices{0};
  if (!config().order) return false;
  *seed = config().seed ^ (0xd1b54a32d192ed03ull * ++choices);
  return true;
}

void queue_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, KernelBody body,
                std::shared_ptr<const void> closure, std::vector<Use> uses, KernelRun run) {
  cudaError_t injected_error;
  if (injected("cudaLaunchKernel", &injected_error)) return;
  if (!valid_configuration(grid, block, shared_bytes)) {
    record_error(cudaErrorInvalidConfiguration);
    return;
  }
  const GridSpec spec{kernel, grid, block, shared_bytes, body, closure.get()};
  const cudaError_t error = submit(
      "kernel launch", kernel, stream,
      [spec, run, keep = std::move(closure)] {
        if (run == KernelRun::host) {
          spec.body(spec.closure);
        } else {
          execute_grid(spec);
        }
      },
      std::move(uses), nullptr, nullptr);
  if (error != cudaSuccess) record_error(error);
}

}  // namespace cpu_device::detail

using cpu_device::detail::engine;
using cpu_device::detail::injected;
using cpu_device::detail::record;

cudaError_t cudaGetDeviceCount(int* count) {
  cudaError_t error;
  if (injected("cudaGetDeviceCount", &error)) return error;
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = cpu_device::detail::config().devices;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  cudaError_t error;
  if (injected("cudaGetDevice", &error)) return error;
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = cpu_device::detail::current;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  cudaError_t error;
  if (injected("cudaSetDevice", &error)) return error;
  if (device < 0 || device >= cpu_device::detail::config().devices) return record(cudaErrorInvalidDevice);
  cpu_device::detail::current = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  cudaError_t error;
  if (injected("cudaDeviceSynchronize", &error)) return error;
  cpu_device::detail::wait_for_device();
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaStreamCreate", &error)) return error;
  if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return record(cudaErrorInvalidValue);
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  const bool blocking = (flags & cudaStreamNonBlocking) == 0 && !cpu_device::detail::config().nonblocking;
  auto* made = e.make_stream(cpu_device::detail::current, cpu_device::detail::StreamKind::Created, blocking);
  *stream = reinterpret_cast<cudaStream_t>(made);
  e.handles.insert(*stream);
  cpu_device::ledger::detail::count(&cpu_device::ledger::Counts::streams_created);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  cudaError_t error;
  if (injected("cudaStreamDestroy", &error)) return error;
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.handles.erase(stream) == 0) {
    cpu_device::detail::report_misuse("cudaStreamDestroy: stream %p was destroyed or never created",
                                      static_cast<void*>(stream));
    return record(cudaErrorInvalidResourceHandle);
  }
  // Work still queued there finishes first, as on a GPU.
  e.retire(reinterpret_cast<cpu_device::detail::Stream*>(stream));
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  cudaError_t error;
  if (injected("cudaStreamSynchronize", &error)) return error;
  return record(cpu_device::detail::wait_for("cudaStreamSynchronize", stream));
}

cudaError_t cudaStreamQuery(cudaStream_t handle) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  cpu_device::detail::Stream* stream = nullptr;
  if (const cudaError_t error = cpu_device::detail::resolve(e, "cudaStreamQuery", handle, false, &stream);
      error != cudaSuccess) {
    return record(error);
  }
  return cpu_device::detail::pending(stream->last) ? cudaErrorNotReady : cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaEventCreate", &error)) return error;
  if (event == nullptr || (flags & ~0x0fu) != 0) return record(cudaErrorInvalidValue);
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  *event = reinterpret_cast<cudaEvent_t>(new cpu_device::detail::Event{cpu_device::detail::current, nullptr});
  e.events.insert(*event);
  cpu_device::ledger::detail::count(&cpu_device::ledger::Counts::events_created);
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  cudaError_t error;
  if (injected("cudaEventDestroy", &error)) return error;
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.events.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<cpu_device::detail::Event*>(event);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  cudaError_t error;
  if (injected("cudaEventRecord", &error)) return error;
  auto& e = engine();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    cpu_device::detail::Event* recorded = cpu_device::detail::event_of(e, event);
    if (recorded == nullptr) return record(cudaErrorInvalidResourceHandle);
    if (recorded->device != cpu_device::detail::current) {
      cpu_device::detail::report_misuse("cudaEventRecord: event %p belongs to device %d, but device %d is current",
                                        static_cast<void*>(event), recorded->device, cpu_device::detail::current);
      return record(cudaErrorInvalidResourceHandle);
    }
  }
  // The marker item is done once everything queued before it on the stream is.
  std::shared_ptr<cpu_device::detail::Task> marker;
  if (const cudaError_t queued = cpu_device::detail::submit("cudaEventRecord", nullptr, stream, [] {}, {}, nullptr, &marker);
      queued != cudaSuccess) {
    return record(queued);
  }
  std::lock_guard<std::mutex> lock(e.mutex);
  if (cpu_device::detail::Event* recorded = cpu_device::detail::event_of(e, event)) recorded->task = marker;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  cudaError_t error;
  if (injected("cudaStreamWaitEvent", &error)) return error;
  if (flags != 0) return record(cudaErrorInvalidValue);
  std::shared_ptr<cpu_device::detail::Task> marker;
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    cpu_device::detail::Event* waited = cpu_device::detail::event_of(e, event);
    if (waited == nullptr) return record(cudaErrorInvalidResourceHandle);
    marker = waited->task;
  }
  // An item that does nothing but follow the event: the stream's later work follows it.
  return record(cpu_device::detail::submit("cudaStreamWaitEvent", nullptr, stream, [] {}, {}, marker, nullptr));
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  cudaError_t error;
  if (injected("cudaEventSynchronize", &error)) return error;
  auto& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  cpu_device::detail::Event* waited = cpu_device::detail::event_of(e, event);
  if (waited == nullptr) return record(cudaErrorInvalidResourceHandle);
  const std::shared_ptr<cpu_device::detail::Task> marker = waited->task;
  cpu_device::ledger::detail::count(&cpu_device::ledger::Counts::event_waits);
  cpu_device::detail::wait_for_task(lock, marker, waited->device);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  cpu_device::detail::Event* queried = cpu_device::detail::event_of(e, event);
  if (queried == nullptr) return record(cudaErrorInvalidResourceHandle);
  return cpu_device::detail::pending(queried->task) ? cudaErrorNotReady : cudaSuccess;
}
