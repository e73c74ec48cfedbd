"""Running out of memory raises instead of ending the process: MemoryError
from the NumPy front end and the test entry points, torch.OutOfMemoryError
(PyTorch's own type) from the tensor front end, once the solve has freed what
it had allocated; the process solves again afterwards.

On the cpu flavor device memory is host memory, so each case runs in a child
process whose address space is limited (RLIMIT_AS) to a little more than it
uses before the solve. The child inherits NIMBREL_CPU_STRICT."""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import resource
    import sys

    import numpy as np

    front_end, solver = sys.argv[1:3]
    rows, cols, budget, smaller = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
    rng = np.random.default_rng(0)

    def problem(n, m):
        return rng.uniform(size=(n, m)), np.full(n, 1.0 / n), np.full(m, 1.0 / m)

    if front_end == "torch":
        import torch
        from nimbrel_cuda import _accel_tensor

        torch.set_num_threads(1)  # no pool of PyTorch's to start under the limit
        solve = getattr(_accel_tensor.torch, solver)
        out_of_memory = torch.OutOfMemoryError
        as_input = torch.from_numpy
    else:
        from nimbrel_cuda import _accel_array

        solve = getattr(_accel_array.numpy, solver)
        out_of_memory = MemoryError
        as_input = np.asarray

    def run(M, a, b):
        return solve(as_input(M), as_input(a), as_input(b), 0.5, 0.0, 2)["niter"]

    # Everything made before the limit: the problems, and the threads and
    # pools of the device, which a first small solve starts.
    big = problem(rows, cols)
    M = big[0]
    smaller_problem = problem(int(rows * smaller), cols if cols < 10 else int(cols * smaller))
    run(*problem(20, min(cols, 20)))

    def address_space():
        with open("/proc/self/status") as status:
            line = next(line for line in status if line.startswith("VmSize:"))
        return int(line.split()[1]) * 1024

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = address_space() + int(budget * M.nbytes)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        run(*big)
        print("solved")
    except out_of_memory as error:
        print("out of memory:", type(error).__name__, error)
    # What the failed solve had allocated is free again: a problem that needs
    # most of the budget solves under the same limit.
    print("smaller solved", run(*smaller_problem))
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print("solved", run(*big))
    """
)

# (front end, solver, rows, columns, budget, smaller): the address space
# granted for the solve in units of M's size (large enough that the address
# space the process has spare besides is small next to it), and the size of
# the problem solved after the failure relative to M's. Each budget holds the
# front end's
# outputs and some of what the solve needs but not all, and a failure that
# leaked what was allocated before it would leave too little room for the
# smaller problem, on the strict device (which stages copies from the host)
# as on the fast path. NumPy's BCD needs the plan, the core's copy of M, the
# staging of the copy and the core's plan (4 x M, 3 x M on the fast path);
# its SPLR the plan, the copy, its staging and the T workspace; the tensor
# front end's SPLR the plan and T. Its BCD needs the plan and four vectors of
# n doubles besides, so M is tall: 2 columns, the plan one third of the
# peak, and the checks of M (two such vectors) need less than the solve.
CASES = [
    ("numpy", "sinkhorn_bcd", 1500, 1500, 2.5, 0.75),
    ("numpy", "sinkhorn_splr", 4000, 4000, 2.0, 0.6),
    ("torch", "sinkhorn_bcd", 3_000_000, 2, 2.75, 0.7),
    ("torch", "sinkhorn_splr", 4000, 4000, 1.4, 0.6),
]
# The emulator reserves its fiber stacks (130 MB of address space) for each
# host thread the first time that thread runs a block, and which threads run
# the warm-up's blocks is up to the pool: a thread that first runs one under
# the limit fails there, whatever the solve frees. The same solves run with
# the host kernels on the strict device and on the fast path.
EMULATED = os.environ.get("NIMBREL_CPU_KERNELS") == "emulate"

# AddressSanitizer (preloaded by scripts/test) keeps its own allocator and
# shadow memory, and ends the process when a limited address space leaves it
# none: these tests cannot run under it.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="no address-space limit under AddressSanitizer")


def run_child(tmp_path, script, *args):
    path = tmp_path / "child.py"
    path.write_text(script)
    # Blocks this large mapped and unmapped as they come and go, so that the
    # address space a solve frees is free again for the next. One malloc
    # arena: a pool thread's first allocation would otherwise reserve an arena
    # of its own (64 MB of address space) whenever the pool first hands it
    # work, which on a loaded machine may be in the middle of the limited
    # solve, long after the warm-up.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_ARENA_MAX="1")
    child = subprocess.run([sys.executable, str(path), *map(str, args)], capture_output=True, text=True, timeout=300,
                           env=env)
    assert child.returncode == 0, child.stderr
    return child.stdout.splitlines()


@pytest.mark.parametrize("front_end, solver, rows, cols, budget, smaller", CASES,
                         ids=["-".join(c[:2]) for c in CASES])
def test_out_of_memory_raises_and_frees_what_the_solve_allocated(tmp_path, front_end, solver, rows, cols, budget,
                                                                 smaller):
    if EMULATED:
        pytest.skip("the emulator reserves a host thread's fiber stacks when it first runs a block")
    lines = run_child(tmp_path, CHILD, front_end, solver, rows, cols, budget, smaller)
    error_type = "OutOfMemoryError" if front_end == "torch" else "MemoryError"
    assert lines[0].startswith(f"out of memory: {error_type} "), lines
    assert lines[1:] == ["smaller solved 2", "solved 2"], lines


SPARSE_CHILD = textwrap.dedent(
    """
    import resource

    import numpy as np

    from nimbrel_cuda import _accel_array

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    n = 2**31 - 2
    broadcast = lambda value, length, dtype: np.broadcast_to(np.array(value, dtype=dtype), (length,))
    try:
        _accel_array.tests.test_sparse_cholesky_solve(broadcast(1.0, 1, float), broadcast(0, 1, np.int32),
                                                      broadcast(0, n + 1, np.int32), broadcast(1.0, n, float))
    except (MemoryError, RuntimeError) as error:
        print(type(error).__name__)
    print("alive", _accel_array.tests.test_sparse_cholesky_solve([4.0], [0], [0, 1], [2.0])[0])
    """
)


def test_sparse_solve_of_a_huge_broadcast_system_raises_under_an_address_space_limit(tmp_path):
    """rowptr of 2^31 - 1 entries, broadcast from one: its contiguous copy of
    8 GiB cannot be made under a 4 GiB limit (it was read through a null
    pointer before)."""
    assert run_child(tmp_path, SPARSE_CHILD) == ["MemoryError", "alive 0.5"]
