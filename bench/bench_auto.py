"""Benchmark: which solver, with or without epsilon scaling, is fastest for a
given size and reg relative to the cost range. The table the rule of
nimbrel_cuda's method="auto" (python/nimbrel_cuda/_auto.py) is read from.

Every problem is solved by nimbrel_cuda.sinkhorn four ways, BCD and SPLR,
each without and with epsilon scaling, to the default tolerance (tol 1e-9,
max_iter 100000 per rung), and timed from the call to its return (after an
untimed warm-up solve of the same size). A run still going after
--cap-seconds is stopped (SIGALRM, which the solvers answer within an
iteration) and printed as "> cap"; a run that returns without converging is
printed with "!". With reg above 1e-4 of the range the ladder of epsilon
scaling is reg alone, so "+eps" is the same solve and printed "same".
Problems:

* clouds: two random point clouds in the plane, n = m from --sizes, uniform
  weights, squared-Euclidean cost scaled to max 1 (so reg is reg / range);
* gaussians (--families): two 1-D Gaussian histograms on n bins, cost
  (i - j)^2 scaled to max 1 (POT's test problem: most of the mass is far from
  the cost's extremes).

    python bench/bench_auto.py [--sizes 64 256 1024] [--regs 1e-1 1e-2 5e-3 2e-3 1e-3 1e-4 1e-5]
                               [--families clouds gaussians] [--cap-seconds 10]

The last column is what method="auto" chooses for the problem, so that the
table shows the rule against the measurements.
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import ot  # noqa: E402

import nimbrel_cuda  # noqa: E402
from nimbrel_cuda._auto import scaling_helps  # noqa: E402

VARIANTS = [("bcd", False), ("bcd", True), ("splr", False), ("splr", True)]


class Timeout(Exception):
    pass


def gaussians(n):
    x = np.arange(n, dtype=np.float64).reshape(-1, 1)
    M = ot.dist(x, x)
    a = ot.datasets.make_1D_gauss(n, m=0.2 * n, s=0.05 * n)
    b = ot.datasets.make_1D_gauss(n, m=0.6 * n, s=0.1 * n)
    return M / M.max(), a, b


FAMILIES = {"clouds": point_clouds, "gaussians": gaussians}


def on_alarm(signum, frame):
    raise Timeout


def timed(M, a, b, reg, method, scaling, tol, cap):
    """Seconds to converge, None past the cap; and whether it converged."""
    signal.signal(signal.SIGALRM, on_alarm)
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, cap)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, log = nimbrel_cuda.sinkhorn(a, b, M, reg, method, tol=tol, max_iter=100000,
                                           epsilon_scaling=scaling, warn=False, log=True)
    except Timeout:
        return None, False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return time.perf_counter() - start, bool(log["converged"])


def choice(n, m, reg, cost_range):
    chosen = nimbrel_cuda.choose_method(n, m, reg, cost_range)
    return chosen.method + (" + eps" if chosen.epsilon_scaling else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 256, 1024])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-1, 1e-2, 5e-3, 2e-3, 1e-3, 1e-4, 1e-5],
                        help="reg relative to the cost range")
    parser.add_argument("--families", nargs="+", default=sorted(FAMILIES), choices=sorted(FAMILIES))
    parser.add_argument("--tol", type=float, default=1e-9)
    parser.add_argument("--cap-seconds", type=float, default=10.0)
    args = parser.parse_args()

    header = (f"{'problem':<10} {'n':>5} {'reg/range':>9} " + " ".join(
        f"{m + (' +eps' if s else ''):>10}" for m, s in VARIANTS) + f"  {'fastest':<10} {'auto':<10}")
    rows = []
    for family in args.families:
        for n in args.sizes:
            M, a, b = FAMILIES[family](n)
            timed(M, a, b, 1.0, "bcd", False, 1e-3, args.cap_seconds)  # warm-up
            for reg in args.regs:
                cells, best = [], (float("inf"), "-")
                for method, scaling in VARIANTS:
                    if scaling and not scaling_helps(reg, float(M.max() - M.min())):
                        cells.append(f"{'same':>10}")  # the ladder is reg alone: the same solve
                        continue
                    seconds, converged = timed(M, a, b, reg, method, scaling, args.tol, args.cap_seconds)
                    if seconds is None:
                        cells.append(f"{'> cap':>10}")
                        continue
                    cells.append(f"{seconds:>9.3f}{' ' if converged else '!'}")
                    if converged and seconds < best[0]:
                        best = (seconds, method + (" + eps" if scaling else ""))
                row = (f"{family:<10} {n:>5} {reg:>9.0e} " + " ".join(cells) +
                       f"  {best[1]:<10} {choice(n, n, reg, float(M.max() - M.min())):<10}")
                rows.append(row)
                print(row, flush=True)
    print(f"\nSeconds to tol {args.tol:g} (\"!\": returned unconverged, \"> cap\": stopped after "
          f"{args.cap_seconds:g} s)")
    print(header)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
