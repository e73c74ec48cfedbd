import os

# The cpu flavor's device behaves as strictly as a GPU may (queued streams,
# poisoned memory, random thread order, misuse reports) unless the caller
# chose otherwise: NIMBREL_CPU_STRICT= (empty) runs the tests on the fast path.
os.environ.setdefault("NIMBREL_CPU_STRICT", "all")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402


@pytest.fixture(scope="session")
def module():
    return _accel_array


@pytest.fixture(scope="session")
def sinkhorn_bcd():
    return _accel_array.numpy.sinkhorn_bcd


def make_problem(n, m, seed=0, dim=2):
    """Two random point clouds with the squared-Euclidean cost scaled to max 1
    and random positive weights summing to 1."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, dim))
    y = rng.normal(size=(m, dim)) + 0.5
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    M /= M.max()
    a = rng.uniform(0.5, 1.5, size=n)
    b = rng.uniform(0.5, 1.5, size=m)
    return M, a / a.sum(), b / b.sum()


@pytest.fixture
def problem():
    """A small rectangular problem that converges in a few dozen iterations."""
    return make_problem(6, 4, seed=1)


def pool_helper_threads():
    """The CPU device's helper threads in this process, by their name: the
    pool is started by the first solve and has all the device's threads but
    the launching one."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return names.count("nimbrel-pool")
