"""fork() of a process that has solved (os.fork, multiprocessing pools of the
"fork" kind): the child solves as its parent does, with all of the device's
host threads, and never hangs, also on the strict device, whose streams have
worker threads, and when the parent forks while another of its threads uses
the device."""
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import nimbrel_cuda
from conftest import make_problem, pool_helper_threads

# GCC 12's AddressSanitizer runtime takes no lock of its allocator around
# fork(): a child forked while any other thread of the parent allocates (an
# exiting thread frees its state) may wait forever in malloc, before it
# reaches this library. scripts/test preloads that runtime for one pytest run.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the AddressSanitizer runtime of GCC 12 is not fork-safe")


HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def device_helpers():
    """The helpers of the device's own pool, as a fresh process with this
    environment starts them. A forked child runs its kernels there, while the
    parent may run them on PyTorch's threads (another test loaded the tensor
    module) and have no pool started at all."""
    code = ("import nimbrel_cuda; from test_fork import solve; from conftest import pool_helper_threads; "
            "solve(0, 'bcd'); print(pool_helper_threads())")
    done = subprocess.run([sys.executable, "-c", code], cwd=HERE, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def solve(seed, method):
    M, a, b = make_problem(60, 50, seed=seed)
    return nimbrel_cuda.sinkhorn(a, b, M, 0.05, method=method)


def solve_in_pool_worker(arguments):
    return solve(*arguments), pool_helper_threads()


def same_plan(plan, expected):
    # The cpu flavor is deterministic: a solve gives the same plan in every
    # process, up to the last bits of SPLR's sums (its background candidate
    # thread may change where a sum is taken).
    return np.allclose(plan, expected, rtol=1e-12, atol=1e-300)


def wait_for_child(pid, timeout=120):
    """The child's exit status; a child that hangs is killed and fails the test."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the forked child did not finish within {timeout} s")
        time.sleep(0.01)


def fork_and_solve(seed, method, expected, helpers):
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            ok = same_plan(solve(seed, method), expected) and pool_helper_threads() == helpers
            status = 0 if ok else 2
        finally:
            os._exit(status)
    return wait_for_child(pid)


@pytest.mark.parametrize("method", ["bcd", "splr"])
def test_forked_child_solves_as_its_parent_with_every_helper(method, device_helpers):
    expected = solve(0, method)
    helpers = pool_helper_threads()  # started by the solve, unless it ran on PyTorch's threads
    assert fork_and_solve(0, method, expected, device_helpers) == 0
    # The parent goes on as before.
    assert same_plan(solve(0, method), expected)
    assert pool_helper_threads() == helpers


def test_fork_while_another_thread_solves(device_helpers):
    expected = solve(1, "splr")
    stop = threading.Event()

    def keep_solving():
        while not stop.is_set():
            solve(2, "bcd")

    other = threading.Thread(target=keep_solving)
    other.start()
    try:
        for _ in range(8):
            assert fork_and_solve(1, "splr", expected, device_helpers) == 0
    finally:
        stop.set()
        other.join()


def test_multiprocessing_fork_pool_solves_as_the_parent(device_helpers):
    tasks = [(seed, method) for seed in range(3) for method in ("bcd", "splr")]
    expected = [solve(*task) for task in tasks]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map_async(solve_in_pool_worker, tasks).get(timeout=300)
    for task, (plan, worker_helpers), want in zip(tasks, results, expected):
        assert same_plan(plan, want), task
        assert worker_helpers == device_helpers, task


def test_child_of_a_process_whose_kernels_ran_on_pytorchs_threads(device_helpers):
    """Once the tensor module is loaded, host kernels run on PyTorch's threads,
    whose team GNU OpenMP leaves waiting for threads that a forked child does
    not have (PyTorch's own parallel operations hang there): the child's
    solves go back to the device's own pool, with its helpers."""
    torch = pytest.importorskip("torch")
    from nimbrel_cuda import _accel_tensor  # noqa: F401  (hands the host kernels to PyTorch's threads)

    M, a, b = make_problem(60, 50, seed=3)
    expected = nimbrel_cuda.sinkhorn(a, b, M, 0.05, method="bcd")
    torch.ones(1000, 1000).mul(2).sum()  # PyTorch's threads have run
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            same = same_plan(nimbrel_cuda.sinkhorn(a, b, M, 0.05, method="bcd"), expected)
            status = 0 if same and pool_helper_threads() == device_helpers else 2
        finally:
            os._exit(status)
    assert wait_for_child(pid, timeout=60) == 0
