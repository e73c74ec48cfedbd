"""Weights of any total solve as weights of total 1 do: the front ends solve
with the masses scaled to about 1 and report in the caller's scale. The plan
scales with the mass, alpha moves by reg * log of it, tol and the error a
callback sees are relative to the total mass, and the objective is the
caller's. Before, a total of 1e-300 met the absolute tolerance at once and a
total of 1e300 overflowed at the start, both reported as converged."""
import math

import numpy as np
import pytest
import torch

from conftest import make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

FRONT_ENDS = ["numpy", "torch"]
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]
TOTALS = [1e-300, 1e300, 3.0, 2.0**-1000, 1e-5 * (1 + 2**-40)]
REG, TOL, MAX_ITER = 0.05, 1e-9, 1000


def call(front_end, solver, M, a, b, **kwargs):
    if front_end == "torch":
        M, a, b = (torch.from_numpy(x) for x in (M, a, b))
        return getattr(tensor_front_end, solver)(M, a, b, REG, TOL, MAX_ITER, **kwargs)
    return getattr(array_front_end, solver)(M, a, b, REG, TOL, MAX_ITER, **kwargs)


@pytest.mark.parametrize("total", TOTALS, ids=lambda t: f"{t:g}")
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_weights_of_any_total_solve_as_weights_of_total_one(front_end, solver, total):
    M, a, b = make_problem(7, 5, seed=4)
    n = a.size
    unit = call(front_end, solver, M, a, b)
    reports = []
    scaled = call(front_end, solver, M, a * total, b * total, callback=lambda *report: reports.append(report))
    plan, dual = np.asarray(scaled["plan"]), np.asarray(scaled["dual"])

    # Converged, by the tolerance relative to the total mass.
    assert 0 < scaled["niter"] < MAX_ITER and reports[-1][1] < TOL
    assert np.linalg.norm(plan.sum(axis=1) / total - a) < TOL * (1 + 1e-9)
    # Both solves stop within the tolerance of one solution: their plans
    # (marginal errors below TOL) and duals (the plan's logarithm times reg,
    # on entries of at least 1e-3) are that close too.
    np.testing.assert_allclose(plan / total, unit["plan"], rtol=0, atol=10 * TOL)
    shift = REG * math.log(total)
    np.testing.assert_allclose(dual[:n] - shift, unit["dual"][:n], rtol=0, atol=1e3 * REG * TOL)
    np.testing.assert_allclose(dual[n:], unit["dual"][n:], rtol=0, atol=1e3 * REG * TOL)
    if solver == "sinkhorn_splr":
        # f = reg sum(P) - <alpha, a> - <beta, b>: the total times the unit
        # problem's, less reg log(total) per unit of mass.
        unit_objective = []
        call(front_end, solver, M, a, b, callback=lambda *report: unit_objective.append(report[2]))
        expected = total * (unit_objective[-1] - shift)
        assert reports[-1][2] == pytest.approx(expected, rel=1e-9, abs=1e-9 * total)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_initial_point_is_taken_in_the_callers_scale(front_end, solver):
    """The solution for total 1e300 restarts where it is: its alpha includes
    the shift, which the front end takes out before the core sees it."""
    M, a, b = make_problem(7, 5, seed=4)
    total = 1e300
    solved = call(front_end, solver, M, a * total, b * total)
    x0 = np.asarray(solved["dual"])
    again = call(front_end, solver, M, a * total, b * total,
                 x0=torch.from_numpy(x0) if front_end == "torch" else x0)
    assert again["niter"] <= 2
    np.testing.assert_allclose(np.asarray(again["plan"]) / total, np.asarray(solved["plan"]) / total, atol=10 * TOL)
