import os

# The cpu flavor's device behaves as strictly as a GPU may (queued streams,
# poisoned memory, random thread order, misuse reports) unless the caller
# chose otherwise: NIMBREL_CPU_STRICT= (empty) runs the tests on the fast path.
os.environ.setdefault("NIMBREL_CPU_STRICT", "all")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from nimbrel_cuda import _accel_array  # noqa: E402


# Whether two solves of one problem take the same path, bit for bit: so on the
# cpu flavor with its host kernels, whose sums add in a fixed order. Kernels on
# the emulator (NIMBREL_CPU_KERNELS=emulate) add their atomics in thread
# order, which the strict device randomizes, as a GPU's atomics come in any
# order.
DETERMINISTIC = os.environ.get("NIMBREL_CPU_KERNELS") != "emulate"

# Two solves on the same path differ only by the rounding of what the front
# ends do apart from the solve (a weight total summed in another order, a copy
# made or not): far below these.
SAME_PATH_RTOL = 1e-12
SAME_PATH_ATOL = 1e-15


def same_path(solver):
    """Whether two solves of one problem must agree to rounding, with equal
    iteration counts: BCD's always do (its error sums decide nothing within
    rounding of its tolerance); SPLR's where the path is deterministic, since
    elsewhere its sums, and with them its steps and its choice of Hessian
    entries, may part from one run to the next."""
    return solver == "sinkhorn_bcd" or DETERMINISTIC


def assert_meets_tolerance(plan, a, b, tol):
    """An SPLR solve held to its problem where two runs may part: the norm of
    its row errors and of its column errors but the last (what it stops on),
    computed here from the plan, is below the tolerance relative to the total
    mass; the plan's own evaluation rounds far below that."""
    plan = np.asarray(plan, dtype=np.float64)
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    error = np.linalg.norm(np.concatenate([plan.sum(axis=1) - a, plan.sum(axis=0)[:-1] - b[:-1]]))
    assert error <= tol * a.sum() * (1 + 1e-6) + 1e-14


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
