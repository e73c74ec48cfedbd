"""The public calls `nimbrel_cuda.sinkhorn` and `sinkhorn2`: POT's problems give
POT's plans, POT's conventions hold (argument order, uniform weights for empty
ones, warnings, its keyword names), unknown keywords are refused, arrays and
tensors come back in their own kind, and epsilon scaling reaches what a direct
solve at small reg cannot. Their gradients: test_gradients.py."""
import warnings

import numpy as np
import ot
import pytest
import torch

import nimbrel_cuda
from conftest import make_problem

METHODS = ["splr", "bcd"]


def gaussians_1d(n=100):
    """POT's one-dimensional test problem: two Gaussian histograms on n bins,
    cost (i - j)^2 unnormalized."""
    x = np.arange(n, dtype=np.float64).reshape(-1, 1)
    a = ot.datasets.make_1D_gauss(n, m=20, s=5)
    b = ot.datasets.make_1D_gauss(n, m=60, s=10)
    return a, b, ot.dist(x, x)


def pot_problems():
    a, b, M = gaussians_1d(50)
    yield pytest.param(a, b, M / M.max(), 0.01, id="1d gaussians, cost scaled to max 1")
    rng = np.random.RandomState(0)
    xs, xt = rng.randn(40, 2), rng.randn(30, 2) + 1
    yield pytest.param(ot.unif(40), ot.unif(30), ot.dist(xs, xt), 1.0, id="point clouds, squared distances")
    M, a, b = make_problem(25, 35, seed=3)
    yield pytest.param(a, b, M, 0.05, id="random weights")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("a, b, M, reg", list(pot_problems()))
def test_plans_and_costs_equal_pots(a, b, M, reg, method):
    expected = ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", numItermax=100000, stopThr=1e-13)
    plan, log = nimbrel_cuda.sinkhorn(a, b, M, reg, method, tol=1e-12, max_iter=100000, log=True)
    assert log["converged"]
    np.testing.assert_allclose(plan, expected, rtol=0, atol=1e-10)
    cost = nimbrel_cuda.sinkhorn2(a, b, M, reg, method, tol=1e-12, max_iter=100000)
    assert type(cost) is np.float64  # a NumPy scalar, as POT's
    assert cost == pytest.approx(float(ot.sinkhorn2(a, b, M, reg, method="sinkhorn_log", stopThr=1e-13,
                                                    numItermax=100000)), rel=1e-9)


def test_defaults_follow_pot():
    """Method "auto" (SPLR at this reg: see test_auto.py), tol 1e-9 (POT's
    stopThr), empty weights uniform."""
    M, _, _ = make_problem(12, 9, seed=5)
    M *= 100  # reg 0.1 against a cost range of about 100: SPLR
    plan, log = nimbrel_cuda.sinkhorn([], [], M, 0.1, log=True)
    np.testing.assert_allclose(plan.sum(axis=1), np.full(12, 1 / 12), atol=1e-9)
    np.testing.assert_allclose(plan.sum(axis=0), np.full(9, 1 / 9), atol=1e-8)
    assert log["converged"] and log["method"] == "splr"
    # stopped at the first error below 1e-9: the tolerance
    assert log["err"][-1] < 1e-9 <= log["err"][-2]


def test_log_describes_the_solution():
    M, a, b = make_problem(15, 10, seed=6)
    reg = 0.05
    plan, log = nimbrel_cuda.sinkhorn(a, b, M, reg, "bcd", tol=1e-11, log=True)
    assert set(log) >= {"niter", "alpha", "beta", "log_u", "log_v", "converged", "row_error", "col_error", "err"}
    np.testing.assert_allclose(plan, np.exp((log["alpha"][:, None] + log["beta"][None, :] - M) / reg), rtol=1e-13)
    np.testing.assert_allclose(log["log_u"], log["alpha"] / reg)
    assert len(log["err"]) == log["niter"] and log["err"][-1] < 1e-11
    assert log["row_error"] == pytest.approx(np.linalg.norm(plan.sum(axis=1) - a), abs=1e-15)
    assert log["col_error"] == pytest.approx(np.linalg.norm(plan.sum(axis=0) - b), abs=1e-15)


@pytest.mark.parametrize("method", METHODS)
def test_warns_when_the_iteration_limit_stops_the_solve(method):
    M, a, b = make_problem(20, 15, seed=7)
    with pytest.warns(UserWarning, match="did not converge"):
        _, log = nimbrel_cuda.sinkhorn(a, b, M, 0.01, method, max_iter=3, log=True)
    assert log["niter"] == 3 and not log["converged"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nimbrel_cuda.sinkhorn(a, b, M, 0.01, method, max_iter=3, warn=False)
        nimbrel_cuda.sinkhorn2(a, b, M, 0.1, method)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"numIterMax": 10}, TypeError, r"{name}\(\) got unexpected keyword arguments: 'numIterMax'"),
        ({"stopthr": 1e-3, "tolerance": 1}, TypeError, r"{name}\(\) got .* 'stopthr', 'tolerance'"),
        ({"method": "sinkhorn_lg"}, ValueError, "method must be one of .* got 'sinkhorn_lg'"),
        ({"method": "bcd", "density": 0.5}, TypeError, "density apply to method='splr' only"),
        ({"max_iter": 10, "numItermax": 10}, TypeError, "both 'max_iter' and its POT name 'numItermax'"),
        ({"tol": 1e-3, "stopThr": 1e-3}, TypeError, "both 'tol' and its POT name 'stopThr'"),
    ],
    ids=["misspelled", "two unknown", "misspelled method", "SPLR option with BCD", "max_iter twice", "tol twice"],
)
def test_keywords_that_would_be_ignored_are_refused(kwargs, error, message):
    M, a, b = make_problem(6, 5, seed=8)
    for function in (nimbrel_cuda.sinkhorn, nimbrel_cuda.sinkhorn2):
        with pytest.raises(error, match=message.format(name=function.__name__)):
            function(a, b, M, 0.1, **kwargs)


def test_pot_keyword_names_mean_ours():
    M, a, b = make_problem(10, 8, seed=9)
    reg = 0.05
    ours, our_log = nimbrel_cuda.sinkhorn(a, b, M, reg, max_iter=4, tol=0.0, warn=False, log=True)
    pots, pot_log = nimbrel_cuda.sinkhorn(a, b, M, reg, numItermax=4, stopThr=0.0, warn=False, log=True)
    assert our_log["niter"] == pot_log["niter"] == 4
    np.testing.assert_allclose(pots, ours, rtol=1e-6, atol=1e-12)
    # POT's warm start is the scaled potentials (log u, log v).
    _, solution = nimbrel_cuda.sinkhorn(a, b, M, reg, "bcd", tol=1e-12, log=True)
    _, warm = nimbrel_cuda.sinkhorn(a, b, M, reg, "bcd", tol=1e-10, log=True,
                                    warmstart=(solution["log_u"], solution["log_v"]))
    assert warm["niter"] <= 2


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("method", METHODS)
def test_tensors_in_tensors_out(method, dtype):
    M, a, b = make_problem(12, 10, seed=10)
    expected = nimbrel_cuda.sinkhorn(a, b, M, 0.1, method, tol=1e-11)
    M_t, a_t, b_t = (torch.tensor(x, dtype=dtype) for x in (M, a, b))
    # float32 weights sum to their totals only within float32 rounding.
    tol = 1e-11 if dtype == torch.float64 else 1e-7
    plan, log = nimbrel_cuda.sinkhorn(a_t, b_t, M_t, 0.1, method, tol=tol, log=True)
    assert isinstance(plan, torch.Tensor) and plan.dtype == dtype and plan.device == M_t.device
    assert isinstance(log["alpha"], torch.Tensor)
    atol = 1e-9 if dtype == torch.float64 else 1e-6
    np.testing.assert_allclose(plan.double().numpy(), expected, rtol=0, atol=atol)
    cost = nimbrel_cuda.sinkhorn2(a_t, b_t, M_t, 0.1, method, tol=tol)
    assert isinstance(cost, torch.Tensor) and cost.dim() == 0 and cost.dtype == dtype
    # Empty weights are uniform for tensors too.
    uniform = nimbrel_cuda.sinkhorn([], [], M_t, 0.1, method, tol=tol)
    assert uniform.dtype == dtype
    np.testing.assert_allclose(uniform.double().sum(dim=1).numpy(), np.full(12, 1 / 12), atol=atol)


def test_integer_tensor_costs_give_float64_results():
    M, a, b = make_problem(6, 5, seed=15)
    M_int = torch.from_numpy(np.rint(M * 10)).to(torch.int64)
    expected = nimbrel_cuda.sinkhorn(a, b, M_int.numpy().astype(np.float64), 1.0, tol=1e-11)
    plan = nimbrel_cuda.sinkhorn(torch.tensor(a), torch.tensor(b), M_int, 1.0, tol=1e-11)
    cost = nimbrel_cuda.sinkhorn2(torch.tensor(a), torch.tensor(b), M_int, 1.0, tol=1e-11)
    assert plan.dtype == cost.dtype == torch.float64
    np.testing.assert_allclose(plan.numpy(), expected, rtol=0, atol=1e-12)
    assert float(cost) == pytest.approx(float((expected * M_int.numpy()).sum()), rel=1e-12)


def test_mixing_arrays_and_tensors_is_refused():
    M, a, b = make_problem(5, 4, seed=11)
    with pytest.raises(TypeError, match="tensors only when M is one"):
        nimbrel_cuda.sinkhorn(torch.tensor(a), b, M, 0.1)


def test_epsilon_scaling_reaches_the_exact_cost_where_a_direct_solve_cannot():
    """POT's 1-D Gaussians on 100 bins, cost (i - j)^2 up to 9801, reg 1e-3:
    the plan's entries span e^(9801 / 1e-3)."""
    a, b, M = gaussians_1d(100)
    exact = ot.emd2(a, b, M)
    with pytest.warns(UserWarning, match="did not converge. At a reg this small .* epsilon_scaling=True"):
        direct, direct_log = nimbrel_cuda.sinkhorn2(a, b, M, 1e-3, "splr", max_iter=200, epsilon_scaling=False,
                                                    log=True)
    assert not direct_log["converged"]
    assert np.isfinite(direct)
    cost, log = nimbrel_cuda.sinkhorn2(a, b, M, 1e-3, "splr", epsilon_scaling=True, log=True)
    assert log["converged"]
    assert cost == pytest.approx(exact, rel=1e-6)
    assert len(log["err"]) == log["niter"]  # every rung's iterations count


@pytest.mark.parametrize("as_tensor", [False, True], ids=["numpy", "torch"])
def test_epsilon_scaling_ends_on_infinite_costs(as_tensor):
    """+inf marks pairs that may not be matched; the ladder starts from the
    range of the finite costs (before, an infinite range never ended it)."""
    from nimbrel_cuda._solve import _ladder

    assert _ladder(1e-6, 3.0, True) == pytest.approx([1e-3, 1e-4, 1e-5, 1e-6])
    assert _ladder(1e-6, np.inf, True) == [1e-6]
    M = np.array([[0.0, np.inf, 2.0], [1.0, 0.0, np.inf], [np.inf, 3.0, 0.0]])
    a = np.full(3, 1 / 3)
    if as_tensor:
        M, a = torch.from_numpy(M), torch.from_numpy(a)
    plan, log = nimbrel_cuda.sinkhorn(a, a, M, 1e-6, epsilon_scaling=True, log=True)
    assert log["epsilon_scaling"]
    assert plan[0, 1] == 0 and plan[1, 2] == 0 and plan[2, 0] == 0
    np.testing.assert_allclose(np.asarray(plan).sum(axis=1), np.full(3, 1 / 3), atol=1e-9)


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_an_infinite_cost_is_a_pair_without_mass(kind):
    """+inf in M forbids the pair: the plan is 0 there, and the cost and its
    gradient are those of the same problem with a cost there so large that
    exp(-cost / reg) is 0 (POT's cost would be 0 * inf = NaN)."""
    M, a, b = make_problem(7, 6, seed=16)
    forbidden, large = M.copy(), M.copy()
    forbidden[2, 4] = np.inf
    large[2, 4] = 1e4  # exp(-1e5) underflows to 0, like exp(-inf)
    # the same solver for both (the rule of "auto" would see a range of 1e4)
    same = dict(method="bcd", epsilon_scaling=False, tol=1e-12)
    results = []
    for cost_matrix in (forbidden, large):
        if kind == "torch":
            M_t = torch.tensor(cost_matrix, requires_grad=True)
            cost = nimbrel_cuda.sinkhorn2(torch.tensor(a), torch.tensor(b), M_t, 0.1, **same)
            cost.backward()
            results.append((float(cost.detach()), M_t.grad.numpy()))
        else:
            results.append((float(nimbrel_cuda.sinkhorn2(a, b, cost_matrix, 0.1, **same)), None))
    (cost, grad), (expected, expected_grad) = results
    assert np.isfinite(cost) and cost == pytest.approx(expected, rel=1e-12)
    if kind == "torch":
        assert np.isfinite(grad).all() and grad[2, 4] == 0.0
        np.testing.assert_allclose(grad, expected_grad, rtol=0, atol=1e-12)  # the same solve, the same arithmetic
