"""Benchmark: nimbrel_cuda (SPLR, BCD) against OTT-JAX's and POT's Sinkhorn, on the CPU.

Problems: two Gaussian point clouds in the plane (bench_common.point_clouds),
n = m from --sizes, uniform weights, squared-Euclidean cost scaled to max 1,
for every reg of --regs. All four solvers run in double precision in the same
run, one after the other:

* SPLR, BCD: nimbrel_cuda._accel_array.numpy.sinkhorn_splr / sinkhorn_bcd (on
  this machine the cpu flavor, on its host kernels unless NIMBREL_CPU_KERNELS
  says otherwise; the header line prints it);
* OTT: OTT-JAX's Sinkhorn (lse_mode=True, norm_error=1, default
  inner_iterations=10), jitted on the CPU with jax_enable_x64. Every
  configuration is compiled ahead of the timed call (jit(...).lower(...).compile()),
  so compile time is excluded; the jitted function returns the plan and the
  timer stops after block_until_ready;
* POT: ot.sinkhorn(..., method="sinkhorn_log").

Every solver first gets one untimed 1-iteration call on the problem (library
start-up, for OTT its compilation).

Error. The same for all solvers, recomputed with NumPy from the returned plan P:
max(||P 1 - a||_1, ||P^T 1 - b||_1).

(1) Time per iteration: runs with tol 0 of 1 and 1 + --probe-iter iterations
(default 1 and 11; OTT, whose loop runs in blocks of 10, 10 and 20), each the
fastest of --repeats (default 3); time per iteration = difference of their times / difference of
the iteration counts performed, so the fixed cost of a call drops out. SPLR may
stop before the cap even at tol 0 (once its step no longer changes the
iterate); the counts used are then the ones it performed.

(2) Time to an error of --target (default 1e-6). Each solver stops on its own
rule with tolerance tol = --target: SPLR on the Euclidean norm of its dual
gradient, BCD on the Euclidean norm of the row-marginal residual, POT on the
Euclidean norm of the column-marginal residual (tested every 10th iteration),
OTT on the L1 norm of a marginal residual (tested every 10th iteration). When
the measured error ends above the target before the iteration cap, the run is
repeated with a smaller tol (tol * min(0.5, 0.8 * target / error), at least
tol / 100), at most --retries more times; the time and iterations printed are
those of the last tol alone (a last run that ends at its cap within the target
counts its whole time). Short runs vary most from one run to the next: while
a run with the last tol takes under --repeat-below seconds (default 2), it is
repeated, up to --repeats runs in all, and the fastest run that reached the
target is printed. A run whose measured error still ends above the target says
"not reached". Ratios are ours / peer (below 1: ours is
faster).

Caps: every run gets an iteration cap of about --cap-seconds worth of
iterations at the time per iteration of (1) (OTT's rounded up to a multiple of
10), and at most --max-iter (--splr-max-iter for SPLR).

    python bench/bench_cpu_peers.py [--sizes 200 1000 2000] [--regs 0.1 0.01 0.001]
                                    [--target 1e-6] [--cap-seconds 60]

On some machines OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set in the
environment; they slow down current NumPy builds, so this script removes them
(and NIMBREL_CPU_STRICT) from its own environment before NumPy is loaded
(bench_common). Nothing else is changed.
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import ot  # noqa: E402

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")

import jax.numpy as jnp  # noqa: E402
import ott  # noqa: E402
from ott.geometry import geometry  # noqa: E402
from ott.problems.linear import linear_problem  # noqa: E402
from ott.solvers.linear import sinkhorn as ott_sinkhorn  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402

sinkhorn_bcd = _accel_array.numpy.sinkhorn_bcd
sinkhorn_splr = _accel_array.numpy.sinkhorn_splr


def marginal_error(plan, a, b):
    plan = np.asarray(plan)
    return max(float(np.abs(plan.sum(axis=1) - a).sum()), float(np.abs(plan.sum(axis=0) - b).sum()))


class Ours:
    def __init__(self, name, function, M, a, b, reg):
        self.name, self.function = name, function
        self.M, self.a, self.b, self.reg = M, a, b, reg
        self.step = 1

    def run(self, tol, max_iter):
        """(seconds, iterations, error) of one call."""
        start = time.perf_counter()
        result = self.function(self.M, self.a, self.b, self.reg, tol, max_iter, 0)
        seconds = time.perf_counter() - start
        return seconds, int(result["niter"]), marginal_error(result["plan"], self.a, self.b)


class Pot:
    name = "POT"

    def __init__(self, M, a, b, reg):
        self.M, self.a, self.b, self.reg = M, a, b, reg
        self.step = 1

    def run(self, tol, max_iter):
        start = time.perf_counter()
        plan, log = ot.sinkhorn(self.a, self.b, self.M, self.reg, method="sinkhorn_log", stopThr=tol,
                                numItermax=max_iter, log=True, warn=False)
        seconds = time.perf_counter() - start
        # log["niter"] is the index of the last iteration performed
        return seconds, int(log["niter"]) + 1, marginal_error(plan, self.a, self.b)


class Ott:
    name = "OTT"

    def __init__(self, M, a, b, reg):
        self.a, self.b = a, b
        geom = geometry.Geometry(cost_matrix=jnp.asarray(M), epsilon=reg)
        self.problem = linear_problem.LinearProblem(geom, jnp.asarray(a), jnp.asarray(b))
        self.compiled = {}
        self.step = 10  # inner_iterations: it tests its error (and can stop) every 10 iterations

    def executable(self, tol, max_iter):
        key = (tol, max_iter)
        if key not in self.compiled:
            solver = ott_sinkhorn.Sinkhorn(lse_mode=True, threshold=tol, max_iterations=max_iter, norm_error=1)

            def solve(problem):
                out = solver(problem)
                return out.matrix, out.n_iters

            self.compiled[key] = jax.jit(solve).lower(self.problem).compile()
        return self.compiled[key]

    def run(self, tol, max_iter):
        max_iter = self.step * math.ceil(max_iter / self.step)
        executable = self.executable(tol, max_iter)  # compiled outside the timed region
        start = time.perf_counter()
        plan, niter = executable(self.problem)
        plan.block_until_ready()
        seconds = time.perf_counter() - start
        return seconds, int(niter), marginal_error(plan, self.a, self.b)


def per_iteration(solver, probe_iter, repeats):
    """Seconds per iteration from runs with tol 0 of step and step + probe_iter
    iterations, each the fastest of `repeats`."""
    runs = []
    for k in (solver.step, solver.step + probe_iter):
        times, niter = [], 0
        for _ in range(repeats):
            seconds, niter, _ = solver.run(0.0, k)
            times.append(seconds)
        runs.append((min(times), niter))
    (t1, n1), (t2, n2) = runs
    if n2 > n1 and t2 > t1:
        return (t2 - t1) / (n2 - n1), n1, n2
    return t2 / max(n2, 1), 0, n2


def to_target(solver, target, seconds_per_iteration, cap_seconds, max_iter, retries, repeats, repeat_below):
    cap = int(min(max_iter, max(cap_seconds / max(seconds_per_iteration, 1e-9), 1)))
    cap = solver.step * math.ceil(cap / solver.step)
    tol = target
    for attempt in range(retries + 1):
        seconds, niter, error = solver.run(tol, cap)
        if error <= target or niter >= cap or attempt == retries:
            break
        tol *= max(min(0.5, 0.8 * target / error), 0.01)
    runs = [(seconds, niter, error)]
    while len(runs) < repeats and runs[-1][0] < repeat_below:
        runs.append(solver.run(tol, cap))
    reached = [run for run in runs if run[2] <= target]
    seconds, niter, error = min(reached) if reached else runs[0]
    return {"seconds": seconds, "niter": niter, "error": error, "cap": cap, "tol": tol, "reached": error <= target}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[200, 1000, 2000], help="n = m of the point clouds")
    parser.add_argument("--regs", type=float, nargs="+", default=[0.1, 0.01, 0.001], help="regularization values")
    parser.add_argument("--target", type=float, default=1e-6,
                        help="marginal error max(|P1 - a|_1, |P^T1 - b|_1) to reach (default 1e-6)")
    parser.add_argument("--probe-iter", type=int, default=10,
                        help="extra iterations of the longer timed run of (1) (default 10)")
    parser.add_argument("--cap-seconds", type=float, default=60.0,
                        help="about how long one run may take before its iteration cap (default 60 s)")
    parser.add_argument("--retries", type=int, default=4,
                        help="reruns with a smaller tol when the target is missed (default 4)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs of each timing of (1), and at most of a short run of (2) (default 3)")
    parser.add_argument("--repeat-below", type=float, default=2.0,
                        help="runs of (2) shorter than this many seconds are repeated (default 2 s)")
    parser.add_argument("--max-iter", type=int, default=1000000, help="iteration cap of BCD, OTT and POT")
    parser.add_argument("--splr-max-iter", type=int, default=2000, help="iteration cap of SPLR (default 2000)")
    args = parser.parse_args()
    kernels = os.environ.get("NIMBREL_CPU_KERNELS", "(unset: host kernels)")
    print(f"jax {jax.__version__}, ott-jax {ott.__version__}, POT {ot.__version__}, NumPy {np.__version__}; "
          f"jax devices: {jax.devices()}; NIMBREL_CPU_KERNELS={kernels}", flush=True)

    names = ("SPLR", "BCD", "OTT", "POT")
    rows = []
    for n in args.sizes:
        M, a, b = point_clouds(n)
        for reg in args.regs:
            row = {"n": n, "reg": reg}
            solvers = (Ours("SPLR", sinkhorn_splr, M, a, b, reg), Ours("BCD", sinkhorn_bcd, M, a, b, reg),
                       Ott(M, a, b, reg), Pot(M, a, b, reg))
            for solver in solvers:
                solver.run(0.0, 1)  # untimed: start-up, compilation
                spi, n1, n2 = per_iteration(solver, args.probe_iter, args.repeats)
                max_iter = args.splr_max_iter if solver.name == "SPLR" else args.max_iter
                r = to_target(solver, args.target, spi, args.cap_seconds, max_iter, args.retries, args.repeats,
                              args.repeat_below)
                r["per_iteration"] = spi
                row[solver.name] = r
                print(f"n = m = {n:5d}  reg = {reg:<6g} {solver.name:<4} {1e3 * spi:10.3f} ms/iteration ({n1}..{n2}); "
                      f"{r['seconds']:9.3f} s {r['niter']:8d} iterations (cap {r['cap']}, tol {r['tol']:.1e}), "
                      f"error {r['error']:.2e}{'' if r['reached'] else '  not reached'}", flush=True)
            rows.append(row)

    def ratio(x, y):
        return f"{x / y:>7.2f}" if y > 0 else f"{'-':>7}"

    print()
    print(f"(1) Milliseconds per iteration (runs of 1 and {1 + args.probe_iter} iterations, OTT 10 and "
          f"{10 + 10 * math.ceil(args.probe_iter / 10)}, tol 0; ratios = ours / peer)")
    header = (f"{'n = m':>5} {'reg':>6} | " + " ".join(f"{name:>9}" for name in names) +
              f" | {'SPLR/OTT':>8} {'SPLR/POT':>8} {'BCD/OTT':>8} {'BCD/POT':>8}")
    print(header)
    print("-" * len(header))
    for row in rows:
        t = {name: row[name]["per_iteration"] for name in names}
        print(f"{row['n']:>5} {row['reg']:>6g} | " + " ".join(f"{1e3 * t[name]:>9.3f}" for name in names) +
              f" | {ratio(t['SPLR'], t['OTT']):>8} {ratio(t['SPLR'], t['POT']):>8} "
              f"{ratio(t['BCD'], t['OTT']):>8} {ratio(t['BCD'], t['POT']):>8}")

    def cell(r):
        return f"{r['niter']:>7} {r['seconds']:>8.3f}" if r["reached"] else f"{'not reached':>16}"

    def ratio_reached(x, y):
        return ratio(x["seconds"], y["seconds"]) if x["reached"] and y["reached"] else f"{'-':>7}"

    print()
    print(f"(2) Iterations and seconds to max(|P1 - a|_1, |P^T1 - b|_1) <= {args.target:g} "
          "(ratios = ours / peer; '-' = a run did not reach the target)")
    header = (f"{'n = m':>5} {'reg':>6} | " + " | ".join(f"{name + ' it':>7} {name + ' s':>8}" for name in names) +
              f" | {'SPLR/OTT':>8} {'SPLR/POT':>8} {'BCD/OTT':>8} {'BCD/POT':>8} | errors SPLR / BCD / OTT / POT")
    print(header)
    print("-" * len(header))
    for row in rows:
        s, d, o, p = (row[name] for name in names)
        print(f"{row['n']:>5} {row['reg']:>6g} | " + " | ".join(cell(row[name]) for name in names) +
              f" | {ratio_reached(s, o):>8} {ratio_reached(s, p):>8} {ratio_reached(d, o):>8} "
              f"{ratio_reached(d, p):>8} | " + " / ".join(f"{row[name]['error']:.1e}" for name in names))


if __name__ == "__main__":
    main()
