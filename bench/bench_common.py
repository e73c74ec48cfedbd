"""What the benchmark scripts share.

Importing this module removes OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE from the
script's own environment: some machines set them, and they slow down current
NumPy builds. It also removes NIMBREL_CPU_STRICT, so that the cpu flavor is
measured on its fast path, never on the strict device the tests use. Import it
before NumPy and nimbrel_cuda.
"""
import os

for _variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "NIMBREL_CPU_STRICT"):
    os.environ.pop(_variable, None)

import numpy as np  # noqa: E402
import ot  # noqa: E402


def point_clouds(n, seed=0):
    """Squared-Euclidean cost between two 2-D point clouds of n points, scaled
    to max 1, with uniform weights: (M, a, b)."""
    rng = np.random.default_rng(seed)
    source = rng.normal(size=(n, 2))
    target = 0.7 * rng.normal(size=(n, 2)) + np.array([1.5, 0.5])
    M = ot.dist(source, target, metric="sqeuclidean")
    M /= M.max()
    return M, np.full(n, 1.0 / n), np.full(n, 1.0 / n)
