"""Plot marginal error against time for SPLR, BCD and POT on one problem.

The problem: two Gaussian point clouds in the plane of n points each (n = m),
uniform weights, squared-Euclidean cost scaled to a maximum of 1, entropic
regularization reg; the seed is fixed. It is solved by `nimbrel_cuda.sinkhorn`
with method="splr" and method="bcd", and by POT's log-domain Sinkhorn
(`ot.sinkhorn` with method="sinkhorn_log").

Method, the same for the three solvers so that their curves are comparable:

* For a geometric grid of iteration limits k (1, 2, 3, 4, 6, 9, 14, 21, ...:
  each about 1.5 times the last, rounded), the solver is run from scratch with an iteration
  limit of k and tolerance 0, so that it does exactly k iterations (warnings
  off).
* Each run is timed as a whole (copies, set-up, iterations and the returned
  plan) with time.perf_counter, once (best of 1; --repeat r takes the best of
  r). One untimed run of one iteration per solver comes first, so that no
  timed run pays for loading code or first-touch allocations.
* The marginal error of every returned plan P is computed here, in the same
  way for all: ||P 1 - a||_1 + ||P^T 1 - b||_1 (L1 norms, in units of mass;
  the total mass is 1).
* A solver's grid stops after the first run whose error is below 1e-10, whose
  time exceeds --cap-seconds, or whose k reaches --max-iter.

The time to reach an error of 1e-6 (1e-9) is the time of the first run on the
grid whose error is at or below it: a point of the grid, not interpolated.

The figure goes to docs/convergence.png (--out); the figures it plots are
printed as a table. The times are those of the build installed here: the cpu
flavor of the library (a CPU stand-in for the GPU, much slower than a GPU)
says so in the output.

    python examples/convergence.py [--n 400] [--reg 0.01] [--cap-seconds 15] [--repeat 1]
                                   [--out docs/convergence.png]
"""
import argparse
import os
import sys
import time

# bench_common removes NIMBREL_CPU_STRICT (and BLAS variables that slow NumPy
# down) from this process's environment: the cpu flavor runs on its fast path.
# It has to come before NumPy and nimbrel_cuda.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
from bench_common import point_clouds  # noqa: E402

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import ot  # noqa: E402

import nimbrel_cuda  # noqa: E402

STOP_ERROR = 1e-10
THRESHOLDS = (1e-6, 1e-9)
DEFAULT_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "convergence.png")


def iteration_grid(max_iter, ratio=1.5):
    """1, 2, 3, 4, 6, 9, 14, ...: each about ratio times the last, up to max_iter."""
    k = 1
    while k <= max_iter:
        yield k
        k = max(k + 1, int(round(k * ratio)))


def marginal_error(plan, a, b):
    """||P 1 - a||_1 + ||P^T 1 - b||_1."""
    return float(np.abs(plan.sum(axis=1) - a).sum() + np.abs(plan.sum(axis=0) - b).sum())


def solvers(reg):
    """name -> function(a, b, M, k) returning (plan, iterations done)."""

    def nimbrel(method):
        def run(a, b, M, k):
            plan, log = nimbrel_cuda.sinkhorn(a, b, M, reg, method, tol=0.0, max_iter=k, warn=False, log=True)
            return plan, log["niter"]

        return run

    def pot(a, b, M, k):
        # With stopThr = 0 POT does all numItermax iterations.
        return ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", numItermax=k, stopThr=0.0, warn=False), k

    return {"nimbrel_cuda SPLR": nimbrel("splr"), "nimbrel_cuda BCD": nimbrel("bcd"), "POT sinkhorn_log": pot}


def library_flavor():
    """'cpu' when the loaded module links CHOLMOD (the cpu flavor's stand-in
    for cuDSS), 'cuda' when it has loaded the CUDA runtime, else None."""
    try:
        with open("/proc/self/maps") as maps:
            loaded = maps.read()
    except OSError:
        return None
    if "libcholmod" in loaded:
        return "cpu"
    if "libcudart" in loaded:
        return "cuda"
    return None


def measure(run, a, b, M, max_iter, cap_seconds, repeat):
    """(k, iterations done, seconds, marginal error) along the grid."""
    run(a, b, M, 1)  # untimed warm-up
    points = []
    for k in iteration_grid(max_iter):
        seconds = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            plan, niter = run(a, b, M, k)
            seconds = min(seconds, time.perf_counter() - start)
        error = marginal_error(plan, a, b)
        points.append((k, niter, seconds, error))
        yield points[-1]
        if error < STOP_ERROR or seconds > cap_seconds:
            break


def time_to_reach(points, threshold):
    for k, _, seconds, error in points:
        if error <= threshold:
            return f"{seconds:.3f} s ({k} it.)"
    return "not reached"


def plot(results, args, flavor, out):
    fig, ax = plt.subplots(figsize=(7.5, 5.0), layout="constrained")
    styles = {"nimbrel_cuda SPLR": ("o", "C0"), "nimbrel_cuda BCD": ("s", "C1"), "POT sinkhorn_log": ("^", "C2")}
    floor = 1e-17  # an error of exactly 0 is drawn here
    for name, points in results.items():
        seconds = [p[2] for p in points]
        errors = [max(p[3], floor) for p in points]
        marker, color = styles[name]
        ax.plot(seconds, errors, marker=marker, color=color, markersize=5, linewidth=1.5, label=name)
    for threshold in THRESHOLDS:
        ax.axhline(threshold, color="0.6", linestyle=":", linewidth=1)
        ax.annotate(f"{threshold:g}", xy=(1.0, threshold), xycoords=("axes fraction", "data"),
                    xytext=(3, 0), textcoords="offset points", va="center", fontsize=8, color="0.4")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("wall-clock time of the whole call [s]")
    ax.set_ylabel(r"marginal error $\|P1-a\|_1 + \|P^T1-b\|_1$ [mass]")
    where = f"nimbrel_cuda {flavor} flavor" if flavor else "nimbrel_cuda"
    ax.set_title(f"Two Gaussian point clouds, n = m = {args.n}, squared-Euclidean cost (max 1), "
                 f"reg = {args.reg:g}\none run from scratch per iteration limit, tol = 0; {where}"
                 + (" (CPU stand-in for the GPU)" if flavor == "cpu" else ""), fontsize=10)
    ax.grid(True, which="major", alpha=0.35)
    ax.grid(True, which="minor", alpha=0.12)
    ax.legend(loc="lower left")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    fig.savefig(out, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=400, help="points per cloud (default 400)")
    parser.add_argument("--reg", type=float, default=0.01, help="entropic regularization (default 0.01)")
    parser.add_argument("--cap-seconds", type=float, default=15.0,
                        help="a solver's grid stops after a run longer than this (default 15)")
    parser.add_argument("--max-iter", type=int, default=10000, help="largest iteration limit of the grid (default 10000)")
    parser.add_argument("--repeat", type=int, default=1, help="timed runs per point, the best is kept (default 1)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--out", default=DEFAULT_OUT, help="the figure (default docs/convergence.png)")
    args = parser.parse_args()

    M, a, b = point_clouds(args.n, args.seed)
    flavor = library_flavor()
    print(f"Problem: two Gaussian point clouds of {args.n} points, squared-Euclidean cost scaled to max 1, "
          f"uniform weights, reg = {args.reg:g}, seed {args.seed}.")
    grid = ", ".join(str(k) for k, _ in zip(iteration_grid(args.max_iter), range(8)))
    print(f"Method: for iteration limits k = {grid}, ... (x1.5), each solver is run from scratch with "
          "max_iter = k and tol = 0;")
    print(f"the whole call is timed with time.perf_counter (best of {args.repeat}, after one untimed warm-up run);")
    print("marginal error = ||P 1 - a||_1 + ||P^T 1 - b||_1 of the returned plan, the same for all solvers.")
    print(f"A grid stops after an error below {STOP_ERROR:g}, a run longer than {args.cap_seconds:g} s "
          f"or k = {args.max_iter}.")
    if flavor == "cpu":
        print("nimbrel_cuda is the cpu flavor here: a CPU stand-in for the GPU, much slower than a GPU; "
              "its times say nothing of the cuda flavor's.")
    elif flavor == "cuda":
        print("nimbrel_cuda is the cuda flavor here.")
    else:
        print("The flavor of nimbrel_cuda (cpu or cuda) could not be determined.")
    print()
    print(f"{'solver':<18} {'iterations':>10} {'seconds':>9} {'marginal error':>15}")
    results = {}
    for name, run in solvers(args.reg).items():
        results[name] = []
        for k, niter, seconds, error in measure(run, a, b, M, args.max_iter, args.cap_seconds, args.repeat):
            results[name].append((k, niter, seconds, error))
            print(f"{name:<18} {niter:>10d} {seconds:>9.3f} {error:>15.3e}", flush=True)

    print()
    print("Time to reach a marginal error (first grid point at or below it):")
    print(f"{'solver':<18} " + " ".join(f"{f'error <= {t:g}':>20}" for t in THRESHOLDS))
    for name, points in results.items():
        print(f"{name:<18} " + " ".join(f"{time_to_reach(points, t):>20}" for t in THRESHOLDS))

    plot(results, args, flavor, args.out)
    print()
    shown = os.path.relpath(args.out)
    print(f"Figure: {os.path.abspath(args.out) if shown.startswith(os.pardir) else shown}")


if __name__ == "__main__":
    main()
