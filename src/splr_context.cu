#include "splr_context.cuh"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "launch_config.cuh"
#include "nvtx_range.h"
#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr_kernel.cuh"

namespace {

// Room for the most regions of partial sums any one launcher fills.
constexpr size_t kPartialsDoubles = 4 * kPartialsPerRegion;
// launch_T_objfn_grad's objective and gradient-norm regions.
constexpr size_t kSinkhornPartialsDoubles = 2 * kPartialsPerRegion;
// The contexts no solve is using. Its lock is held only to move pointers in
// and out: contexts are made and destroyed outside it, since that waits for
// the device, and fork() takes it (below).
struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<SplrContext>> idle;
  bool closed = false;
};

void cache_before_fork();
void cache_after_fork_in_parent();
void cache_after_fork_in_child();

Cache& cache() {
  // Never destroyed: no static destructor may release device objects after
  // CUDA's own teardown at exit (the Python modules release them earlier).
  static Cache* c = [] {
    auto* made = new Cache;
    pthread_atfork(cache_before_fork, cache_after_fork_in_parent, cache_after_fork_in_child);
    return made;
  }();
  return *c;
}

// Held across fork(), so that the child never finds the list half changed.
void cache_before_fork() { cache().mutex.lock(); }
void cache_after_fork_in_parent() { cache().mutex.unlock(); }
// The child's idle contexts are its parent's device objects: on a GPU the
// child cannot use them, nor release them through a context it does not
// have. They are left alone, and the child makes its own.
void cache_after_fork_in_child() {
  Cache& c = cache();
  new (&c.mutex) std::mutex;
  for (auto& context : c.idle) (void)context.release();
  c.idle.clear();
}

// Destroys contexts, each with its own device current, as the release of its
// streams, events and cuDSS objects requires; the caller's device is current
// again afterwards.
void destroy(std::vector<std::unique_ptr<SplrContext>> contexts) {
  if (contexts.empty()) return;
  int current = 0;
  CUDA_CHECK_OR_EXIT(cudaGetDevice(&current));
  for (std::unique_ptr<SplrContext>& context : contexts) {
    CUDA_CHECK_OR_EXIT(cudaSetDevice(context->key.device));
    context.reset();
  }
  CUDA_CHECK_OR_EXIT(cudaSetDevice(current));
}

std::unique_ptr<SplrContext> take(const SplrContextKey& key) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto found = std::find_if(c.idle.begin(), c.idle.end(),
                                  [&](const std::unique_ptr<SplrContext>& context) { return context->key == key; });
  if (found == c.idle.end()) return nullptr;
  std::unique_ptr<SplrContext> context = std::move(*found);
  c.idle.erase(found);
  return context;
}

// Keeps `context` for the next solve of its size, as the one idle context of
// its device: one serves a loop of solves of one size (an epsilon-scaling
// ladder, a batch), more would hold device memory (up to two copies of n x m
// doubles each) for sizes that may never come back. What it displaces is
// returned, to be destroyed outside the lock.
std::vector<std::unique_ptr<SplrContext>> give_back(std::unique_ptr<SplrContext> context) {
  std::vector<std::unique_ptr<SplrContext>> displaced;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.closed || context->owner != getpid()) {
    (void)context.release();  // see close_splr_contexts and SplrContext::owner
    return displaced;
  }
  for (auto it = c.idle.begin(); it != c.idle.end();) {
    if ((*it)->key.device == context->key.device) {
      displaced.push_back(std::move(*it));
      it = c.idle.erase(it);
    } else {
      ++it;
    }
  }
  c.idle.push_back(std::move(context));
  return displaced;
}

}  // namespace

SplrContext::SplrContext(const SplrContextKey& k)
    : key(k),
      owner(getpid()),
      M_owned(k.host_input ? static_cast<size_t>(k.n * k.m) : 0),
      ab(static_cast<size_t>(k.n) + k.m),
      log_ab(static_cast<size_t>(k.n) + k.m),
      gamma(static_cast<size_t>(k.n) + k.m),
      gamma_prev(static_cast<size_t>(k.n) + k.m),
      gamma_sinkhorn(static_cast<size_t>(k.n) + k.m),
      grad_sinkhorn(static_cast<size_t>(k.n + k.m - 1)),
      grad_prev(static_cast<size_t>(k.n + k.m - 1)),
      rhs(2 * static_cast<size_t>(k.n + k.m - 1)),
      sol(2 * static_cast<size_t>(k.n + k.m - 1)),
      s(static_cast<size_t>(k.n + k.m - 1)),
      val(k.K_max + static_cast<size_t>(k.n + k.m - 1)),
      selected(k.K_max + static_cast<size_t>(k.n + k.m - 1)),
      flat(k.K_max + static_cast<size_t>(k.n + k.m - 1)),
      colind(k.K_max + static_cast<size_t>(k.n + k.m - 1)),
      rowptr(static_cast<size_t>(k.n + k.m)),
      T_work(static_cast<size_t>(k.n * k.m - k.n) + static_cast<size_t>(k.n) + k.m),
      Tflatind(std::max(static_cast<size_t>(k.n * k.m - k.n), static_cast<size_t>(k.n + k.m - 1))),
      beta_workspace(beta_update_workspace(k.n, k.m)),
      sinkhorn_beta_workspace(beta_update_workspace(k.n, k.m)),
      sparsification_workspace(sparsification_workspace_bytes(
          k.n, k.m,
          static_cast<int>(std::min<size_t>(k.K_max, std::max<size_t>(static_cast<size_t>(k.n * k.m - k.n), 1))))),
      partials(kPartialsDoubles),
      sinkhorn_partials(kSinkhornPartialsDoubles) {}

SplrContext::~SplrContext() {
  NvtxRange range("~SplrContext");
  CUDA_CHECK_OR_EXIT(cudaDeviceSynchronize());
}

SplrContextLease::SplrContextLease(const SplrContextKey& key) : context_(take(key)) {
  if (context_ == nullptr) context_ = std::make_unique<SplrContext>(key);
}

SplrContextLease::~SplrContextLease() {
  // Without keep(), context_ is destroyed with the lease, its device current.
  if (keep_) destroy(give_back(std::move(context_)));
}

size_t release_splr_contexts() {
  std::vector<std::unique_ptr<SplrContext>> idle;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    idle.swap(c.idle);
  }
  const size_t released = idle.size();
  destroy(std::move(idle));  // outside the lock
  return released;
}

void close_splr_contexts() {
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.closed = true;
  }
  release_splr_contexts();
}
