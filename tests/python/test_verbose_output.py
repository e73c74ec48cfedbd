"""The verbose output of both front ends goes through Python's sys.stdout, so
that Jupyter and contextlib.redirect_stdout see it, and a sys.stdout that
fails is reported like print() reports it."""
import contextlib
import io
import re

import numpy as np
import pytest
import torch

from conftest import make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

NUMBER = r"-?(?:inf|nan|\d+(?:\.\d+)?(?:e[+-]\d+)?)"
FRONT_ENDS = ["numpy", "torch"]
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]


def solver_of(front_end, solver):
    """The front end's function and a converter of its array arguments."""
    if front_end == "torch":
        return getattr(tensor_front_end, solver), torch.from_numpy
    return getattr(array_front_end, solver), lambda x: x


def report(name, max_iter, niter):
    return [
        f"{name} (CUDA implementation) completed",
        "Input shape: [12 x 9]",
        "Regularization parameter: 0.1",
        "Tolerance: 0",
        f"Max iterations: {max_iter}",
        f"Actual iterations: {niter}",
        "Warning: Maximum iterations reached without convergence",
    ]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_redirect_stdout_receives_iteration_lines_and_report(front_end, solver, capfd):
    solve, convert = solver_of(front_end, solver)
    M, a, b = (convert(x) for x in make_problem(12, 9, seed=4))
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        result = solve(M, a, b, 0.1, 0.0, 3, 1)
    assert result["niter"] == 3
    lines = captured.getvalue().split("\n")
    iteration_lines = 3 if solver == "sinkhorn_splr" else 0
    for i in range(iteration_lines):
        assert re.fullmatch(rf"iter = {i}, objval = {NUMBER}, \|\|grad\|\| = {NUMBER}", lines[i]), lines[i]
    name = f"torch_{solver}" if front_end == "torch" else solver
    assert lines[iteration_lines:] == report(name, 3, 3) + [""]
    # nothing went around sys.stdout to the process's standard output
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_failing_stdout_raises_its_error_and_later_reports_still_print(front_end, solver):
    """A closed stream makes print() raise ValueError; the solve does the same,
    and the next solve prints in full (the C++ stream is not left failed)."""
    solve, convert = solver_of(front_end, solver)
    M, a, b = (convert(x) for x in make_problem(12, 9, seed=4))
    closed = io.StringIO()
    closed.close()
    with contextlib.redirect_stdout(closed), pytest.raises(ValueError, match="closed file"):
        solve(M, a, b, 0.1, 0.0, 3, 1)

    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        solve(M, a, b, 0.1, 0.0, 2, 1)
    name = f"torch_{solver}" if front_end == "torch" else solver
    assert captured.getvalue().split("\n")[-8:] == report(name, 2, 2) + [""]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_quiet_solve_does_not_touch_stdout(front_end):
    """verbose 0 leaves sys.stdout alone: even an unusable one does no harm."""
    solve, convert = solver_of(front_end, "sinkhorn_splr")
    M, a, b = (convert(x) for x in make_problem(12, 9, seed=4))
    closed = io.StringIO()
    closed.close()
    with contextlib.redirect_stdout(closed):
        result = solve(M, a, b, 0.1, 1e-8, 100, 0)
    assert 0 < result["niter"] < 100
    assert np.isfinite(np.asarray(result["plan"])).all()
