"""The Sinkhorn distance between every pair of a few hundred histograms, on a
Dask cluster.

Histograms on one grid of bins share their cost matrix, so every pair (i, j)
is a problem with its own weights (H[i], H[j]) and the one M: the pairs go to
nimbrel_cuda.dask.sinkhorn2 as Dask arrays of weights, in batches of
--batch-size problems, each batch one call on a worker. The histograms are
mixtures of two Gaussian bumps from four families (their bumps near the same
places), so the matrix shows the families: the distances within a family are
far smaller than between them. A few pairs are checked against POT.

    python examples/pairwise_distances.py [--histograms 200] [--bins 32] [--reg 0.02] [--workers 2]

Runs a LocalCluster of --workers processes of one thread each (each solve
holds the GIL and keeps its device busy); on GPUs use dask-cuda's
LocalCUDACluster, one worker per GPU.
"""
import argparse
import time

import dask.array as da
import numpy as np
import ot
from distributed import Client, LocalCluster

import nimbrel_cuda.dask


def histograms(count, bins, families, seed=0):
    """count histograms on `bins` bins of [0, 1] and the family of each."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(0, 1, bins)
    centres = rng.uniform(0.15, 0.85, size=(families, 2))
    family = np.arange(count) % families
    H = np.empty((count, bins))
    for k, f in enumerate(family):
        c = centres[f] + rng.normal(scale=0.03, size=2)
        s = rng.uniform(0.04, 0.08, size=2)
        w = rng.uniform(0.3, 0.7)
        h = w * np.exp(-((grid - c[0]) / s[0]) ** 2 / 2) + (1 - w) * np.exp(-((grid - c[1]) / s[1]) ** 2 / 2)
        H[k] = (h + 1e-3) / (h + 1e-3).sum()
    return grid, H, family


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--histograms", type=int, default=200)
    parser.add_argument("--bins", type=int, default=32)
    parser.add_argument("--reg", type=float, default=0.02, help="of the cost range, 1 here")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=1000)
    args = parser.parse_args()

    grid, H, family = histograms(args.histograms, args.bins, families=4)
    M = (grid[:, None] - grid[None, :]) ** 2  # squared distance between bins, range 1
    i, j = np.triu_indices(args.histograms, 1)
    print(f"{args.histograms} histograms on {args.bins} bins: {len(i)} pairs, reg {args.reg}, "
          f"batches of {args.batch_size} on {args.workers} worker processes")

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        H_d = da.from_array(H, chunks=(args.histograms, args.bins))
        # The weights of every pair, gathered lazily on the workers.
        costs, log = nimbrel_cuda.dask.sinkhorn2(H_d[i], H_d[j], M, args.reg, batch_size=args.batch_size, log=True)
        start = time.perf_counter()
        costs, converged, niter = client.compute([costs, log["converged"], log["niter"]], sync=True)
        seconds = time.perf_counter() - start
    print(f"solved in {seconds:.1f} s ({1e3 * seconds / len(i):.2f} ms per pair); converged: "
          f"{int(converged.sum())} of {len(i)}; iterations: median {int(np.median(niter))}, max {int(niter.max())}")

    D = np.zeros((args.histograms, args.histograms))
    D[i, j] = D[j, i] = costs
    print("distances between the first 6 histograms (families " + " ".join(map(str, family[:6])) + "):")
    with np.printoptions(precision=4, suppress=True, linewidth=120):
        print(D[:6, :6])
    same = family[i] == family[j]
    print(f"mean distance within a family {costs[same].mean():.4f}, between families {costs[~same].mean():.4f}")
    nearest = np.where(np.eye(args.histograms, dtype=bool), np.inf, D).argmin(1)
    print(f"nearest neighbour in the same family: {np.mean(family[nearest] == family):.1%}")

    rng = np.random.default_rng(1)
    checked = rng.choice(len(i), size=5, replace=False)
    pot = [float(ot.sinkhorn2(H[i[k]], H[j[k]], M, args.reg, method="sinkhorn_log", stopThr=1e-12,
                              numItermax=100000)) for k in checked]
    print(f"largest relative difference from POT on {len(checked)} pairs: "
          f"{np.max(np.abs(costs[checked] - pot) / np.abs(pot)):.1e}")


if __name__ == "__main__":
    main()
