"""SPLR on problems where quasi-Newton steps overflow or the objective's changes
drown in rounding: it never hands back a non-finite plan as a result, and it
reaches every tolerance block-coordinate Sinkhorn reaches."""
import numpy as np
import pytest

from conftest import make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end
from test_splr import gradient, objective

splr = array_front_end.sinkhorn_splr
bcd = array_front_end.sinkhorn_bcd


def uniform_costs():
    """Uniform costs on [0, 1], 50 x 40, uniform weights."""
    M = np.random.default_rng(1).uniform(0, 1, (50, 40))
    return M, np.full(50, 1 / 50), np.full(40, 1 / 40)


FAR_X0 = np.concatenate([np.full(50, 10.0), np.zeros(40)])


# Each of these ended with objval = inf and an Inf plan reported as a result:
# a tiny regularization (at iteration 77), no Hessian shift (at iteration 2),
# and a start whose plan overflows (at once). A step that overflows is now
# replaced by a Sinkhorn sweep from the point before it.
@pytest.mark.parametrize(
    "reg, max_iter, options",
    [
        pytest.param(1e-6, 100, {}, id="reg 1e-6"),
        pytest.param(1e-3, 30, {"shift": 0}, id="reg 1e-3 without shift"),
        pytest.param(1e-2, 1000, {"x0": FAR_X0}, id="x0 with alpha 10"),
    ],
)
def test_overflowing_steps_are_not_taken(reg, max_iter, options):
    M, a, b = uniform_costs()
    result = splr(M, a, b, reg, max_iter=max_iter, **options)
    dual, plan = result["dual"], result["plan"]
    assert np.isfinite(dual).all()
    assert np.isfinite(plan).all()
    assert np.isfinite(objective(M, a, b, reg, dual))
    if result["niter"] < max_iter:
        assert np.linalg.norm(gradient(plan, a, b)) < 1e-6


def test_start_that_overflows_still_converges_to_the_solution():
    M, a, b = uniform_costs()
    result = splr(M, a, b, 1e-2, x0=FAR_X0)
    assert result["niter"] < 1000
    reference = bcd(M, a, b, 1e-2, tol=1e-9, max_iter=100000)
    np.testing.assert_allclose(result["plan"], reference["plan"], atol=1e-6)


def tight_problems():
    M, a, b = uniform_costs()
    yield pytest.param(M, a, b, 0.1, id="uniform costs 50x40 reg 0.1")
    M, a, b = make_problem(100, 80, seed=2)
    yield pytest.param(M, a, b, 0.05, id="point clouds 100x80 reg 0.05")
    yield pytest.param(M, a, b, 0.01, id="point clouds 100x80 reg 0.01")


# Below a gradient norm of about 1e-9 the objective's decrease along a step is
# rounding, and the Wolfe decrease test used to fail at random: SPLR ran to
# max_iter. The slopes, still accurate, now decide there.
@pytest.mark.parametrize("tol", [1e-9, 1e-10, 1e-12])
@pytest.mark.parametrize("M, a, b, reg", list(tight_problems()))
def test_reaches_the_tolerances_bcd_reaches(M, a, b, reg, tol):
    reference = bcd(M, a, b, reg, tol=tol, max_iter=100000)
    assert reference["niter"] < 100000
    result = splr(M, a, b, reg, tol=tol, max_iter=500)
    assert result["niter"] < 500
    # The host's sums round differently from the device's.
    assert np.linalg.norm(gradient(result["plan"], a, b)) < tol + 1e-14
    np.testing.assert_allclose(result["plan"], reference["plan"], atol=10 * tol)
