"""Benchmark: the sparse Cholesky solver of the cpu flavor (cuDSS stand-in on
CHOLMOD) against SciPy's sparse direct solver, scipy.sparse.linalg.splu.

The matrices have the shape of the SPLR Hessian over N = n + m - 1 dual
coordinates (n = m - 1 = N / 2): a diagonal block of n, a diagonal block of
m - 1, and K = 10 N couplings between the two blocks, symmetric positive
definite by diagonal dominance. Two coupling patterns:

* plan: the K largest entries of a Gaussian-kernel transport plan between two
  random point clouds in the plane (each source couples to nearby targets),
  which is what the SPLR sparsification keeps;
* random: K couplings drawn uniformly, which gives far more fill-in.

Both solvers get the same matrix and right-hand side and do a complete solve:

* stand-in: one call of tests.test_sparse_cholesky_solve on the lower triangle
  in CSR form (copy to the device, analysis, factorization, solve, copy back);
* splu: splu(A) on the full matrix in CSC form, then lu.solve(b), with SciPy's
  settings for a symmetric positive-definite matrix (minimum degree on A' + A,
  no partial pivoting, symmetric mode), which are faster than its defaults;
  --splu-defaults uses the defaults (COLAMD, partial pivoting) instead.

Each time is the best of --repeat runs (one run when a run takes more than
--long seconds). Both run on --threads cores: SuperLU is single-threaded, so
the default of 1 compares like with like; CHOLMOD's BLAS (OpenBLAS) takes
OPENBLAS_NUM_THREADS, which this script sets before the module is loaded.
The relative residuals ||A x - b|| / ||b|| are printed as well.

    python bench/bench_linsolve.py [--sizes 2000 20000] [--patterns plan random]
"""
import argparse
import os
import sys


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 20000], help="dimensions N")
    parser.add_argument("--patterns", nargs="+", choices=["plan", "random"], default=["plan", "random"])
    parser.add_argument("--couplings-per-row", type=int, default=10, help="K / N")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--long", type=float, default=30.0, help="seconds after which a run is not repeated")
    parser.add_argument("--threads", type=int, default=1, help="BLAS threads of the stand-in")
    parser.add_argument("--splu-defaults", action="store_true", help="SciPy's default splu settings")
    parser.add_argument("--seed", type=int, default=0)
    return parser.parse_args()


args = parse_args()
# Before NumPy and the module load their BLAS; the cpu flavor on its fast path,
# not on the tests' strict device.
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
for _variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "NIMBREL_CPU_STRICT"):
    os.environ.pop(_variable, None)

import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402

solve = _accel_array.tests.test_sparse_cholesky_solve


def couplings(pattern, n, m, K, rng):
    """Rows (second block, 0..m-2), columns (first block, 0..n-1) and values."""
    if pattern == "random":
        flat = rng.choice(n * (m - 1), size=K, replace=False)
        return flat // n, flat % n, rng.uniform(0.05, 1.0, size=K)
    sources = rng.normal(size=(n, 2))
    targets = 0.7 * rng.normal(size=(m - 1, 2)) + 0.3
    k = min(m - 1, 2 * -(-K // n))
    distance, target = cKDTree(targets).query(sources, k=k)
    source = np.repeat(np.arange(n), k)
    keep = np.argsort(distance.ravel(), kind="stable")[:K]
    d = distance.ravel()[keep]
    return target.ravel()[keep], source[keep], np.exp(-(d**2) / 0.05) + 1e-3


def hessian_like(pattern, N, K, seed):
    """The full symmetric matrix (CSC, for SciPy) and the CSR arrays of its
    lower triangle (for the stand-in)."""
    rng = np.random.default_rng(seed)
    n = (N + 1) // 2
    m = N + 1 - n
    rows, cols, vals = couplings(pattern, n, m, K, rng)
    off = sp.coo_matrix((vals, (n + rows, cols)), shape=(N, N))
    off = off + off.T
    diag = np.asarray(abs(off).sum(axis=1)).ravel() + rng.uniform(0.1, 1.0, size=N)
    full = (off + sp.diags(diag)).tocsr()
    lower = sp.tril(full, format="csr")
    lower.sort_indices()
    csr = (lower.data, lower.indices.astype(np.int32), lower.indptr.astype(np.int32))
    return full.tocsc(), csr


def best_time(run, repeat, long):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        if elapsed > long:
            break
    return best, result


def main():
    splu_options = {} if args.splu_defaults else {
        "permc_spec": "MMD_AT_PLUS_A", "diag_pivot_thresh": 0.0, "options": {"SymmetricMode": True}}
    splu_name = "splu defaults" if args.splu_defaults else "splu symmetric"
    print(f"SciPy {scipy.__version__}, NumPy {np.__version__}, {args.threads} BLAS thread(s) for the stand-in; "
          f"K = {args.couplings_per_row} N; best of {args.repeat}")
    rows = []
    for pattern in args.patterns:
        for N in args.sizes:
            A, (values, colind, rowptr) = hessian_like(pattern, N, args.couplings_per_row * N, args.seed)
            b = np.random.default_rng(args.seed + 1).uniform(-1.0, 1.0, size=N)

            def residual(x):
                return np.linalg.norm(A @ x - b) / np.linalg.norm(b)

            t_standin, x = best_time(lambda: solve(values, colind, rowptr, b), args.repeat, args.long)
            t_splu, y = best_time(lambda: spla.splu(A, **splu_options).solve(b), args.repeat, args.long)
            rows.append((pattern, N, values.size, t_standin, t_splu, residual(x), residual(y)))
            print(f"  {pattern} N = {N}: stand-in {t_standin:.4f} s, {splu_name} {t_splu:.4f} s", flush=True)

    header = (f"{'pattern':<8} {'N':>6} {'nnz(tril)':>9} {'stand-in [s]':>12} {splu_name + ' [s]':>19} "
              f"{'splu / stand-in':>15} {'resid stand-in':>14} {'resid splu':>10}")
    print()
    print(header)
    print("-" * len(header))
    for pattern, N, nnz, t_standin, t_splu, r_standin, r_splu in rows:
        print(f"{pattern:<8} {N:>6} {nnz:>9} {t_standin:>12.4f} {t_splu:>19.4f} {t_splu / t_standin:>15.2f} "
              f"{r_standin:>14.1e} {r_splu:>10.1e}")


if __name__ == "__main__":
    sys.exit(main())
