"""Solve a sample optimal transport problem with Nimbrel-CUDA and POT.

Two random point clouds in the plane, uniform weights, squared-Euclidean cost
scaled to a maximum of 1, entropic regularization reg = 0.01. The problem is
solved by `nimbrel_cuda.sinkhorn` with its default method="auto" (which picks
the solver from reg against the cost range and the size: the table of
bench/bench_auto.py), with both methods (SPLR and BCD) explicitly, and by POT's
log-domain Sinkhorn (`ot.sinkhorn` with method="sinkhorn_log") to the same
tolerance; the answers are printed side by side with the largest difference
between our plans and POT's.

On the `cpu` flavor our solvers run on the fast path: each kernel's native,
vectorized host implementation on every core. To show what that buys, the SPLR
solve is run once more in a fresh process with every kernel emulated thread by
thread as on a GPU (NIMBREL_CPU_KERNELS=emulate), the way the tests check the
GPU's kernels.

    python examples/demo.py [--n 400] [--reg 0.01] [--tol 1e-6] [--seed 0] [--no-emulated]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np
import ot

import nimbrel_cuda


def sample_problem(n, seed):
    rng = np.random.default_rng(seed)
    source = rng.normal(size=(n, 2))
    target = 0.7 * rng.normal(size=(n, 2)) + np.array([1.5, 0.5])
    M = ot.dist(source, target, metric="sqeuclidean")
    M /= M.max()
    a = np.full(n, 1.0 / n)
    b = np.full(n, 1.0 / n)
    return M, a, b


def marginal_errors(plan, a, b):
    return np.linalg.norm(plan.sum(axis=1) - a), np.linalg.norm(plan.sum(axis=0) - b)


def timed_solve(M, a, b, reg, method, tol, max_iter):
    """Seconds of one nimbrel_cuda.sinkhorn call (after an untimed one-iteration
    call for the library's start-up), its plan and its log."""
    nimbrel_cuda.sinkhorn(a, b, M, reg, method=method, max_iter=1, warn=False)
    start = time.perf_counter()
    plan, log = nimbrel_cuda.sinkhorn(a, b, M, reg, method=method, tol=tol, max_iter=max_iter, log=True)
    return time.perf_counter() - start, plan, log


def emulated_seconds():
    """The SPLR solve in a fresh process with every kernel emulated."""
    env = dict(os.environ, NIMBREL_CPU_KERNELS="emulate")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--splr-seconds-only"], env=env,
                         check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=400, help="points per cloud (default 400)")
    parser.add_argument("--reg", type=float, default=0.01, help="entropic regularization (default 0.01)")
    parser.add_argument("--tol", type=float, default=1e-6, help="marginal error tolerance (default 1e-6)")
    parser.add_argument("--max-iter", type=int, default=10000, help="iteration limit (default 10000)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--no-emulated", action="store_true", help="skip the run with every kernel emulated")
    parser.add_argument("--splr-seconds-only", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    args = parse()
    M, a, b = sample_problem(args.n, args.seed)
    if args.splr_seconds_only:
        print(timed_solve(M, a, b, args.reg, "splr", args.tol, args.max_iter)[0])
        return
    print(f"Problem: two point clouds of {args.n} points, squared-Euclidean cost scaled to max 1, "
          f"reg = {args.reg}, tol = {args.tol}")

    rows = []
    splr_seconds = None
    for method in ("auto", "splr", "bcd"):
        seconds, plan, log = timed_solve(M, a, b, args.reg, method, args.tol, args.max_iter)
        name = f"nimbrel_cuda sinkhorn {method}"
        if method == "auto":
            # the default: the rule of nimbrel_cuda.choose_method picks the solver
            name += f" ({log['method']}{', eps scaling' if log['epsilon_scaling'] else ''})"
        else:
            splr_seconds = seconds if method == "splr" else splr_seconds
        rows.append((name, log["niter"], seconds, plan))

    start = time.perf_counter()
    pot_plan, log = ot.sinkhorn(a, b, M, args.reg, method="sinkhorn_log", stopThr=args.tol,
                                numItermax=args.max_iter, log=True, warn=False)
    # POT counts from 0 and tests its error every 10th iteration
    rows.append(("POT sinkhorn_log", log["niter"] + 1, time.perf_counter() - start, pot_plan))

    print(f"{'solver':<40} {'iterations':>10} {'time [s]':>9} {'row error':>10} {'col error':>10} {'cost':>12}")
    for name, niter, seconds, plan in rows:
        row_err, col_err = marginal_errors(plan, a, b)
        cost = float((plan * M).sum())
        print(f"{name:<40} {niter:>10d} {seconds:>9.3f} {row_err:>10.2e} {col_err:>10.2e} {cost:>12.8f}")
    for name, _, _, plan in rows[:3]:
        print(f"Max |plan difference| {name} - POT: {np.abs(plan - pot_plan).max():.3e} "
              f"(largest plan entry {pot_plan.max():.3e})")

    if not args.no_emulated:
        print(f"The SPLR solve with every kernel emulated thread by thread (NIMBREL_CPU_KERNELS=emulate): "
              f"{emulated_seconds():.3f} s, against {splr_seconds:.3f} s on the fast path.")


if __name__ == "__main__":
    main()
