"""Benchmark: many small problems at once, on the CPU: our batched call against a loop over our solver, a loop over POT, POT's batch solver and OTT-JAX's vmapped Sinkhorn.

Rows: --count problems of --size x --size (default 200 of 64 x 64 and 64 of
256 x 256), each two point clouds of its own (bench_common.point_clouds,
seeded by the problem's index), squared-Euclidean cost scaled to max 1,
uniform weights, for every reg of --regs. Columns, all in double precision,
one after the other in the same run:

* batch: nimbrel_cuda.sinkhorn(a, b, M (B, n, m), reg), method "auto" (the
  table says which solver it chose for the batch; on this machine the cpu
  flavor on its host kernels);
* loop: nimbrel_cuda.sinkhorn(a, b, M[i], reg) for each problem;
* POT loop: ot.sinkhorn(a, b, M[i], reg, method="sinkhorn_log") for each;
* POT batch: ot.batch.solve_batch(M, reg, a, b, method="log_sinkhorn")
  (every problem iterates until the worst has converged);
* OTT vmap: jax.vmap of OTT-JAX's Sinkhorn (lse_mode, norm_error=2) over the
  problems, jitted with jax_enable_x64 and compiled before the timed call;
  under vmap every problem iterates until the last has converged.

Every solver stops on its own rule at tol = --tol: ours on the Euclidean norm
of the row-marginal error (BCD) or of the dual gradient (SPLR), each problem
on its own; POT on the Euclidean norm of a marginal error, tested every 10th
iteration (its batch: the largest over the problems); OTT on the Euclidean
norm of a marginal error, tested every 10th iteration. The second table gives,
for each, the largest marginal error max(|P 1 - a|, |P^T 1 - b|) (Euclidean
norms) over the problems, recomputed with NumPy from the returned plans.

Iteration caps: ours --max-iter per problem; the peers at most --max-iter,
and at most about --cap-seconds worth of iterations at the time per iteration
of a 10-iteration probe (a capped run is marked "*": it stopped before its
tolerance). Each timing is the fastest of up to --repeats runs while the runs
take under 2 s, one run otherwise; each solver first gets an untimed call
(library start-up; OTT's compilation is never timed).

    python bench/bench_batch.py [--regs 0.1 0.01 0.001] [--tol 1e-6] [--cap-seconds 30]
"""
from bench_common import point_clouds  # first: it cleans the environment

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import ot  # noqa: E402

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")

import jax.numpy as jnp  # noqa: E402
from ott.geometry import geometry  # noqa: E402
from ott.problems.linear import linear_problem  # noqa: E402
from ott.solvers.linear import sinkhorn as ott_sinkhorn  # noqa: E402

import nimbrel_cuda  # noqa: E402

try:
    from ot.batch import solve_batch  # noqa: E402
except ImportError:  # POT before 0.9.6
    solve_batch = None

PROBE_ITER = 10


def problems(count, size):
    """M (B, n, n), a (B, n), b (B, n)."""
    Ms, As, Bs = zip(*(point_clouds(size, seed=k) for k in range(count)))
    return np.stack(Ms), np.stack(As), np.stack(Bs)


def marginal_error(plans, a, b):
    plans = np.asarray(plans)
    rows = np.linalg.norm(plans.sum(axis=2) - a, axis=1)
    cols = np.linalg.norm(plans.sum(axis=1) - b, axis=1)
    return float(np.maximum(rows, cols).max())


def timed(run, repeats):
    """(seconds, result) of the fastest of up to `repeats` runs of run(),
    repeated while a run takes under 2 s."""
    best, result = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        if best >= 2.0:
            break
    return best, result


def ours_batch(M, a, b, reg, tol, max_iter):
    plans, log = nimbrel_cuda.sinkhorn(a, b, M, reg, tol=tol, max_iter=max_iter, log=True, warn=False)
    return plans, log["method"], bool(log["converged"].all())


def ours_loop(M, a, b, reg, tol, max_iter):
    plans = [nimbrel_cuda.sinkhorn(a[i], b[i], M[i], reg, tol=tol, max_iter=max_iter, warn=False)
             for i in range(len(M))]
    return np.stack(plans)


def pot_loop(M, a, b, reg, tol, max_iter):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.stack([ot.sinkhorn(a[i], b[i], M[i], reg, method="sinkhorn_log", stopThr=tol, numItermax=max_iter)
                         for i in range(len(M))])


def pot_batch(M, a, b, reg, tol, max_iter):
    return solve_batch(M, reg, a, b, max_iter=max_iter, tol=tol, method="log_sinkhorn", grad="detach").plan


class OttVmap:
    """OTT's Sinkhorn vmapped over the problems, compiled per (tol, max_iter)
    outside the timed call."""

    def __init__(self, M, a, b, reg):
        self.args = tuple(jnp.asarray(x) for x in (M, a, b))
        self.reg = reg
        self.compiled = {}

    def __call__(self, tol, max_iter):
        key = (tol, max_iter)
        if key not in self.compiled:
            solver = ott_sinkhorn.Sinkhorn(lse_mode=True, threshold=tol, max_iterations=max_iter, norm_error=2)

            def one(M, a, b):
                out = solver(linear_problem.LinearProblem(geometry.Geometry(cost_matrix=M, epsilon=self.reg), a, b))
                return out.matrix

            self.compiled[key] = jax.jit(jax.vmap(one)).lower(*self.args).compile()
        executable = self.compiled[key]

        def run():
            plans = executable(*self.args)
            plans.block_until_ready()
            return plans
        return run


def capped(probe, cap_seconds, max_iter):
    """Iterations of about cap_seconds at the rate of a PROBE_ITER-iteration
    run (probe() times it), rounded to a multiple of 10, within max_iter."""
    seconds = probe()
    cap = int(cap_seconds / max(seconds / PROBE_ITER, 1e-9))
    return max(PROBE_ITER, min(max_iter, 10 * (cap // 10)))


def row(count, size, reg, args):
    M, a, b = problems(count, size)
    out = {}
    # start-up calls, untimed
    ours_batch(M[:2], a[:2], b[:2], reg, args.tol, 1)
    pot_loop(M[:1], a[:1], b[:1], reg, args.tol, 1)

    seconds, (plans, method, converged) = timed(lambda: ours_batch(M, a, b, reg, args.tol, args.max_iter),
                                               args.repeats)
    out["batch"] = (seconds, marginal_error(plans, a, b), not converged)
    seconds, plans = timed(lambda: ours_loop(M, a, b, reg, args.tol, args.max_iter), args.repeats)
    out["loop"] = (seconds, marginal_error(plans, a, b), False)

    def probe_time(run):
        start = time.perf_counter()
        run()
        return time.perf_counter() - start

    cap = capped(lambda: probe_time(lambda: pot_loop(M, a, b, reg, 0.0, PROBE_ITER)), args.cap_seconds,
                 args.max_iter)
    seconds, plans = timed(lambda: pot_loop(M, a, b, reg, args.tol, cap), args.repeats)
    error = marginal_error(plans, a, b)
    out["POT loop"] = (seconds, error, error > args.tol and cap < args.max_iter)

    if solve_batch is not None:
        pot_batch(M[:2], a[:2], b[:2], reg, args.tol, 1)
        cap = capped(lambda: probe_time(lambda: pot_batch(M, a, b, reg, 0.0, PROBE_ITER)), args.cap_seconds,
                     args.max_iter)
        seconds, plans = timed(lambda: pot_batch(M, a, b, reg, args.tol, cap), args.repeats)
        error = marginal_error(plans, a, b)
        out["POT batch"] = (seconds, error, error > args.tol and cap < args.max_iter)

    ott = OttVmap(M, a, b, reg)
    probe = ott(0.0, PROBE_ITER)
    probe()
    cap = capped(lambda: probe_time(probe), args.cap_seconds, args.max_iter)
    run = ott(args.tol, cap)
    run()
    seconds, plans = timed(run, args.repeats)
    error = marginal_error(plans, a, b)
    out["OTT vmap"] = (seconds, error, error > args.tol and cap < args.max_iter)
    return method, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", nargs="+", default=["200x64", "64x256"],
                        help="COUNTxSIZE: COUNT problems of SIZE x SIZE (default 200x64 64x256)")
    parser.add_argument("--regs", type=float, nargs="+", default=[0.1, 0.01, 0.001])
    parser.add_argument("--tol", type=float, default=1e-6, help="every solver's tolerance (default 1e-6)")
    parser.add_argument("--max-iter", type=int, default=10000, help="iteration cap (default 10000)")
    parser.add_argument("--cap-seconds", type=float, default=30.0,
                        help="about how long a peer's run may take before its iteration cap (default 30 s)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of a short timing (default 3)")
    args = parser.parse_args()

    print(f"nimbrel_cuda {nimbrel_cuda.__version__} (cpu flavor kernels: "
          f"{os.environ.get('NIMBREL_CPU_KERNELS', 'host')}), POT {ot.__version__} "
          f"({'ot.batch' if solve_batch else 'no ot.batch'}), jax {jax.__version__}; tol {args.tol:g}")
    columns = ["batch", "loop", "POT loop"] + (["POT batch"] if solve_batch else []) + ["OTT vmap"]
    results = []
    for shape in args.shapes:
        count, size = (int(x) for x in shape.split("x"))
        for reg in args.regs:
            method, out = row(count, size, reg, args)
            results.append((f"{count} x {size}x{size}", reg, method, out))
            print(f"  {count} x {size}x{size}, reg {reg:g}: done", flush=True)

    header = f"{'problems':<16}{'reg':>7}{'auto':>6}" + "".join(f"{c:>12}" for c in columns)
    print("\nSeconds (* stopped at the iteration cap before its tolerance)")
    print(header + f"{'POT loop/ours':>16}")
    for name, reg, method, out in results:
        cells = "".join(f"{out[c][0]:>11.3f}{'*' if out[c][2] else ' '}" for c in columns)
        print(f"{name:<16}{reg:>7g}{method:>6}{cells}{out['POT loop'][0] / out['batch'][0]:>15.2f}x")
    print("\nLargest marginal error max(|P 1 - a|, |P^T 1 - b|) over the problems")
    print(header)
    for name, reg, method, out in results:
        print(f"{name:<16}{reg:>7g}{method:>6}" + "".join(f"{out[c][1]:>12.1e}" for c in columns))


if __name__ == "__main__":
    main()
