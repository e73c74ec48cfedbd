"""Benchmark: nimbrel_cuda's sinkhorn_splr against sinkhorn_bcd and POT's log-domain Sinkhorn.

Time to a row-marginal error (the Euclidean norm of plan row sums - a) of
--tol (default 1e-8), same problems for the three solvers, in one run:

* clouds, n = m from --sizes: two random point clouds in the plane, uniform
  weights, squared-Euclidean cost scaled to max 1;
* images (unless --no-images): two synthetic 28 x 28 grey-level images (a ring
  and a pair of blobs); the pixel centres are the points (n = m = 784), the
  intensities plus a small floor (every weight must be positive), normalized,
  are the weights; squared-Euclidean cost scaled to max 1.

Stopping rules. sinkhorn_bcd stops on the row-marginal error itself. POT is
given the transposed problem (b, a, M.T), so that it performs the same exact
block updates and tests the same row-marginal error (every 10th iteration,
POT's own rule). sinkhorn_splr stops on the Euclidean norm of the gradient of
the dual objective, whose first n entries are the row-marginal residual; it is
given the same tol. The row-marginal error reached is recomputed from every
returned plan and printed; a run that ends above --tol says "not reached".

Caps: each run gets an iteration cap that keeps it within about --cap-seconds,
from a short timed run of the same solver on the same problem (for SPLR also at
most --splr-max-iter iterations).

    python bench/bench_splr.py [--sizes 500 1000] [--regs 0.01 0.001] [--cap-seconds 60]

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
sinkhorn_splr = _accel_array.numpy.sinkhorn_splr


def images(side=28, floor=1e-3):
    y, x = np.mgrid[0:side, 0:side] / (side - 1.0)
    ring = np.exp(-((np.hypot(x - 0.5, y - 0.5) - 0.3) / 0.06) ** 2)
    blobs = np.exp(-((x - 0.3) ** 2 + (y - 0.35) ** 2) / 0.01) + 0.7 * np.exp(-((x - 0.7) ** 2 + (y - 0.7) ** 2) / 0.015)
    points = np.column_stack([x.ravel(), y.ravel()])
    M = ot.dist(points, points, metric="sqeuclidean")
    M /= M.max()
    weights = []
    for image in (ring, blobs):
        w = image.ravel() / image.max() + floor
        weights.append(w / w.sum())
    return M, weights[0], weights[1]


def row_error(plan, a):
    return float(np.linalg.norm(plan.sum(axis=1) - a))


class Splr:
    name = "SPLR"

    def __init__(self, M, a, b, reg):
        self.M, self.a, self.b, self.reg = M, a, b, reg

    def run(self, tol, max_iter):
        result = sinkhorn_splr(self.M, self.a, self.b, self.reg, tol=tol, max_iter=max_iter)
        return result["niter"], row_error(result["plan"], self.a)


class Bcd:
    name = "BCD"

    def __init__(self, M, a, b, reg):
        self.M, self.a, self.b, self.reg = M, a, b, reg

    def run(self, tol, max_iter):
        result = sinkhorn_bcd(self.M, self.a, self.b, self.reg, tol, max_iter)
        return result["niter"], row_error(result["plan"], self.a)


class Pot:
    name = "POT"

    def __init__(self, M, a, b, reg):
        # transposed problem: see the module docstring
        self.MT, self.a, self.b, self.reg = np.ascontiguousarray(M.T), a, b, reg

    def run(self, tol, max_iter):
        plan, log = ot.sinkhorn(self.b, self.a, self.MT, self.reg, method="sinkhorn_log", stopThr=tol,
                                numItermax=max_iter, log=True, warn=False)
        return log["niter"] + 1, float(np.linalg.norm(plan.sum(axis=0) - self.a))


def timed(solver, tol, max_iter):
    start = time.perf_counter()
    niter, error = solver.run(tol, max_iter)
    return time.perf_counter() - start, niter, error


def capped_run(solver, tol, cap_seconds, max_iter, probe_iter):
    """Time to tolerance, with an iteration cap from two short probe runs (tol
    0) of 1 and probe_iter iterations: the difference leaves out the fixed cost
    of a call."""
    t1 = min(timed(solver, 0.0, 1)[0] for _ in range(2))
    tk, niter, _ = timed(solver, 0.0, probe_iter)
    per_iteration = max(tk - t1, 0.0) / max(niter - 1, 1)
    cap = int(min(max_iter, max(cap_seconds / max(per_iteration, 1e-6), probe_iter)))
    seconds, niter, error = timed(solver, tol, cap)
    return {"seconds": seconds, "niter": niter, "error": error, "cap": cap, "reached": error < tol}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[500, 1000], help="n = m of the point clouds")
    parser.add_argument("--regs", type=float, nargs="+", default=[0.01, 0.001], help="regularization values")
    parser.add_argument("--no-images", action="store_true", help="leave out the 28 x 28 image problem")
    parser.add_argument("--tol", type=float, default=1e-8, help="row-marginal error to reach (default 1e-8)")
    parser.add_argument("--cap-seconds", type=float, default=60.0,
                        help="about how long one run may take before its iteration cap (default 60 s)")
    parser.add_argument("--max-iter", type=int, default=1000000, help="iteration cap of BCD and POT")
    parser.add_argument("--splr-max-iter", type=int, default=2000, help="iteration cap of SPLR (default 2000)")
    args = parser.parse_args()

    problems = [(f"clouds {n}", n, lambda n=n: point_clouds(n)) for n in args.sizes]
    if not args.no_images:
        problems.append(("images 28x28", 784, images))

    rows = []
    for label, n, make in problems:
        M, a, b = make()
        for reg in args.regs:
            row = {"problem": label, "n": n, "reg": reg}
            for key, solver, max_iter, probe in (("splr", Splr(M, a, b, reg), args.splr_max_iter, 6),
                                                 ("bcd", Bcd(M, a, b, reg), args.max_iter, 21),
                                                 ("pot", Pot(M, a, b, reg), args.max_iter, 21)):
                r = capped_run(solver, args.tol, args.cap_seconds, max_iter, probe)
                row[key] = r
                print(f"{label:<13} n = m = {n:5d}  reg = {reg:<6g} {solver.name:<5} {r['seconds']:9.3f} s "
                      f"{r['niter']:8d} iterations (cap {r['cap']}), row error {r['error']:.2e}"
                      f"{'' if r['reached'] else '  not reached'}", flush=True)
            rows.append(row)

    def cell(r):
        return f"{r['niter']:>7} {r['seconds']:>9.3f}" if r["reached"] else f"{'not reached':>17}"

    def ratio(slow, fast):
        if not (slow["reached"] and fast["reached"]):
            return f"{'-':>7}"
        return f"{slow['seconds'] / fast['seconds']:>7.1f}"

    print()
    print(f"Iterations and seconds to a row-marginal error of {args.tol:g}; "
          "ratios = time of BCD or POT / time of SPLR ('-' = a run did not reach the tolerance)")
    header = (f"{'problem':<13} {'n = m':>5} {'reg':>6} | {'SPLR it':>7} {'SPLR s':>9} | {'BCD it':>7} {'BCD s':>9} | "
              f"{'POT it':>7} {'POT s':>9} | {'BCD/SPLR':>8} {'POT/SPLR':>8} | {'row errors SPLR / BCD / POT':<28}")
    print(header)
    print("-" * len(header))
    for row in rows:
        s, b, p = row["splr"], row["bcd"], row["pot"]
        print(f"{row['problem']:<13} {row['n']:>5} {row['reg']:>6g} | {cell(s)} | {cell(b)} | {cell(p)} | "
              f"{ratio(b, s):>8} {ratio(p, s):>8} | {s['error']:.1e} / {b['error']:.1e} / {p['error']:.1e}")


if __name__ == "__main__":
    main()
