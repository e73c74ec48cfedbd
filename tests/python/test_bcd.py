"""The block-coordinate Sinkhorn solver seen from Python: iteration count,
stopping rule, start point, verbose report, and agreement with POT."""
import numpy as np
import ot
import pytest
from scipy.special import logsumexp

from conftest import make_problem


def row_error(plan, a):
    return np.linalg.norm(plan.sum(axis=1) - a)


def column_error(plan, b):
    return np.linalg.norm(plan.sum(axis=0) - b)


def block_updates(M, a, b, reg, alpha, beta):
    """One exact alpha update followed by one exact beta update."""
    alpha = reg * (np.log(a) - logsumexp((beta[None, :] - M) / reg, axis=1))
    beta = reg * (np.log(b) - logsumexp((alpha[:, None] - M) / reg, axis=0))
    return alpha, beta


def iterate_difference(alpha, beta, alpha_prev, beta_prev):
    """Distance between two dual vectors once each is moved along
    (+1 on alpha, -1 on beta) to equal alpha and beta sums."""
    s = (beta.sum() - alpha.sum() - beta_prev.sum() + alpha_prev.sum()) / (alpha.size + beta.size)
    return np.sqrt(((alpha - alpha_prev + s) ** 2).sum() + ((beta - beta_prev - s) ** 2).sum())


def expected_iterations(M, a, b, reg, tol, max_iter):
    """Iteration count of the stopping rule: the cheap iterate difference until
    it falls below 10 * tol, from the next iteration on the row-marginal error
    until it falls below tol."""
    alpha, beta = np.zeros(M.shape[0]), np.zeros(M.shape[1])
    marginal_test = False
    for k in range(1, max_iter + 1):
        alpha_prev, beta_prev = alpha, beta
        alpha, beta = block_updates(M, a, b, reg, alpha, beta)
        if not marginal_test:
            marginal_test = iterate_difference(alpha, beta, alpha_prev, beta_prev) < 10 * tol
        elif row_error(np.exp((alpha[:, None] + beta[None, :] - M) / reg), a) < tol:
            return k
    return max_iter


# A mass of 0.75 is solved as it is: the masses are scaled by the power of two
# nearest their total, 1. (A mass of 0.5 would be solved as 1, where the zero
# start is the solution and the first iteration moves nothing.)
def test_one_by_one_problem_takes_three_iterations(sinkhorn_bcd):
    result = sinkhorn_bcd(np.zeros((1, 1)), np.array([0.75]), np.array([0.75]), 1.0, 1e-6, 10)
    assert result["niter"] == 3
    np.testing.assert_allclose(result["plan"], [[0.75]], rtol=1e-15)
    np.testing.assert_allclose(result["dual"], [np.log(0.75), 0.0], rtol=1e-15, atol=1e-15)


def test_one_by_one_problem_of_mass_one_half_is_solved_at_once(sinkhorn_bcd):
    result = sinkhorn_bcd(np.zeros((1, 1)), np.array([0.5]), np.array([0.5]), 1.0, 1e-6, 10)
    assert result["niter"] == 2
    np.testing.assert_allclose(result["plan"], [[0.5]], rtol=1e-15)
    np.testing.assert_allclose(result["dual"], [np.log(0.5), 0.0], rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("max_iter", [0, -3])
@pytest.mark.parametrize("with_x0", [False, True])
def test_no_iteration_returns_the_start_point(sinkhorn_bcd, problem, max_iter, with_x0):
    M, a, b = problem
    n, m = M.shape
    reg = 0.25
    x0 = np.linspace(-0.2, 0.3, n + m) if with_x0 else np.zeros(n + m)
    result = sinkhorn_bcd(M, a, b, reg, 1e-6, max_iter, **({"x0": x0} if with_x0 else {}))
    assert result["niter"] == 0
    np.testing.assert_array_equal(result["dual"], x0)
    np.testing.assert_allclose(result["plan"], np.exp(((x0[:n, None] + x0[None, n:]) - M) / reg), rtol=1e-14)


@pytest.mark.parametrize("n, m, reg", [(1, 1, 1.0), (5, 3, 0.3), (40, 60, 0.05)])
def test_x0_with_one_iteration_gives_one_block_update_from_x0(sinkhorn_bcd, n, m, reg):
    M, a, b = make_problem(n, m, seed=n + m)
    x0 = np.random.default_rng(5).normal(scale=0.2, size=n + m)
    result = sinkhorn_bcd(M, a, b, reg, 1e-6, 1, x0=x0)
    assert result["niter"] == 1
    alpha, beta = block_updates(M, a, b, reg, x0[:n], x0[n:])
    np.testing.assert_allclose(result["dual"], np.concatenate([alpha, beta]), rtol=1e-12, atol=1e-13)


def test_warm_start_from_the_solution_stops_at_the_second_iteration(sinkhorn_bcd):
    """The first iteration only switches the marginal test on; the second stops."""
    M, a, b = make_problem(30, 20, seed=8)
    solved = sinkhorn_bcd(M, a, b, 0.05, 1e-12, 100000)
    assert solved["niter"] > 10
    warm = sinkhorn_bcd(M, a, b, 0.05, 1e-8, 100, x0=solved["dual"])
    assert warm["niter"] == 2
    cold = sinkhorn_bcd(M, a, b, 0.05, 1e-8, 100)
    assert cold["niter"] > 10


@pytest.mark.parametrize("max_iter", [1, 2, 17])
def test_zero_tolerance_runs_max_iter(sinkhorn_bcd, problem, max_iter):
    M, a, b = problem
    assert sinkhorn_bcd(M, a, b, 0.5, 0.0, max_iter)["niter"] == max_iter


@pytest.mark.parametrize(
    "n, m, reg, tol, seed",
    [(8, 8, 0.1, 1e-6, 0), (25, 10, 0.05, 1e-4, 1), (10, 25, 0.05, 1e-8, 2), (40, 40, 0.02, 1e-6, 3)],
)
def test_stops_at_the_first_iteration_below_tol(sinkhorn_bcd, n, m, reg, tol, seed):
    M, a, b = make_problem(n, m, seed=seed)
    result = sinkhorn_bcd(M, a, b, reg, tol, 10000)
    assert result["niter"] == expected_iterations(M, a, b, reg, tol, 10000)
    assert row_error(result["plan"], a) < tol


@pytest.mark.parametrize("n, m", [(1, 7), (13, 13), (30, 45), (64, 20)])
@pytest.mark.parametrize("reg", [0.5, 0.05])
def test_converged_plan_and_duals_match_pot(sinkhorn_bcd, n, m, reg):
    M, a, b = make_problem(n, m, seed=n * 100 + m)
    tol = 1e-9
    result = sinkhorn_bcd(M, a, b, reg, tol, 100000)
    plan, dual = result["plan"], result["dual"]
    assert result["niter"] < 100000
    assert row_error(plan, a) < tol
    assert column_error(plan, b) < tol  # exact up to rounding after the beta update

    pot_plan, log = ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", stopThr=1e-13, numItermax=100000, log=True)
    np.testing.assert_allclose(plan, pot_plan, rtol=1e-6, atol=1e-11)
    # POT's potentials are in units of reg; duals agree up to alpha + c, beta - c
    shift_alpha = dual[:n] - reg * log["log_u"]
    shift_beta = dual[n:] - reg * log["log_v"]
    c = shift_alpha.mean()
    np.testing.assert_allclose(shift_alpha, c, atol=1e-8)
    np.testing.assert_allclose(shift_beta, -c, atol=1e-8)


@pytest.mark.parametrize("iterations", [1, 2, 9])
def test_each_iteration_matches_pot_on_the_transposed_problem(sinkhorn_bcd, iterations):
    """POT updates columns first; on the transposed problem it runs the same
    sequence of block updates, so both agree iterate by iterate."""
    n, m, reg = 12, 17, 0.1
    M, a, b = make_problem(n, m, seed=11)
    result = sinkhorn_bcd(M, a, b, reg, 0.0, iterations)
    pot_plan, log = ot.sinkhorn(
        b, a, np.ascontiguousarray(M.T), reg, method="sinkhorn_log", stopThr=0.0, numItermax=iterations,
        log=True, warn=False,
    )
    np.testing.assert_allclose(result["plan"], pot_plan.T, rtol=1e-11, atol=1e-300)
    np.testing.assert_allclose(result["dual"][:n], reg * log["log_v"], rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(result["dual"][n:], reg * log["log_u"], rtol=1e-11, atol=1e-14)


REPORT = (
    "sinkhorn_bcd (CUDA implementation) completed\n"
    "Input shape: [1 x 1]\n"
    "Regularization parameter: {reg}\n"
    "Tolerance: {tol}\n"
    "Max iterations: {max_iter}\n"
    "Actual iterations: {niter}\n"
)
WARNING = "Warning: Maximum iterations reached without convergence\n"


@pytest.mark.parametrize(
    "reg, tol, max_iter, verbose, expected",
    [
        (1.0, 1e-6, 1000, 1, REPORT.format(reg="1", tol="1e-06", max_iter=1000, niter=3)),
        (0.1, 1e-4, 50, 2, REPORT.format(reg="0.1", tol="0.0001", max_iter=50, niter=3)),
        (1000.0, 1e-5, 7, 1, REPORT.format(reg="1000", tol="1e-05", max_iter=7, niter=3)),
        (1234567.0, 0.5, 4, 1, REPORT.format(reg="1.23457e+06", tol="0.5", max_iter=4, niter=3)),
        (2.5e-05, 1.23456789e-07, 9, 1, REPORT.format(reg="2.5e-05", tol="1.23457e-07", max_iter=9, niter=3)),
        # converging in the last allowed iteration still prints the warning
        (1.0, 1e-6, 3, 1, REPORT.format(reg="1", tol="1e-06", max_iter=3, niter=3) + WARNING),
        (1.0, 1e-6, 2, 1, REPORT.format(reg="1", tol="1e-06", max_iter=2, niter=2) + WARNING),
        (1.0, 0.0, 5, 1, REPORT.format(reg="1", tol="0", max_iter=5, niter=5) + WARNING),
        (1.0, 1e-6, 0, 1, REPORT.format(reg="1", tol="1e-06", max_iter=0, niter=0) + WARNING),
        (1.0, 1e-6, -1, 1, REPORT.format(reg="1", tol="1e-06", max_iter=-1, niter=0)),
        (1.0, 1e-6, 0, 0, ""),
        (1.0, 1e-6, 1000, -1, ""),
    ],
)
def test_verbose_report(sinkhorn_bcd, capfd, reg, tol, max_iter, verbose, expected):
    sinkhorn_bcd(np.zeros((1, 1)), [0.75], [0.75], reg, tol, max_iter, verbose)
    out, err = capfd.readouterr()
    assert out == expected
    assert err == ""


def test_verbose_report_shows_the_shape(sinkhorn_bcd, capfd):
    M, a, b = make_problem(4, 9)
    sinkhorn_bcd(M, a, b, 0.5, verbose=1)
    assert capfd.readouterr().out.splitlines()[1] == "Input shape: [4 x 9]"
