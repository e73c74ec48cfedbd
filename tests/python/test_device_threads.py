"""The CPU device's host threads: one pool per process whichever extension
modules are loaded, and as many threads as the CPUs the process may use (its
affinity mask, its cgroup's CPU quota) unless NIMBREL_CPU_THREADS says
otherwise. The pool is made once per process, so each case runs in a child
process (which inherits NIMBREL_CPU_STRICT)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Kernels on the emulator run on the pool whichever modules are loaded.
EMULATED = os.environ.get("NIMBREL_CPU_KERNELS") == "emulate"

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent(
    """
    import json
    import os
    import sys

    cpus, modules = sys.argv[1], sys.argv[2].split(",")
    if cpus:
        os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
    from conftest import make_problem, pool_helper_threads

    M, a, b = make_problem(40, 30)
    if "array" in modules:
        from nimbrel_cuda import _accel_array
        _accel_array.numpy.sinkhorn_bcd(M, a, b, 0.05)
    if "tensor" in modules:
        import torch
        from nimbrel_cuda import _accel_tensor
        _accel_tensor.torch.sinkhorn_bcd(*(torch.from_numpy(x) for x in (M, a, b)), 0.05)
    with open("/proc/self/maps") as maps:
        libraries = {line.split()[-1] for line in maps if "libnimbrel_cpu_device" in line}
    print(json.dumps({"helpers": pool_helper_threads(), "libraries": len(libraries)}))
    """
)

FIRST_CPU = str(min(os.sched_getaffinity(0)))


def run_child(cpus, modules, threads_variable):
    env = dict(os.environ)
    env.pop("NIMBREL_CPU_THREADS", None)
    if threads_variable is not None:
        env["NIMBREL_CPU_THREADS"] = threads_variable
    done = subprocess.run([sys.executable, "-c", CHILD, cpus, modules], cwd=HERE, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.parametrize(
    "cpus, modules, threads_variable, helpers",
    [
        # Both modules solve on one pool of the variable's three threads
        # (two pools would have four helpers).
        ("", "array,tensor", "3", 2),
        # Once the tensor module is loaded, host kernels run on PyTorch's
        # threads: the pool starts only for kernels on the emulator.
        ("", "tensor", "3", 2 if EMULATED else 0),
        # One CPU in the affinity mask: the launching thread alone.
        (FIRST_CPU, "array", None, 0),
        (FIRST_CPU, "array,tensor", None, 0),
        # The variable is the user's choice, over the affinity mask.
        (FIRST_CPU, "array", "2", 1),
    ],
)
def test_pool_threads_follow_the_cpus_and_the_variable(cpus, modules, threads_variable, helpers):
    result, _ = run_child(cpus, modules, threads_variable)
    assert result == {"helpers": helpers, "libraries": 1}


@pytest.mark.parametrize("bad", ["0", "many", "-2", "4097"])
def test_bad_thread_count_is_reported_and_ignored(bad):
    result, stderr = run_child(FIRST_CPU, "array", bad)
    assert f"cpu device: ignoring NIMBREL_CPU_THREADS={bad} (expected an integer from 1 to 4096)" in stderr
    assert result == {"helpers": 0, "libraries": 1}
