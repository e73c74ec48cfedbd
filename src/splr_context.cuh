// The device resources of an SPLR solve, kept from one solve to the next of
// the same size on the same device: every buffer, the mapped partial sums, the
// streams, the events, the library workspaces and the sparse solver with its
// cuDSS handle. Setting them up costs a GPU milliseconds (a cuDSS handle,
// page-locked memory, cudaMalloc and cudaFree, which waits for the whole
// device); an epsilon-scaling ladder or a loop of solves pays it once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "device_resources.cuh"
#include "linsolve.cuh"

// What decides the sizes of a context: two solves with equal keys can use the
// same one.
struct SplrContextKey {
  int device;
  int n;
  int m;
  size_t K_max;     // kept off-diagonal Hessian entries at most
  bool host_input;  // the cost matrix needs a device copy

  bool operator==(const SplrContextKey& other) const {
    return device == other.device && n == other.n && m == other.m && K_max == other.K_max &&
           host_input == other.host_input;
  }
};

// The resources themselves, made for one key on the current device, which
// must be key.device. Out of memory part way throws nimbrel::OutOfMemory once
// what was made is released. N = n + m - 1 free coordinates.
struct SplrContext {
  explicit SplrContext(const SplrContextKey& key);
  // The members free their memory: no queued work may use it then.
  ~SplrContext();
  SplrContext(const SplrContext&) = delete;
  SplrContext& operator=(const SplrContext&) = delete;

  template <typename T>
  using DeviceBuffer = nimbrel::DeviceBuffer<T>;

  const SplrContextKey key;
  // The process that made it: a forked child never uses, nor destroys, its
  // parent's device objects (on a GPU they belong to the parent's context).
  const pid_t owner;
  DeviceBuffer<double> M_owned;  // device copy of a host cost matrix, else empty
  DeviceBuffer<double> ab;
  DeviceBuffer<double> log_ab;
  DeviceBuffer<double> gamma;
  DeviceBuffer<double> gamma_prev;
  DeviceBuffer<double> gamma_sinkhorn;
  DeviceBuffer<double> grad_sinkhorn;
  DeviceBuffer<double> grad_prev;
  DeviceBuffer<double> rhs;  // N x 2
  DeviceBuffer<double> sol;  // N x 2
  DeviceBuffer<double> s;
  DeviceBuffer<double> val;
  DeviceBuffer<double> selected;
  DeviceBuffer<int> flat;
  DeviceBuffer<int> colind;
  DeviceBuffer<int> rowptr;
  DeviceBuffer<double> T_work;
  DeviceBuffer<int> Tflatind;
  DeviceBuffer<double> beta_workspace;
  DeviceBuffer<double> sinkhorn_beta_workspace;
  nimbrel::DeviceWorkspace sparsification_workspace;
  nimbrel::MappedBuffer<double> partials;
  nimbrel::MappedBuffer<double> sinkhorn_partials;
  nimbrel::Stream sinkhorn_stream;
  nimbrel::Event system_ready;
  nimbrel::Event direc_ready;
  SparseCholeskySolver solver;
};

// A context taken out of the cache for one solve: no other solve sees it
// until it is given back. keep() gives it back when the lease ends (the solve
// finished and waited for its work); a lease ended without keep() (an
// exception left the solve) destroys it, since its state is unknown.
class SplrContextLease {
 public:
  explicit SplrContextLease(const SplrContextKey& key);
  ~SplrContextLease();
  SplrContextLease(const SplrContextLease&) = delete;
  SplrContextLease& operator=(const SplrContextLease&) = delete;

  SplrContext& operator*() const { return *context_; }
  SplrContext* operator->() const { return context_.get(); }
  void keep() { keep_ = true; }

 private:
  std::unique_ptr<SplrContext> context_;
  bool keep_ = false;
};

// Destroys every context the cache holds (none in use is touched); the number
// destroyed. Called when memory runs out.
size_t release_splr_contexts();

// Releases every cached context, and from now on leaves a context given back
// to the end of the process instead: at interpreter exit a solve still running
// on another thread may end after CUDA's own teardown, when no CUDA call can
// release anything (the driver reclaims a process's device memory at exit).
void close_splr_contexts();
