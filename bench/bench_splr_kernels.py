"""Benchmark: the SPLR kernels against NumPy computing the same quantities.

For every size n = m, on the same data (closed-form values, exact in double
precision, generated identically here and by the timing program):

* objective and gradient evaluations per second: launch_T_objfn_grad as the
  solver calls it every iteration (plan row and column sums, objective,
  gradient over the free coordinates and its norm; no candidates stored),
  timed by the C++ program bench_splr_kernels, beside NumPy forming the plan
  and reducing it to the same quantities;
* the full sparsification at the given density: an evaluation that stores the
  candidates followed by a full build of the CSR Hessian (top-K selection,
  diagonal, sort, row counts and prefix sum), beside NumPy doing the same
  with argpartition, argsort and bincount; also the value refresh on the kept
  pattern, and one call of tests.test_T_computation_sparsify from Python
  (copies in and out included).

    python bench/bench_splr_kernels.py [--sizes 1000 2000] [--seconds 3] [--density 0.01]

The timing program is built with the C++ tests (build/cpu-tests/bench). On
some machines OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set in the
environment; they slow down current NumPy builds, so this script removes them
from its own environment before NumPy is loaded (bench_common).
"""
import bench_common  # noqa: F401  (first: it cleans the environment)

import argparse  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
REG = 0.1
SHIFT = 1e-6


def make_problem(n):
    """The data of bench_splr_kernels.cpp: x = (alpha, beta), M, ab = (a, b)."""
    i, j = np.arange(n), np.arange(n)
    M = ((i[:, None] * 37 + j[None, :] * 101) % 1009) / 1009.0
    alpha = (i * 13 % 97) / 970.0 - 0.05
    beta = (j * 29 % 89) / 890.0 - 0.05
    a = np.full(n, 1.0 / n)
    return np.concatenate([alpha, beta]), M, np.concatenate([a, a])


def numpy_evaluation(x, M, ab, n, m):
    T = np.exp(((x[:n, None] + x[None, n:]) - M) / REG)
    rows, cols = T.sum(axis=1), T.sum(axis=0)
    objfn = REG * rows.sum() - x @ ab
    grad = np.concatenate([rows, cols[:-1]]) - ab[:-1]
    return objfn, grad, np.linalg.norm(grad), T, rows, cols


def numpy_sparsification(x, M, ab, n, m, K):
    """The CSR lower triangle (val, colind, rowptr) of the sparsified Hessian."""
    N = n + m - 1
    _, _, _, T, rows, cols = numpy_evaluation(x, M, ab, n, m)
    values = T[:, :-1].ravel()
    top = np.argpartition(values, values.size - K)[values.size - K:]
    i, j = np.divmod(top, m - 1)
    flat = np.concatenate([(n + j) * N + i, np.arange(N) * (N + 1)])
    val = np.concatenate([values[top], np.concatenate([rows, cols[:-1]]) + SHIFT])
    order = np.argsort(flat)
    flat, val = flat[order], val[order]
    rowptr = np.concatenate([[0], np.cumsum(np.bincount(flat // N, minlength=N))])
    return val, flat % N, rowptr


def time_calls(work, seconds):
    """Mean seconds per call over about `seconds` (after one warm-up call)."""
    work()
    calls, start = 0, time.perf_counter()
    while True:
        work()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / calls


def run_program(binary, n, seconds, density):
    out = subprocess.run([str(binary), str(n), str(seconds), str(density)], check=True, capture_output=True,
                         text=True).stdout
    timings, objective = {}, None
    for line in out.splitlines():
        fields = line.split()
        if fields[0] == "objective":
            objective = float(fields[1])
        else:
            timings[fields[0]] = float(fields[2])
    return timings, objective


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000], help="n = m values")
    parser.add_argument("--seconds", type=float, default=3.0, help="time spent per measurement (default 3 s)")
    parser.add_argument("--density", type=float, default=0.01, help="kept couplings / n (m - 1) (default 0.01)")
    parser.add_argument("--binary", type=pathlib.Path, default=ROOT / "build/cpu-tests/bench/bench_splr_kernels",
                        help="the timing program (default build/cpu-tests/bench/bench_splr_kernels)")
    args = parser.parse_args()
    if not args.binary.exists():
        parser.error(f"{args.binary} not found: build the C++ tests (scripts/test) or pass --binary")

    rows = []
    for n in args.sizes:
        m = n
        x, M, ab = make_problem(n)
        K = max(1, int(args.density * n * (m - 1)))
        timings, objective = run_program(args.binary, n, args.seconds, args.density)
        reference = numpy_evaluation(x, M, ab, n, m)[0]
        assert abs(objective - reference) <= 1e-12 * abs(reference), (objective, reference)

        numpy_eval = time_calls(lambda: numpy_evaluation(x, M, ab, n, m), args.seconds)
        numpy_sparse = time_calls(lambda: numpy_sparsification(x, M, ab, n, m, K), args.seconds)
        call = time_calls(lambda: _accel_array.tests.test_T_computation_sparsify(
            x[:n], x[n:], M, ab[:n], ab[n:], REG, SHIFT, K), args.seconds)
        row = dict(n=n, K=K, ours=timings["evaluation"], numpy=numpy_eval, sparse=timings["sparsification"],
                   numpy_sparse=numpy_sparse, refresh=timings["refresh"], call=call)
        rows.append(row)
        print(f"n = m = {n}: {1 / row['ours']:.1f} evaluations/s (NumPy {1 / numpy_eval:.1f}); sparsification "
              f"{1e3 * row['sparse']:.1f} ms (NumPy {1e3 * numpy_sparse:.1f} ms); objective {objective:.12g} "
              f"(NumPy {reference:.12g})", flush=True)

    print()
    print(f"Objective and gradient evaluations (launch_T_objfn_grad) and the full sparsification at density "
          f"{args.density:g}, timed by {args.binary.relative_to(ROOT) if args.binary.is_relative_to(ROOT) else args.binary}; "
          f"ratio = our time / NumPy's time")
    header = (f"{'n = m':>6} | {'evals/s':>8} {'NumPy/s':>8} {'ratio':>6} | {'K':>7} {'sparsify':>9} "
              f"{'NumPy':>9} {'ratio':>6} | {'refresh':>8} | {'test_T_comp.':>12}")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['n']:>6} | {1 / r['ours']:>8.1f} {1 / r['numpy']:>8.1f} {r['ours'] / r['numpy']:>6.2f} | "
              f"{r['K']:>7} {1e3 * r['sparse']:>7.1f}ms {1e3 * r['numpy_sparse']:>7.1f}ms "
              f"{r['sparse'] / r['numpy_sparse']:>6.2f} | {1e3 * r['refresh']:>6.2f}ms | {1e3 * r['call']:>10.1f}ms")



if __name__ == "__main__":
    main()
