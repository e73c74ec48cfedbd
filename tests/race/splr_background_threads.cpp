// Runs the SPLR solver's background Sinkhorn thread in fixed-count mode
// (candidate_sinkhorn_iter = 3) and in signal mode (-1) on a small problem, for
// a build with a race detector (-fsanitize=thread). Exits non-zero when a run
// does not finish with finite results; the detector reports races itself.
//
// With the argument "inject-race" it checks the detector instead: a second
// host thread rewrites the cost matrix (same values) without synchronization
// while the solver's kernels read it in place (input on the device, which is
// host memory in the cpu flavor); the detector must report that race.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sinkhorn_splr.cuh"

int main(int argc, char** argv) {
  const bool inject_race = argc > 1 && std::strcmp(argv[1], "inject-race") == 0;
  const int n = 40, m = 40;
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> x(2 * n), y(2 * m), M(static_cast<size_t>(n) * m);
  for (double& v : x) v = normal(rng);
  for (double& v : y) v = 0.7 * normal(rng) + 1.0;
  double max_cost = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
      M[static_cast<size_t>(i) * m + j] = dx * dx + dy * dy;
      max_cost = std::max(max_cost, dx * dx + dy * dy);
    }
  for (double& v : M) v /= max_cost;
  std::vector<double> a(n, 1.0 / n), b(m, 1.0 / m);

  if (inject_race) {
    std::vector<double> P(static_cast<size_t>(n) * m), dual(n + m);
    int niter = -1;
    std::thread writer([&M] {
      for (double& v : M) *static_cast<volatile double*>(&v) = v;
    });
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.data(), 0.05, 2, 1e-10, n, m, &niter, 0.25, 0.001, 5, 3, 0,
                       nullptr, dual.data(), true, false);
    writer.join();
    std::printf("inject-race: %d iterations\n", niter);
    return 0;
  }

  int failures = 0;
  for (const int candidate : {3, -1}) {
    std::vector<double> P(static_cast<size_t>(n) * m), dual(n + m);
    int niter = -1;
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.data(), 0.05, 20, 1e-10, n, m, &niter, 0.25, 0.001, 5,
                       candidate, 0, nullptr, dual.data(), false, false);
    double row_error = 0;
    bool finite = true;
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int j = 0; j < m; ++j) s += P[static_cast<size_t>(i) * m + j];
      finite = finite && std::isfinite(s);
      row_error += (s - a[i]) * (s - a[i]);
    }
    std::printf("candidate_sinkhorn_iter = %d: %d iterations, row-marginal error %.3e\n", candidate, niter,
                std::sqrt(row_error));
    if (!finite || niter < 1) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
