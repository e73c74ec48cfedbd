"""Histograms with empty bins: both front ends solve on the rows and columns of
positive weight and return the full-size plan, zero on the others, and the
full-size dual, -inf (log 0) on the others."""
import numpy as np
import ot
import pytest
import torch

from conftest import SAME_PATH_ATOL, SAME_PATH_RTOL, assert_meets_tolerance, make_problem, same_path
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

FRONT_ENDS = ["numpy", "torch"]
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]
N, MM = 9, 7

# Which entries of a and of b are zero.
PATTERNS = {
    "a-first": ([0], []),
    "a-last": ([N - 1], []),
    "a-several": ([1, 4, 5], []),
    "b-first": ([], [0]),
    "b-last": ([], [MM - 1]),
    "b-several": ([], [0, 2, 3]),
    "both": ([0, 6], [MM - 1]),
    "all-but-one-row": (list(range(1, N)), [2]),
}


def solve(front_end, solver, M, a, b, reg, *args, **kwargs):
    """The solver of one front end on float64 arrays; the result as arrays."""
    if front_end == "torch":
        to_tensor = lambda x: torch.from_numpy(np.ascontiguousarray(x))
        kwargs = {k: to_tensor(v) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}
        result = getattr(tensor_front_end, solver)(to_tensor(M), to_tensor(a), to_tensor(b), reg, *args, **kwargs)
        return {"niter": result["niter"], "plan": result["plan"].numpy(), "dual": result["dual"].numpy()}
    return getattr(array_front_end, solver)(M, a, b, reg, *args, **kwargs)


def problem_with_zeros(pattern, seed=5):
    M, a, b = make_problem(N, MM, seed=seed)
    zero_rows, zero_cols = PATTERNS[pattern]
    a[zero_rows] = 0.0
    b[zero_cols] = 0.0
    rows, cols = np.flatnonzero(a), np.flatnonzero(b)
    return M, a / a.sum(), b / b.sum(), rows, cols


def assert_zero_outside_the_support(result, rows, cols):
    plan, dual = result["plan"], result["dual"]
    assert plan.shape == (N, MM) and dual.shape == (N + MM,)
    dropped_rows = np.setdiff1d(np.arange(N), rows)
    dropped_cols = np.setdiff1d(np.arange(MM), cols)
    assert (plan[dropped_rows] == 0).all() and (plan[:, dropped_cols] == 0).all()
    assert (dual[dropped_rows] == -np.inf).all() and (dual[N + dropped_cols] == -np.inf).all()
    assert np.isfinite(dual[rows]).all() and np.isfinite(dual[N + cols]).all()


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_result_is_the_reduced_problems_spread_out(front_end, solver, pattern):
    M, a, b, rows, cols = problem_with_zeros(pattern)
    reg, tol = 0.1, 1e-9
    result = solve(front_end, solver, M, a, b, reg, tol, 5000)
    reduced = solve(front_end, solver, M[np.ix_(rows, cols)], a[rows], b[cols], reg, tol, 5000)

    assert list(result) == ["niter", "plan", "dual"]
    assert_zero_outside_the_support(result, rows, cols)
    assert 0 < result["niter"] < 5000
    if not same_path(solver):
        for plan in (result["plan"][np.ix_(rows, cols)], reduced["plan"]):
            assert_meets_tolerance(plan, a[rows], b[cols], tol)
        return
    assert result["niter"] == reduced["niter"]
    rtol, atol = SAME_PATH_RTOL, SAME_PATH_ATOL
    np.testing.assert_allclose(result["plan"][np.ix_(rows, cols)], reduced["plan"], rtol=rtol, atol=atol)
    np.testing.assert_allclose(result["dual"][rows], reduced["dual"][: rows.size], rtol=rtol, atol=atol)
    np.testing.assert_allclose(result["dual"][N + cols], reduced["dual"][rows.size :], rtol=rtol, atol=atol)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("pattern", ["a-first", "b-last", "both"])
def test_converges_to_pots_plan(front_end, solver, pattern):
    """Without the reduction BCD never met its tolerance and SPLR stopped at
    once with a NaN objective; POT takes the zero weights as they are."""
    M, a, b, rows, cols = problem_with_zeros(pattern, seed=11)
    reg, tol = 0.1, 1e-9
    result = solve(front_end, solver, M, a, b, reg, tol, 5000)
    assert 0 < result["niter"] < 5000
    plan = result["plan"]
    assert np.isfinite(plan).all()
    np.testing.assert_allclose(plan.sum(axis=1), a, atol=1e-8)
    np.testing.assert_allclose(plan.sum(axis=0), b, atol=1e-8)
    with np.errstate(divide="ignore"):
        expected = ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", stopThr=1e-13, numItermax=100000)
    np.testing.assert_allclose(plan, expected, rtol=1e-6, atol=1e-10)
    # the plan is the one the returned dual gives, -inf making the zeros
    dual = result["dual"]
    with np.errstate(invalid="ignore"):
        implied = np.exp((dual[:N, None] + dual[None, N:] - M) / reg)
    np.testing.assert_allclose(plan, implied, rtol=1e-12, atol=0)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("pattern", ["a-several", "both"])
def test_returned_dual_warm_starts_the_next_solve(front_end, solver, pattern):
    M, a, b, rows, cols = problem_with_zeros(pattern)
    reg = 0.05
    cold = solve(front_end, solver, M, a, b, reg, 1e-10, 20000)
    warm = solve(front_end, solver, M, a, b, reg, 1e-8, 20000, x0=cold["dual"])
    # BCD: the first iteration switches the marginal test on, the second stops;
    # SPLR: the start point already meets the tolerance
    assert warm["niter"] == (2 if solver == "sinkhorn_bcd" else 0)
    assert cold["niter"] > 10
    assert_zero_outside_the_support(warm, rows, cols)
    np.testing.assert_allclose(warm["plan"], cold["plan"], rtol=1e-6, atol=1e-10)

    # whatever x0 holds on the dropped entries is not read
    x0 = cold["dual"].copy()
    x0[np.flatnonzero(a == 0)] = np.nan
    x0[N + np.flatnonzero(b == 0)] = 7.0
    again = solve(front_end, solver, M, a, b, reg, 1e-8, 20000, x0=x0)
    assert again["niter"] == warm["niter"]
    np.testing.assert_allclose(again["plan"], warm["plan"], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_splr_size_limit_applies_to_the_support(front_end):
    """n + m - 1 = 46341 columns and rows in all, of which 11 carry mass."""
    n, m = 2, 46340
    rng = np.random.default_rng(0)
    M = rng.uniform(size=(n, m))
    a = np.array([0.5, 0.5])
    b = np.zeros(m)
    support = rng.choice(m, size=10, replace=False)
    b[support] = 0.1
    result = solve(front_end, "sinkhorn_splr", M, a, b, 0.1, 1e-8, 200)
    assert 0 < result["niter"] < 200
    plan = result["plan"]
    assert plan.shape == (n, m)
    np.testing.assert_allclose(plan.sum(axis=0), b, atol=1e-8)
    assert (plan[:, np.setdiff1d(np.arange(m), support)] == 0).all()

    b[:] = 1.0 / m  # every column carries mass: too large
    with pytest.raises(RuntimeError, match="^Problem too large for sinkhorn_splr"):
        solve(front_end, "sinkhorn_splr", M, a, b, 0.1)


@pytest.mark.parametrize("solver", SOLVERS)
def test_tensor_outputs_keep_the_dtype_of_M(solver):
    M, a, b, rows, cols = problem_with_zeros("both")
    result = getattr(tensor_front_end, solver)(
        torch.from_numpy(M).to(torch.float32), torch.from_numpy(a), torch.from_numpy(b).to(torch.float32), 0.1
    )
    assert result["plan"].dtype == torch.float32 and result["dual"].dtype == torch.float32
    as_arrays = {k: v.numpy() if isinstance(v, torch.Tensor) else v for k, v in result.items()}
    assert_zero_outside_the_support(as_arrays, rows, cols)
