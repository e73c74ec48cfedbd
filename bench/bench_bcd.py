"""Benchmark: nimbrel_cuda's sinkhorn_bcd against POT's log-domain Sinkhorn.

For every size n = m and regularization reg, both solvers get the same problem
(two random point clouds in the plane, uniform weights, squared-Euclidean cost
scaled to max 1) and are measured twice:

* time per iteration: runs with tolerance 0 (so every iteration is done) of 1
  and of k iterations; (t_k - t_1) / (k - 1) leaves out the fixed cost of a
  call (copies, set-up, the final plan). k - 1 is a multiple of 10 (11 to 201),
  chosen so that the k - 1 iterations take about --iter-seconds.
* time to tolerance: one run with tol = 1e-6 and an iteration cap that keeps
  the run within about --cap-seconds; a run that hits the cap is marked ">".

Same stopping error for both. sinkhorn_bcd updates alpha (rows), then beta
(columns), so the column sums are exact after an iteration, and it stops on
the Euclidean norm of (row sums - a). POT's sinkhorn_log updates its column
potential first and its row potential second, and every 10th iteration tests
the norm of (column sums - b). POT is therefore given the transposed problem
(b, a, M.T): it performs the same sequence of exact block updates as
sinkhorn_bcd and tests exactly the same row-marginal error (only every 10th
iteration, which is POT's own way of saving work). The error reached is
recomputed from each returned plan and printed.

    python bench/bench_bcd.py [--sizes 500 1000 2000] [--regs 0.1 0.01]

On some machines OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set in the
environment; they slow down current NumPy builds, so this script removes them
from its own environment before NumPy is loaded (bench_common). Nothing else is changed.
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import ot  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402

sinkhorn_bcd = _accel_array.numpy.sinkhorn_bcd


class Bcd:
    name = "sinkhorn_bcd"

    def __init__(self, M, a, b, reg):
        self.M, self.a, self.b, self.reg = M, a, b, reg

    def run(self, tol, max_iter):
        """Returns (iterations, row-marginal error of the plan)."""
        result = sinkhorn_bcd(self.M, self.a, self.b, self.reg, tol, max_iter)
        return result["niter"], np.linalg.norm(result["plan"].sum(axis=1) - self.a)


class Pot:
    name = "POT sinkhorn_log"

    def __init__(self, M, a, b, reg):
        # transposed problem: see the module docstring
        self.MT, self.a, self.b, self.reg = np.ascontiguousarray(M.T), a, b, reg

    def run(self, tol, max_iter):
        plan, log = ot.sinkhorn(self.b, self.a, self.MT, self.reg, method="sinkhorn_log", stopThr=tol,
                                numItermax=max_iter, log=True, warn=False)
        return log["niter"] + 1, np.linalg.norm(plan.sum(axis=0) - self.a)


def timed(solver, tol, max_iter):
    start = time.perf_counter()
    niter, error = solver.run(tol, max_iter)
    return time.perf_counter() - start, niter, error


def time_per_iteration(solver, iter_seconds):
    """(t_k - t_1) / (k - 1) with k - 1 a multiple of 10, so that POT's error
    test (every 10th iteration) is counted at its usual rate."""
    t1 = min(timed(solver, 0.0, 1)[0] for _ in range(2))
    t11, niter, _ = timed(solver, 0.0, 11)
    assert niter == 11, (solver.name, niter)
    estimate = max((t11 - t1) / 10, 1e-6)
    k = 1 + 10 * int(min(max(round(iter_seconds / (10 * estimate)), 1), 20))
    tk = t11 if k == 11 else timed(solver, 0.0, k)[0]
    return max(tk - t1, 0.0) / (k - 1), k


def time_to_tolerance(solver, tol, per_iteration, cap_seconds, max_iter):
    cap = int(min(max_iter, max(cap_seconds / max(per_iteration, 1e-9), 10)))
    seconds, niter, error = timed(solver, tol, cap)
    return seconds, niter, error, error >= tol


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 1000, 2000], help="n = m values")
    parser.add_argument("--regs", type=float, nargs="+", default=[0.1, 0.01], help="regularization values")
    parser.add_argument("--tol", type=float, default=1e-6, help="row-marginal error to reach (default 1e-6)")
    parser.add_argument("--iter-seconds", type=float, default=4.0,
                        help="target time of the iterations timed per solver and problem (default 4 s)")
    parser.add_argument("--cap-seconds", type=float, default=60.0,
                        help="iteration cap of a time-to-tolerance run, in seconds (default 60 s)")
    parser.add_argument("--max-iter", type=int, default=100000, help="absolute iteration cap (default 100000)")
    args = parser.parse_args()

    rows = []
    for n in args.sizes:
        M, a, b = point_clouds(n)
        for reg in args.regs:
            row = {"n": n, "reg": reg}
            for key, solver in (("bcd", Bcd(M, a, b, reg)), ("pot", Pot(M, a, b, reg))):
                per_iteration, k = time_per_iteration(solver, args.iter_seconds)
                seconds, niter, error, capped = time_to_tolerance(solver, args.tol, per_iteration,
                                                                  args.cap_seconds, args.max_iter)
                row[key] = (per_iteration, seconds, niter, error, capped)
                print(f"n = m = {n:5d}  reg = {reg:<6g} {solver.name:<17} {1e3 * per_iteration:9.3f} ms/iter "
                      f"(from {k} iterations)   to tol: {'>' if capped else ''}{seconds:.3f} s, "
                      f"{niter} iterations, row error {error:.2e}", flush=True)
            rows.append(row)

    print()
    print(f"Time per iteration and time to a row-marginal error of {args.tol:g} "
          f"(ratio = sinkhorn_bcd / POT sinkhorn_log; '>' = iteration cap reached first)")
    header = (f"{'n = m':>6} {'reg':>6} | {'BCD ms/it':>10} {'POT ms/it':>10} {'ratio':>6} | "
              f"{'BCD it':>7} {'BCD s':>9} {'POT it':>7} {'POT s':>9} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    for row in rows:
        b_it, b_s, b_n, _, b_cap = row["bcd"]
        p_it, p_s, p_n, _, p_cap = row["pot"]
        print(f"{row['n']:>6} {row['reg']:>6g} | {1e3 * b_it:>10.3f} {1e3 * p_it:>10.3f} "
              f"{b_it / p_it if p_it > 0 else float('nan'):>6.2f} | "
              f"{b_n:>7} {('>' if b_cap else '') + f'{b_s:.3f}':>9} {p_n:>7} "
              f"{('>' if p_cap else '') + f'{p_s:.3f}':>9} {b_s / p_s:>6.2f}")


if __name__ == "__main__":
    main()
