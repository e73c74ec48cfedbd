"""Solve a sample optimal transport problem with Nimbrel-CUDA and POT.

Two random point clouds in the plane, uniform weights, squared-Euclidean cost
scaled to a maximum of 1, entropic regularization reg = 0.01. The problem is
solved by `sinkhorn_bcd` and by POT's log-domain Sinkhorn (`ot.sinkhorn` with
method="sinkhorn_log") to the same tolerance; both answers are printed side by
side with the largest difference between the two plans.

    python examples/demo.py [--n 400] [--reg 0.01] [--tol 1e-6] [--seed 0]
"""
import argparse
import time

import numpy as np
import ot

from nimbrel_cuda import _accel_array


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=400, help="points per cloud (default 400)")
    parser.add_argument("--reg", type=float, default=0.01, help="entropic regularization (default 0.01)")
    parser.add_argument("--tol", type=float, default=1e-6, help="marginal error tolerance (default 1e-6)")
    parser.add_argument("--max-iter", type=int, default=10000, help="iteration limit (default 10000)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    args = parser.parse_args()

    M, a, b = sample_problem(args.n, args.seed)
    print(f"Problem: two point clouds of {args.n} points, squared-Euclidean cost scaled to max 1, "
          f"reg = {args.reg}, tol = {args.tol}")

    start = time.perf_counter()
    result = _accel_array.numpy.sinkhorn_bcd(M, a, b, args.reg, args.tol, args.max_iter)
    bcd_time = time.perf_counter() - start
    bcd_plan = result["plan"]

    start = time.perf_counter()
    pot_plan, log = ot.sinkhorn(a, b, M, args.reg, method="sinkhorn_log", stopThr=args.tol,
                                numItermax=args.max_iter, log=True, warn=False)
    pot_time = time.perf_counter() - start

    rows = [
        ("nimbrel_cuda sinkhorn_bcd", result["niter"], bcd_time, bcd_plan),
        # POT counts from 0 and tests its error every 10th iteration
        ("POT sinkhorn_log", log["niter"] + 1, pot_time, pot_plan),
    ]
    print(f"{'solver':<26} {'iterations':>10} {'time [s]':>9} {'row error':>10} {'col error':>10} {'cost':>12}")
    for name, niter, seconds, plan in rows:
        row_err, col_err = marginal_errors(plan, a, b)
        cost = float((plan * M).sum())
        print(f"{name:<26} {niter:>10d} {seconds:>9.3f} {row_err:>10.2e} {col_err:>10.2e} {cost:>12.8f}")
    print(f"Max |plan difference|: {np.abs(bcd_plan - pot_plan).max():.3e} "
          f"(largest plan entry {bcd_plan.max():.3e})")


if __name__ == "__main__":
    main()
