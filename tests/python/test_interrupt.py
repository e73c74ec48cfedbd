"""Ctrl-C stops a solve that would otherwise never end: KeyboardInterrupt is
raised within an iteration or so, the process stays usable, and the solver's
buffers and background thread are gone (a thread left joinable would end the
process with std::terminate instead).

Each case runs in a child process, which inherits NIMBREL_CPU_STRICT and so
runs on the device the rest of the tests use."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent(
    """
    import signal
    import sys

    import numpy as np

    from nimbrel_cuda import _accel_array

    # A parent started in the background may pass SIGINT on as ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    front_end, solver, mode = sys.argv[1:]
    rng = np.random.default_rng(0)
    n = 200
    M = rng.uniform(size=(n, n))
    a = np.full(n, 1.0 / n)
    if front_end == "torch":
        import torch
        from nimbrel_cuda import _accel_tensor

        solve = getattr(_accel_tensor.torch, solver)
        M, a = torch.from_numpy(M), torch.from_numpy(a)
    else:
        solve = getattr(_accel_array.numpy, solver)
    options = {"candidate_sinkhorn_iter": -1, "sparsity_pattern_cycle": 1} if solver == "sinkhorn_splr" else {}
    if mode == "candidate":
        # A background candidate of 2^31 - 1 sweeps, which the driver waits for.
        options = {"candidate_sinkhorn_iter": 2**31 - 1}

    class InterruptedWrite:
        # Ctrl-C landing in Python code that writes a verbose line.
        def write(self, text):
            if text.startswith("iter = 2"):
                raise KeyboardInterrupt
        def flush(self):
            pass

    verbose = 0
    if mode == "in-write":
        sys.stdout, verbose = InterruptedWrite(), 1
    print("solving", file=sys.__stdout__, flush=True)
    try:
        # tol 0: only max_iter, never reached, ends it
        solve(M, a, a, 0.01, 0.0, 2**31 - 1, verbose, **options)
    except KeyboardInterrupt:
        sys.stdout = sys.__stdout__
        print("interrupted", flush=True)
        again = solve(M, a, a, 0.01, 0.0, 3, 0, **({} if mode == "candidate" else options))
        print("solved again", again["niter"], flush=True)
        raise
    print("finished", flush=True)
    """
)

CASES = [
    ("numpy", "sinkhorn_bcd", "signal"),
    ("numpy", "sinkhorn_splr", "signal"),
    ("torch", "sinkhorn_bcd", "signal"),
    ("torch", "sinkhorn_splr", "signal"),
    ("numpy", "sinkhorn_splr", "in-write"),
    ("torch", "sinkhorn_splr", "in-write"),
    ("numpy", "sinkhorn_splr", "candidate"),
    ("torch", "sinkhorn_splr", "candidate"),
]


@pytest.mark.parametrize("front_end, solver, mode", CASES, ids=["-".join(case) for case in CASES])
def test_interrupt_stops_the_solve(tmp_path, front_end, solver, mode):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen(
        [sys.executable, str(script), front_end, solver, mode],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
    )
    try:
        # Imports (PyTorch's) take a while; the solve starts right after the line.
        assert child.stdout.readline() == "solving\n", child.stderr.read()
        if mode in ("signal", "candidate"):
            time.sleep(0.5)  # well into the solve
            child.send_signal(signal.SIGINT)
        # An iteration takes milliseconds; the rest is the second solve and the
        # interpreter's exit. An interrupt that is not acted on never ends.
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()

    assert out == "interrupted\nsolved again 3\n", err
    # the interpreter ends on the KeyboardInterrupt the solve raised
    traceback = err.strip().splitlines()
    assert traceback[-1] == "KeyboardInterrupt", err
    # raised by the long solve (in-write: from the write it called)
    call = "solve(M, a, a, 0.01, 0.0, 2**31 - 1, verbose, **options)"
    line = 1 + [text.strip() for text in CHILD.splitlines()].index(call)
    assert traceback[:3] == ["Traceback (most recent call last):", f'  File "{script}", line {line}, in <module>',
                             f"    {call}"], err
    assert child.returncode == -signal.SIGINT
