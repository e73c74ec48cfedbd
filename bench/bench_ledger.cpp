// The cost ledger of BCD and SPLR solves, for bench_ledger.py: what each solve
// and each of its iterations issued to the device, read from the CPU device's
// ledger (cpu_device/ledger.h) before the call, at every iteration's hook and
// after the call.
//
//   bench_ledger N [N ...]
//
// For each n = m = N: two Gaussian point clouds in the plane, squared-Euclidean
// cost scaled to max 1, uniform weights, reg 0.01, inputs and outputs on the
// host as the NumPy front end passes them.
// - BCD, 20 iterations at a tol that turns the marginal test on after the
//   tenth (the 10th iterate difference of a first 10-iteration run, over 10);
// - SPLR, 11 iterations at tol 0 on a sparsity pattern cycle of 5 with the
//   default density and a 3-sweep background candidate: iterations 0, 5 and 10
//   analyze a new pattern (and run the candidate), 4 and 9 rebuild it; then
//   the same solve again, which finds the first one's context.
// Prints one JSON object per line: {"solver", "n", "interval" ("solve" or
// "iteration"), "index", "kind", the counts of cpu_device::ledger::Counts and
// "calls": {name: [calls, bytes]}}.
#include <cpu_device/ledger.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sinkhorn_bcd_kernel.cuh"
#include "sinkhorn_splr.cuh"

namespace {

using cpu_device::ledger::Reading;

constexpr double kReg = 0.01;
constexpr int kSplrCycle = 5;
constexpr int kSplrIterations = 11;
constexpr int kBcdProbe = 10;

struct Problem {
  int n;
  std::vector<double> M, a, b;
};

Problem point_clouds(int n) {
  std::mt19937 rng(0);
  std::normal_distribution<double> normal;
  std::vector<double> x(2 * static_cast<size_t>(n)), y(2 * static_cast<size_t>(n));
  for (double& v : x) v = normal(rng);
  for (size_t k = 0; k < y.size(); ++k) y[k] = 0.7 * normal(rng) + (k % 2 == 0 ? 1.5 : 0.5);
  Problem p{n, std::vector<double>(static_cast<size_t>(n) * n), std::vector<double>(n, 1.0 / n),
            std::vector<double>(n, 1.0 / n)};
  double top = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
      top = std::max(top, p.M[static_cast<size_t>(i) * n + j] = dx * dx + dy * dy);
    }
  }
  for (double& v : p.M) v /= top;
  return p;
}

void print(const char* solver, int n, const char* interval, int index, const std::string& kind, const Reading& r) {
  const auto& c = r.counts;
  std::printf(
      "{\"solver\": \"%s\", \"n\": %d, \"interval\": \"%s\", \"index\": %d, \"kind\": \"%s\", "
      "\"device_allocations\": %lld, \"device_frees\": %lld, \"pinned_allocations\": %lld, \"pinned_frees\": %lld, "
      "\"device_waits\": %lld, \"stream_waits\": %lld, \"event_waits\": %lld, "
      "\"copies_to_device\": %lld, \"bytes_to_device\": %.17g, \"copies_to_host\": %lld, \"bytes_to_host\": %.17g, "
      "\"copies_on_device\": %lld, \"bytes_on_device\": %.17g, \"fills\": %lld, \"fill_bytes\": %.17g, "
      "\"launches\": %lld, \"kernel_bytes\": %.17g, \"undeclared_launches\": %lld, \"library_calls\": %lld, "
      "\"library_bytes\": %.17g, \"streams_created\": %lld, \"events_created\": %lld, "
      "\"library_handles_created\": %lld, \"device_bytes\": %.17g, "
      "\"calls\": {",
      solver, n, interval, index, kind.c_str(), c.device_allocations, c.device_frees, c.pinned_allocations,
      c.pinned_frees, c.device_waits, c.stream_waits, c.event_waits, c.copies_to_device, c.bytes_to_device,
      c.copies_to_host, c.bytes_to_host, c.copies_on_device, c.bytes_on_device, c.fills, c.fill_bytes, c.launches,
      c.kernel_bytes, c.undeclared_launches, c.library_calls, c.library_bytes, c.streams_created, c.events_created,
      c.library_handles_created, c.device_bytes());
  bool first = true;
  for (const auto& [name, calls] : r.calls) {
    std::printf("%s\"%s\": [%lld, %.17g]", first ? "" : ", ", name.c_str(), calls.calls, calls.bytes);
    first = false;
  }
  std::printf("}}\n");
  std::fflush(stdout);
}

// The readings at the hooks of one solve: [0] before the call, [k] after
// iteration k, and the last after the call.
struct Readings {
  std::vector<Reading> at;
  std::vector<double> errors;  // what the hook reported, iteration by iteration
  IterationHook hook() {
    return [this](const IterationReport& report) {
      at.push_back(cpu_device::ledger::read());
      errors.push_back(report.error);
      return true;
    };
  }
};

std::vector<double> bcd(const Problem& p, int max_iter, double tol, Readings& readings) {
  std::vector<double> plan(p.M.size()), dual(2 * static_cast<size_t>(p.n));
  int niter = 0;
  readings.at.push_back(cpu_device::ledger::read());
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), kReg, max_iter, tol, p.n, p.n, &niter, nullptr,
                    dual.data(), false, false, readings.hook());
  readings.at.push_back(cpu_device::ledger::read());
  return readings.errors;
}

void run_bcd(const Problem& p) {
  Readings probe;
  const double tol = bcd(p, kBcdProbe, 0.0, probe)[kBcdProbe - 1] / 10 * (1 + 1e-12);
  Readings readings;
  bcd(p, 2 * kBcdProbe, tol, readings);
  print("BCD", p.n, "solve", 0, "", readings.at.back() - readings.at.front());
  // The driver's rule: the marginal test applies from the iteration after the
  // first iterate difference below 10 tol.
  bool marginal = false;
  for (size_t k = 1; k + 1 < readings.at.size(); ++k) {
    print("BCD", p.n, "iteration", static_cast<int>(k), marginal ? "marginal test" : "difference test",
          readings.at[k] - readings.at[k - 1]);
    marginal = marginal || readings.errors[k - 1] < 10 * tol;
  }
}

Readings splr(const Problem& p) {
  Readings readings;
  std::vector<double> plan(p.M.size()), dual(2 * static_cast<size_t>(p.n));
  int niter = 0;
  const double density_max = std::min(1.0, 10.0 / p.n);  // the front ends' default
  readings.at.push_back(cpu_device::ledger::read());
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), plan.data(), kReg, kSplrIterations, 0.0, p.n, p.n, &niter,
                     density_max, 0.001, kSplrCycle, 3, 0, nullptr, dual.data(), false, false, readings.hook());
  readings.at.push_back(cpu_device::ledger::read());
  return readings;
}

void run_splr(const Problem& p) {
  const Readings readings = splr(p);
  print("SPLR", p.n, "solve", 0, "first call", readings.at.back() - readings.at.front());
  // The next call of the same size, as the next rung of an epsilon-scaling
  // ladder or a loop of solves makes it: the first call's context serves it.
  const Readings again = splr(p);
  print("SPLR", p.n, "solve", 0, "same size again", again.at.back() - again.at.front());
  for (size_t k = 1; k + 1 < readings.at.size(); ++k) {
    const int r = static_cast<int>(k - 1) % kSplrCycle;
    const char* kind = r == 0 ? "new pattern" : r == kSplrCycle - 1 ? "pattern rebuild" : "same pattern";
    print("SPLR", p.n, "iteration", static_cast<int>(k), kind, readings.at[k] - readings.at[k - 1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ledger N [N ...]\n");
    return 2;
  }
  for (int arg = 1; arg < argc; ++arg) {
    const Problem p = point_clouds(std::atoi(argv[arg]));
    run_bcd(p);
    run_splr(p);
  }
  return 0;
}
