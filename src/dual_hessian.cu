#include "dual_hessian.cuh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "device_resources.cuh"
#include "error_check.cuh"
#include "launch_config.cuh"
#include "linsolve.cuh"
#include "plan_pass.cuh"
#include "sinkhorn_splr_kernel.cuh"
#include "utils.cuh"

__global__ void hessian_offdiagonal_kernel(const double* P, const double* u, const double* v, int n, int m, double* Pv,
                                           double* PTu) {
  __shared__ double column_slot[kPlanBlockX];
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.y == 0) column_slot[threadIdx.x] = 0.0;
  __syncthreads();

  const double v_j = j < m ? v[j] : 0.0;
  double column_sum = 0.0;
  // The lanes of a warp share their row and take part in every shuffle of its
  // sum; lanes past the last column contribute 0.
  for (int i = blockIdx.y * blockDim.y + threadIdx.y; i < n; i += blockDim.y * gridDim.y) {
    const double t = j < m ? P[i * m + j] : 0.0;
    column_sum = fma(t, u[i], column_sum);
    const double row_sum = warp_sum(t * v_j);
    if (threadIdx.x == 0) atomicAdd(&Pv[i], row_sum);
  }

  atomicAdd(&column_slot[threadIdx.x], column_sum);
  __syncthreads();
  if (threadIdx.y == 0 && j < m) atomicAdd(&PTu[j], column_slot[threadIdx.x]);
}

__global__ void hessian_diagonal_kernel(const double* d, const double* p, double* q, int N, double* partial_pq) {
  double pq = 0.0;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    const double value = fma(d[k], p[k], q[k]);
    q[k] = value;
    pq = fma(p[k], value, pq);
  }
  pq = block_sum(pq);
  if (threadIdx.x == 0) partial_pq[blockIdx.x] = pq;
}

__global__ void hessian_jacobi_kernel(const double* d, const double* r, double* z, int N) {
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) z[k] = r[k] / d[k];
}

__global__ void hessian_cg_step_kernel(double step, const double* p, const double* q, double* x, double* r, int N,
                                       double* partial_rr) {
  double rr = 0.0;
  for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < N; k += gridDim.x * blockDim.x) {
    x[k] = fma(step, p[k], x[k]);
    const double residual = fma(-step, q[k], r[k]);
    r[k] = residual;
    rr = fma(residual, residual, rr);
  }
  rr = block_sum(rr);
  if (threadIdx.x == 0) partial_rr[blockIdx.x] = rr;
}

__global__ void plan_candidates_kernel(const double* P, int n, int m, double* Tvalues, int* Tflatind) {
  const int N = n + m - 1;
  const int columns = m - 1;
  for (int e = blockIdx.x * blockDim.x + threadIdx.x; e < n * columns; e += gridDim.x * blockDim.x) {
    const int i = e / columns;
    const int j = e - i * columns;
    Tvalues[e] = P[i * m + j];
    Tflatind[e] = (n + j) * N + i;
  }
}

NIMBREL_DECLARE_TRAFFIC(hessian_offdiagonal_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, int n, int m,
                                                        auto, auto) {
  using namespace nimbrel::traffic;
  return contiguous(static_cast<double>(n) * m) + 3 * contiguous(n) + 3 * contiguous(m);
});
NIMBREL_DECLARE_TRAFFIC(hessian_diagonal_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, int N,
                                                     auto) {
  return 4 * nimbrel::traffic::contiguous(N) + nimbrel::traffic::per_block(shape);
});
NIMBREL_DECLARE_TRAFFIC(hessian_jacobi_kernel, [](const nimbrel::LaunchShape&, auto, auto, auto, int N) {
  return 3 * nimbrel::traffic::contiguous(N);
});
NIMBREL_DECLARE_TRAFFIC(hessian_cg_step_kernel, [](const nimbrel::LaunchShape& shape, auto, auto, auto, auto, auto,
                                                    int N, auto) {
  return 6 * nimbrel::traffic::contiguous(N) + nimbrel::traffic::per_block(shape);
});
NIMBREL_DECLARE_TRAFFIC(plan_candidates_kernel, [](const nimbrel::LaunchShape&, auto, int n, int m, auto, auto) {
  using namespace nimbrel::traffic;
  const double candidates = static_cast<double>(n) * (m - 1);
  return 2 * contiguous(candidates) + contiguous(candidates, sizeof(int));
});

namespace {

// The sparse preconditioner's diagonal shift, relative to the mean diagonal
// entry. Without it a block of the sparsified H whose couplings were all kept,
// and whose rows have no mass in the gauge's column (underflowed entries at a
// small reg), would be singular; at this size it does not change how well the
// factor preconditions.
constexpr double kShiftRelative = 1e-8;
// The automatic choice runs Jacobi for this many iterations, then extrapolates
// the rate at which its smallest residual so far fell (the residuals of
// conjugate gradients do not fall monotonically): when more than
// kJacobiEnough further iterations would be needed, it builds the sparse
// factor. Building it costs about 15 iterations (its selection and sort pass
// over P's couplings), and where Jacobi is slow the factor needs a half to a
// fifth of its iterations. On point clouds Jacobi takes about 13 iterations
// at reg 0.1 (and is kept), 35 at reg 0.01 and 100 to 150 at reg 0.001.
constexpr int kProbeIterations = 10;
constexpr int kJacobiEnough = 20;
// The largest n + m - 1 whose flat Hessian indices fit in 32 bits.
constexpr long long kMaxFactorizedDimension = 46340;

// Partials regions of the solve: p . Hp, |r|^2 and r . z.
constexpr int kRegionPq = 0;
constexpr int kRegionRr = 1;
constexpr int kRegionRz = 2;

using nimbrel::DeviceBuffer;

// The sparsified H: its diagonal (shifted) and its largest couplings, built
// from P and factorized once; then z = H'^-1 r as often as asked. r and z are
// the solve's vectors, fixed for the factor's life.
class SparseFactor {
 public:
  SparseFactor(const double* P, const double* d, int n, int m, double density, double* r, double* z,
               cudaStream_t stream);
  SparseFactor(const SparseFactor&) = delete;
  SparseFactor& operator=(const SparseFactor&) = delete;

  // z = H'^-1 r: r complete on `stream`, z ready for work queued on it next.
  void solve(cudaStream_t stream);

 private:
  DeviceBuffer<double> val_;
  DeviceBuffer<int> colind_;
  DeviceBuffer<int> rowptr_;
  SparseCholeskySolver solver_;
  nimbrel::Event solved_;
};

SparseFactor::SparseFactor(const double* P, const double* d, int n, int m, double density, double* r, double* z,
                           cudaStream_t stream) {
  const int N = n + m - 1;
  const long long candidates = static_cast<long long>(n) * (m - 1);
  const double wanted = std::floor(density * static_cast<double>(candidates));
  // At least one coupling, as the SPLR solver keeps (a NaN density too), and
  // none when there are none (m = 1).
  const int kept = static_cast<int>(std::min<double>(static_cast<double>(candidates), wanted >= 1.0 ? wanted : 1.0));
  const size_t nnz = static_cast<size_t>(kept) + N;

  std::vector<double> diagonal(N);
  CUDA_CHECK(cudaMemcpyAsync(diagonal.data(), d, N * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  double sum = 0.0;
  for (const double value : diagonal) sum += value;
  const double shift = kShiftRelative * sum / N;

  val_ = DeviceBuffer<double>(nnz);
  colind_ = DeviceBuffer<int>(nnz);
  rowptr_ = DeviceBuffer<int>(static_cast<size_t>(N) + 1);
  {
    // The candidates and their selection are needed only until the matrix is
    // assembled. Tflatind also holds the row counts: at least N entries.
    const DeviceBuffer<int> flat(nnz);
    const DeviceBuffer<double> selected(nnz);
    const DeviceBuffer<double> Tvalues(static_cast<size_t>(std::max(candidates, 1LL)));
    const DeviceBuffer<int> Tflatind(static_cast<size_t>(std::max(candidates, static_cast<long long>(N))));
    nimbrel::DeviceWorkspace workspace(sparsification_workspace_bytes(n, m, kept));
    if (candidates > 0) {
      const unsigned int blocks = std::min(blocks_covering(candidates), max_grid_stride_blocks());
      nimbrel::launch_kernel(plan_candidates_kernel, dim3(blocks), dim3(kBlockThreads), 0, stream, P, n, m,
                             Tvalues.get(), Tflatind.get());
    }
    // colind_ holds the unsorted flat indices until the conversion writes it.
    launch_H_sparsification(Tvalues.get(), Tflatind.get(), d, d + n, n, m, kept, shift, selected.get(),
                            colind_.get(), val_.get(), flat.get(), workspace, stream);
    launch_csr_conversion(flat.get(), colind_.get(), rowptr_.get(), Tflatind.get(), kept, n, m, workspace, stream);
    // The matrix is complete for the sparse solver's stream, and the
    // temporaries are free to go.
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  solver_.set_A(val_.get(), colind_.get(), rowptr_.get(), N, nnz);
  solver_.set_b(r, N, 1);
  solver_.set_x(z, N, 1);
  solver_.analyze();
  solver_.factorize();
}

void SparseFactor::solve(cudaStream_t stream) {
  // r was written on `stream`, which the solver's stream does not follow.
  CUDA_CHECK(cudaEventRecord(solved_, stream));
  CUDA_CHECK(cudaStreamWaitEvent(solver_.stream, solved_, 0));
  solver_.solve();
  CUDA_CHECK(cudaEventRecord(solved_, solver_.stream));
  CUDA_CHECK(cudaStreamWaitEvent(stream, solved_, 0));
}

// One solve H y = rhs: the plan's sums (the diagonal of H), the vectors of the
// conjugate-gradient iteration and its preconditioner, each of n + m doubles
// whose last entry stays 0 where the plan products read it. Work is issued on
// the per-thread stream; scalars come back through mapped partials.
class HessianSolve {
 public:
  HessianSolve(const double* P, int n, int m, const HessianSolveOptions& options);

  HessianSolveReport run(const double* rhs, double* y, const IterationHook& hook);

 private:
  double* vector(int k) const { return vectors_.get() + static_cast<size_t>(k) * (n_ + m_); }
  double reduced(int region, unsigned int blocks) const {
    return sum_partials(partials_.get() + region * kPartialsPerRegion, blocks);
  }

  // q = H p, returns p . q.
  double product(const double* p, double* q);
  // x += step p and r -= step q; returns |r|^2.
  double step(double step_length, const double* p, const double* q);
  // z = M^-1 r for the current preconditioner; returns r . z (rr: |r|^2).
  double precondition(double rr);
  // Whether the automatic choice leaves Jacobi now, from the smallest
  // relative residual of its iterations so far.
  bool switch_to_sparse(int iterations, double best_residual) const;

  const double* P_;
  const int n_;
  const int m_;
  const int N_;
  const HessianSolveOptions options_;
  const cudaStream_t stream_ = cudaStreamPerThread;
  const unsigned int blocks_;  // of the O(N) kernels
  HessianPreconditioner active_;
  DeviceBuffer<double> vectors_;
  nimbrel::MappedBuffer<double> partials_;
  double* d_partials_ = nullptr;
  double* d_;
  double* x_;
  double* r_;
  double* z_;
  double* p_;
  double* q_;
  std::unique_ptr<SparseFactor> factor_;
};

HessianSolve::HessianSolve(const double* P, int n, int m, const HessianSolveOptions& options)
    : P_(P),
      n_(n),
      m_(m),
      N_(n + m - 1),
      options_(options),
      blocks_(vector_blocks(n + m - 1)),
      active_(options.preconditioner == HessianPreconditioner::automatic ? HessianPreconditioner::jacobi
                                                                         : options.preconditioner),
      vectors_(6 * (static_cast<size_t>(n) + m)),
      partials_(3 * kPartialsPerRegion) {
  d_partials_ = device_pointer_of_mapped(partials_.get());
  d_ = vector(0);
  x_ = vector(1);
  r_ = vector(2);
  z_ = vector(3);
  p_ = vector(4);
  q_ = vector(5);
  const size_t length = static_cast<size_t>(n) + m;
  CUDA_CHECK(cudaMemsetAsync(vectors_.get(), 0, 6 * length * sizeof(double), stream_));

  // The diagonal: the row sums P 1 and the column sums P^T 1, one pass over P
  // with vectors of ones.
  const std::vector<double> ones(length, 1.0);
  CUDA_CHECK(cudaMemcpyAsync(z_, ones.data(), length * sizeof(double), cudaMemcpyHostToDevice, stream_));
  nimbrel::launch_kernel(hessian_offdiagonal_kernel, plan_grid(n, m), dim3(kPlanBlockX, kPlanBlockY), 0, stream_, P,
                         z_, z_ + n, n, m, d_, d_ + n);
  CUDA_CHECK(cudaMemsetAsync(z_, 0, length * sizeof(double), stream_));
  // `ones` is read by the copy queued above.
  CUDA_CHECK(cudaStreamSynchronize(stream_));
  if (active_ == HessianPreconditioner::sparse_cholesky) {
    factor_ = std::make_unique<SparseFactor>(P, d_, n, m, options.density, r_, z_, stream_);
  }
}

double HessianSolve::product(const double* p, double* q) {
  CUDA_CHECK(cudaMemsetAsync(q, 0, (static_cast<size_t>(n_) + m_) * sizeof(double), stream_));
  nimbrel::launch_kernel(hessian_offdiagonal_kernel, plan_grid(n_, m_), dim3(kPlanBlockX, kPlanBlockY), 0, stream_,
                         P_, p, p + n_, n_, m_, q, q + n_);
  nimbrel::launch_kernel(hessian_diagonal_kernel, dim3(blocks_), dim3(kBlockThreads), 0, stream_, d_, p, q, N_,
                         d_partials_ + kRegionPq * kPartialsPerRegion);
  CUDA_CHECK(cudaStreamSynchronize(stream_));
  return reduced(kRegionPq, blocks_);
}

double HessianSolve::step(double step_length, const double* p, const double* q) {
  nimbrel::launch_kernel(hessian_cg_step_kernel, dim3(blocks_), dim3(kBlockThreads), 0, stream_, step_length, p, q,
                         x_, r_, N_, d_partials_ + kRegionRr * kPartialsPerRegion);
  CUDA_CHECK(cudaStreamSynchronize(stream_));
  return reduced(kRegionRr, blocks_);
}

double HessianSolve::precondition(double rr) {
  switch (active_) {
    case HessianPreconditioner::none:
      CUDA_CHECK(cudaMemcpyAsync(z_, r_, N_ * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
      return rr;
    case HessianPreconditioner::jacobi:
      nimbrel::launch_kernel(hessian_jacobi_kernel, dim3(blocks_), dim3(kBlockThreads), 0, stream_, d_, r_, z_, N_);
      break;
    default:
      factor_->solve(stream_);
      break;
  }
  return compute_dot_prod_cuda(r_, z_, partials_.get() + kRegionRz * kPartialsPerRegion, N_, stream_);
}

// After the probe, Jacobi's rate so far decides: the iterations it would still
// need to reach tol, extrapolated geometrically.
bool HessianSolve::switch_to_sparse(int iterations, double best_residual) const {
  if (options_.preconditioner != HessianPreconditioner::automatic || active_ != HessianPreconditioner::jacobi ||
      iterations != kProbeIterations || N_ > kMaxFactorizedDimension) {
    return false;
  }
  const double rate = std::pow(best_residual, 1.0 / iterations);
  if (!(rate < 1.0)) return true;
  return std::log(options_.tol / best_residual) / std::log(rate) > kJacobiEnough;
}

HessianSolveReport HessianSolve::run(const double* rhs, double* y, const IterationHook& hook) {
  HessianSolveReport report;
  report.factorized = factor_ != nullptr;
  CUDA_CHECK(cudaMemcpyAsync(r_, rhs, N_ * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
  const double rhs_norm = std::sqrt(
      compute_dot_prod_cuda(r_, r_, partials_.get() + kRegionRr * kPartialsPerRegion, N_, stream_));
  if (!std::isfinite(rhs_norm)) report.residual = std::numeric_limits<double>::quiet_NaN();
  if (rhs_norm > 0.0 && std::isfinite(rhs_norm)) {
    double rr = rhs_norm * rhs_norm;
    double rz = precondition(rr);
    CUDA_CHECK(cudaMemcpyAsync(p_, z_, N_ * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
    report.residual = 1.0;
    double best_residual = 1.0;
    while (report.iterations < options_.max_iter && report.residual > options_.tol) {
      const double pq = product(p_, q_);
      // H is positive definite: anything else is a plan that is not (zero
      // sums, non-finite entries) or rounding that has taken over.
      if (!(pq > 0.0) || !std::isfinite(pq)) break;
      rr = step(rz / pq, p_, q_);
      ++report.iterations;
      report.residual = std::sqrt(rr) / rhs_norm;
      best_residual = std::min(best_residual, report.residual);
      if (hook && !hook(IterationReport{report.iterations, report.residual,
                                        std::numeric_limits<double>::quiet_NaN()})) {
        break;
      }
      if (report.residual <= options_.tol) break;
      if (switch_to_sparse(report.iterations, best_residual)) {
        // A new preconditioner restarts the iteration from x.
        active_ = HessianPreconditioner::sparse_cholesky;
        factor_ = std::make_unique<SparseFactor>(P_, d_, n_, m_, options_.density, r_, z_, stream_);
        report.factorized = true;
        rz = precondition(rr);
        CUDA_CHECK(cudaMemcpyAsync(p_, z_, N_ * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
        continue;
      }
      const double rz_next = precondition(rr);
      compute_axpy_cuda(p_, z_, rz_next / rz, p_, N_, stream_);  // p = z + (rz_next / rz) p
      rz = rz_next;
    }
  }
  CUDA_CHECK(cudaMemcpyAsync(y, x_, N_ * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
  CUDA_CHECK(cudaStreamSynchronize(stream_));
  return report;
}

}  // namespace

HessianSolveReport cuda_dual_hessian_solve(const double* P, const double* rhs, double* y, int n, int m,
                                           const HessianSolveOptions& options, const IterationHook& hook) {
  HessianSolve solve(P, n, m, options);
  return solve.run(rhs, y, hook);
}
