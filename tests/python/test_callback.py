"""The raw solvers' "callback" keyword: called after every iteration with what
the driver reports, a true return value stops the solve there, an exception it
raises is raised instead of a result."""
import math

import numpy as np
import pytest
import torch

from conftest import make_problem
from nimbrel_cuda import _accel_array, _accel_tensor

SOLVERS = [
    pytest.param(_accel_array.numpy.sinkhorn_bcd, np.asarray, id="numpy-bcd"),
    pytest.param(_accel_array.numpy.sinkhorn_splr, np.asarray, id="numpy-splr"),
    pytest.param(_accel_tensor.torch.sinkhorn_bcd, torch.tensor, id="torch-bcd"),
    pytest.param(_accel_tensor.torch.sinkhorn_splr, torch.tensor, id="torch-splr"),
]


@pytest.fixture
def problem():
    return make_problem(14, 11, seed=21)


@pytest.mark.parametrize("solve, convert", SOLVERS)
def test_sees_every_iteration(solve, convert, problem):
    calls = []
    result = solve(*map(convert, problem), 0.05, 1e-10, 500, callback=lambda *report: calls.append(report))
    assert 0 < result["niter"] < 500
    assert [call[0] for call in calls] == list(range(1, result["niter"] + 1))
    assert calls[-1][1] < 1e-10
    is_bcd = "bcd" in solve.__name__
    assert all(math.isnan(call[2]) == is_bcd for call in calls)


@pytest.mark.parametrize("solve, convert", SOLVERS)
def test_true_return_stops_and_exceptions_propagate(solve, convert, problem):
    stopped = solve(*map(convert, problem), 0.05, 0.0, 500, callback=lambda iteration, error, objective: iteration == 4)
    assert stopped["niter"] == 4

    def fail(iteration, error, objective):
        if iteration == 2:
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        solve(*map(convert, problem), 0.05, 0.0, 500, callback=fail)
    with pytest.raises(TypeError, match="callback must be callable"):
        solve(*map(convert, problem), 0.05, callback=3)
