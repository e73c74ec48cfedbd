// Timing of the SPLR kernels on one problem, for bench_splr_kernels.py: the
// objective and gradient evaluation as the solver runs it every iteration
// (launch_T_objfn_grad without candidates, with the gradient norm), and the
// full sparsification (an evaluation with candidates, then a full build of the
// CSR Hessian) at a given density.
//
//   bench_splr_kernels N SECONDS DENSITY
//
// The problem is n = m = N with the closed-form data of make_problem in
// bench_splr_kernels.py (exact in double precision on both sides). Prints one
// line per measurement: "<name> <count> <seconds per call>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "sinkhorn_splr_kernel.cuh"

namespace {

template <typename T>
T* device_copy(const std::vector<T>& host) {
  T* ptr = nullptr;
  if (cudaMalloc(&ptr, host.size() * sizeof(T)) != cudaSuccess ||
      cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
    std::fprintf(stderr, "bench_splr_kernels: device allocation failed\n");
    std::exit(1);
  }
  return ptr;
}

// Calls `work` once to warm up, then repeatedly for about `seconds`; returns
// the calls made and the mean time per call.
std::pair<int, double> time_calls(const std::function<void()>& work, double seconds) {
  using clock = std::chrono::steady_clock;
  work();
  int calls = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  do {
    work();
    ++calls;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return {calls, elapsed / calls};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_splr_kernels N SECONDS DENSITY\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int m = n;
  const double seconds = std::atof(argv[2]);
  const double density = std::atof(argv[3]);
  const double reg = 0.1;
  const double shift = 1e-6;
  const int N = n + m - 1;
  const int candidates = n * (m - 1);
  const int K = std::max(1, static_cast<int>(density * candidates));

  std::vector<double> x(n + m), M(static_cast<size_t>(n) * m), ab(n + m);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) M[static_cast<size_t>(i) * m + j] = ((i * 37 + j * 101) % 1009) / 1009.0;
  }
  for (int i = 0; i < n; ++i) x[i] = ((i * 13) % 97) / 970.0 - 0.05;
  for (int j = 0; j < m; ++j) x[n + j] = ((j * 29) % 89) / 890.0 - 0.05;
  for (int i = 0; i < n; ++i) ab[i] = 1.0 / n;
  for (int j = 0; j < m; ++j) ab[n + j] = 1.0 / m;

  double* d_x = device_copy(x);
  double* d_M = device_copy(M);
  double* d_ab = device_copy(ab);
  double* d_grad = device_copy(std::vector<double>(N));
  double* d_T_work = device_copy(std::vector<double>(static_cast<size_t>(n + m) + candidates));
  int* d_Tflatind = device_copy(std::vector<int>(std::max(candidates, N)));
  double* d_val = device_copy(std::vector<double>(K + N));
  double* d_selected = device_copy(std::vector<double>(K + N));
  int* d_flat = device_copy(std::vector<int>(K + N));
  int* d_colind = device_copy(std::vector<int>(K + N));
  int* d_rowptr = device_copy(std::vector<int>(N + 1));
  double* partials = nullptr;
  cudaHostAlloc(&partials, 1024 * sizeof(double), cudaHostAllocMapped);
  const cudaStream_t stream = cudaStreamPerThread;
  nimbrel::DeviceWorkspace workspace(sparsification_workspace_bytes(n, m, K));
  double objfn = 0.0, gnorm = 0.0;

  const auto evaluation = time_calls(
      [&] {
        launch_T_objfn_grad(d_x, d_M, d_ab, reg, n, m, false, true, d_grad, objfn, gnorm, d_T_work, d_Tflatind,
                            partials, stream);
      },
      seconds);
  std::printf("evaluation %d %.9f\n", evaluation.first, evaluation.second);
  std::printf("objective %.17g gnorm %.17g\n", objfn, gnorm);

  const auto sparsification = time_calls(
      [&] {
        launch_T_objfn_grad(d_x, d_M, d_ab, reg, n, m, true, true, d_grad, objfn, gnorm, d_T_work, d_Tflatind,
                            partials, stream);
        launch_sphess(d_x, d_M, d_T_work, d_Tflatind, reg, shift, n, m, K, d_val, d_flat, d_colind, d_rowptr,
                      d_selected, workspace, false, stream);
        cudaStreamSynchronize(stream);
      },
      seconds);
  std::printf("sparsification %d %.9f\n", sparsification.first, sparsification.second);

  const auto refresh = time_calls(
      [&] {
        launch_sphess(d_x, d_M, d_T_work, d_Tflatind, reg, shift, n, m, K, d_val, d_flat, d_colind, d_rowptr,
                      d_selected, workspace, true, stream);
        cudaStreamSynchronize(stream);
      },
      seconds / 4);
  std::printf("refresh %d %.9f\n", refresh.first, refresh.second);

  for (void* ptr : {static_cast<void*>(d_x), static_cast<void*>(d_M), static_cast<void*>(d_ab),
                    static_cast<void*>(d_grad), static_cast<void*>(d_T_work), static_cast<void*>(d_Tflatind),
                    static_cast<void*>(d_val), static_cast<void*>(d_selected), static_cast<void*>(d_flat), static_cast<void*>(d_colind),
                    static_cast<void*>(d_rowptr)}) {
    cudaFree(ptr);
  }
  cudaFreeHost(partials);
  return 0;
}
