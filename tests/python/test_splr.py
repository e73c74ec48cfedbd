"""The sparse-plus-low-rank quasi-Newton solver seen from Python: convergence
against block-coordinate Sinkhorn and POT, the driver's edge cases, the keyword
options of the front end and the verbose reports."""
import math
import re

import numpy as np
import ot
import pytest
from scipy.special import logsumexp

from conftest import assert_meets_tolerance, make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end

splr = array_front_end.sinkhorn_splr
bcd = array_front_end.sinkhorn_bcd

NUMBER = r"(-?(?:inf|nan|\d+(?:\.\d+)?(?:e[+-]\d+)?))"
RULE = "==========================================================="


def random_cost_problem(n, m, seed):
    """Uniform random costs in [0, 1) and random positive weights summing to 1."""
    rng = np.random.default_rng(seed)
    M = rng.uniform(size=(n, m))
    a = rng.uniform(0.5, 1.5, size=n)
    b = rng.uniform(0.5, 1.5, size=m)
    return M, a / a.sum(), b / b.sum()


def plan_of(M, dual, reg):
    n = M.shape[0]
    return np.exp((dual[:n, None] + dual[None, n:] - M) / reg)


def gradient(plan, a, b):
    """Gradient of the dual objective on the free coordinates (beta_{m-1} excluded)."""
    return np.concatenate([plan.sum(axis=1) - a, (plan.sum(axis=0) - b)[:-1]])


def objective(M, a, b, reg, dual):
    n = M.shape[0]
    return reg * plan_of(M, dual, reg).sum() - a @ dual[:n] - b @ dual[n:]


def gauge(alpha, beta):
    """alpha + c, beta - c with c chosen so that the last beta is 0."""
    c = beta[-1]
    return np.concatenate([alpha + c, beta - c])


def initial_point(M, a, reg):
    """The start without x0: beta = 0 and alpha optimal for it."""
    alpha = reg * (np.log(a) - logsumexp(-M / reg, axis=1))
    return np.concatenate([alpha, np.zeros(M.shape[1])])


def assert_g_format(text):
    """A double printed in the stream's default format (like %g)."""
    assert text == "%g" % float(text), text


@pytest.fixture
def small():
    return make_problem(12, 9, seed=4)


# ---------------------------------------------------------------------------
# Convergence


@pytest.mark.parametrize("cost", ["random", "clouds"])
@pytest.mark.parametrize("reg", [0.01, 0.001])
def test_converges_to_the_plan_and_duals_of_bcd_and_pot(cost, reg):
    M, a, b = random_cost_problem(30, 40, seed=1) if cost == "random" else make_problem(60, 50, seed=2)
    n, m = M.shape
    tol = 1e-11
    result = splr(M, a, b, reg, tol, 1000)
    assert 0 < result["niter"] < 1000
    plan, dual = result["plan"], result["dual"]
    assert plan.shape == (n, m) and plan.flags["C_CONTIGUOUS"]
    assert dual.shape == (n + m,)
    assert dual[-1] == 0.0
    np.testing.assert_allclose(plan, plan_of(M, dual, reg), rtol=1e-12, atol=1e-300)
    assert np.linalg.norm(gradient(plan, a, b)) < tol
    # The last column error is fixed by the others and the total mass.
    assert np.linalg.norm(plan.sum(axis=0) - b) < (1 + math.sqrt(n + m)) * tol

    # POT to a tight tolerance, then BCD from POT's duals to a tight tolerance.
    pot_plan, log = ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", numItermax=200000, stopThr=1e-12, log=True)
    pot_dual = gauge(reg * log["log_u"], reg * log["log_v"])
    np.testing.assert_allclose(plan, pot_plan, rtol=0, atol=1e-10)
    np.testing.assert_allclose(dual, pot_dual, rtol=0, atol=1e-8)

    reference = bcd(M, a, b, reg, 1e-12, 20000, x0=pot_dual)
    assert reference["niter"] < 20000
    np.testing.assert_allclose(plan, reference["plan"], rtol=0, atol=1e-10)
    bcd_dual = reference["dual"]
    np.testing.assert_allclose(dual, gauge(bcd_dual[:n], bcd_dual[n:]), rtol=0, atol=1e-8)


@pytest.mark.parametrize("n, m", [(1, 1), (1, 7), (7, 1), (2, 3)])
def test_degenerate_shapes_converge(n, m):
    """With one row the plan is b, with one column it is a."""
    rng = np.random.default_rng(n * 10 + m)
    M = rng.uniform(size=(n, m))
    a = rng.uniform(0.5, 1.5, size=n)
    b = rng.uniform(0.5, 1.5, size=m)
    a, b = a / a.sum(), b / b.sum()
    result = splr(M, a, b, 0.05, 1e-8, 200)
    assert result["niter"] < 200
    plan, dual = result["plan"], result["dual"]
    assert dual[-1] == 0.0
    assert np.linalg.norm(gradient(plan, a, b)) < 1e-8
    if n == 1:
        np.testing.assert_allclose(plan[0], b, rtol=1e-8)
    if m == 1:
        np.testing.assert_allclose(plan[:, 0], a, rtol=1e-8)


# ---------------------------------------------------------------------------
# Driver edge cases


@pytest.mark.parametrize("max_iter", [0, -2])
@pytest.mark.parametrize("with_x0", [False, True])
def test_no_iteration_returns_the_start_point(small, capfd, max_iter, with_x0):
    M, a, b = small
    n, m = M.shape
    reg = 0.1
    x0 = np.linspace(-0.3, 0.4, n + m)
    kwargs = {"x0": x0} if with_x0 else {}
    result = splr(M, a, b, reg, 1e-9, max_iter, 1, **kwargs)
    expected = gauge(x0[:n], x0[n:]) if with_x0 else initial_point(M, a, reg)
    assert result["niter"] == 0
    np.testing.assert_allclose(result["dual"], expected, rtol=1e-13, atol=1e-15)
    assert result["dual"][-1] == 0.0
    np.testing.assert_allclose(result["plan"], plan_of(M, expected, reg), rtol=1e-12)
    # No iteration line at all: only the front end's report.
    out = capfd.readouterr().out
    assert out.startswith("sinkhorn_splr (CUDA implementation) completed\n")
    assert "iter = " not in out
    assert ("Warning: Maximum iterations reached without convergence" in out) == (max_iter == 0)


def test_start_already_meeting_the_tolerance_prints_one_line_and_the_report(small, capfd):
    """Without x0 the rows are exact at the start, so the gradient norm is the
    column error; a tolerance above it stops before the first iteration."""
    M, a, b = small
    n, m = M.shape
    reg = 0.1
    start = initial_point(M, a, reg)
    gnorm0 = np.linalg.norm(gradient(plan_of(M, start, reg), a, b))
    tol = 1.5 * gnorm0
    result = splr(M, a, b, reg, tol, 50, 1)
    assert result["niter"] == 0
    np.testing.assert_allclose(result["dual"], start, rtol=1e-13, atol=1e-15)
    lines = capfd.readouterr().out.split("\n")
    match = re.fullmatch(r"iter = 0, objval = " + NUMBER + r", \|\|grad\|\| = " + NUMBER, lines[0])
    assert match, lines[0]
    for text in match.groups():
        assert_g_format(text)
    assert float(match.group(1)) == pytest.approx(objective(M, a, b, reg, start), rel=1e-5)
    assert float(match.group(2)) == pytest.approx(gnorm0, rel=1e-5)
    assert lines[1:] == [
        "sinkhorn_splr (CUDA implementation) completed",
        f"Input shape: [{n} x {m}]",
        "Regularization parameter: 0.1",
        "Tolerance: %g" % tol,
        "Max iterations: 50",
        "Actual iterations: 0",
        "",
    ]


# Two starts that differ by a constant are one point up to the rounding of the
# gauge shift: after a few steps the solves agree to rounding. Steps that
# round differently need not stay together, so once converged each solve is
# held to the problem instead, to its tolerance.
@pytest.mark.parametrize("max_iter, tol", [(4, 0.0), (200, 1e-8)])
def test_x0_and_x0_moved_by_a_constant_give_the_same_result(small, max_iter, tol):
    M, a, b = small
    n, m = M.shape
    reg = 0.05
    x0 = np.random.default_rng(3).normal(scale=0.1, size=n + m)
    moved = x0.copy()
    moved[:n] += 0.75
    moved[n:] -= 0.75
    first = splr(M, a, b, reg, tol, max_iter, x0=x0)
    second = splr(M, a, b, reg, tol, max_iter, x0=moved)
    assert first["dual"][-1] == 0.0 and second["dual"][-1] == 0.0
    if tol == 0.0:
        assert first["niter"] == second["niter"] == max_iter
        np.testing.assert_allclose(first["dual"], second["dual"], rtol=0, atol=1e-11)
        np.testing.assert_allclose(first["plan"], second["plan"], rtol=1e-8, atol=1e-14)
        return
    for result in (first, second):
        assert result["niter"] < max_iter
        assert_meets_tolerance(result["plan"], a, b, tol)


def parse_iterations(out):
    """The driver's blocks of a verbose-2 or -3 run, checked line by line; returns
    the iteration lines' counters and, per iteration, (sinkhorn block seen,
    low_rank, analyze, update, search-direction timing block)."""
    lines = out.split("\n")
    counters, iterations = [], []
    k = 0

    def take(pattern):
        nonlocal k
        match = re.fullmatch(pattern, lines[k])
        assert match, (k, lines[k], pattern)
        k += 1
        for text in match.groups():
            if re.fullmatch(NUMBER, text) and not text.isdigit():
                assert_g_format(text)
        return match.groups()

    while lines[k].startswith("iter = "):
        counters.append(int(take(r"iter = (\d+), objval = " + NUMBER + r", \|\|grad\|\| = " + NUMBER)[0]))
        if not lines[k].startswith("["):
            break  # the converged state's line, then the front end's report
        timing = None
        if lines[k].startswith("[search_direc_timing]"):
            take(re.escape("[search_direc_timing]--------------------------------------"))
            timing = take(r"║ reorder = " + NUMBER + ", symfac = " + NUMBER)
            take(r"║ factorize = " + NUMBER + ", solve = " + NUMBER)
            take(r"║ low_rank = " + NUMBER + ", scaling = " + NUMBER)
            take(RULE)
        sinkhorn = lines[k].startswith("[sinkhorn]")
        if sinkhorn:
            take(re.escape("[sinkhorn] ------------------------------------------------"))
            take(r"║ objfn = " + NUMBER + ", objfn_bcd = " + NUMBER)
            take(r"║ gnorm = " + NUMBER + ", gnorm_bcd = " + NUMBER)
            take(r"║ use_sinkhorn_iter = ([01])")
            take(RULE)
        take(re.escape("[lowrank]--------------------------------------------------"))
        take(r"║ ys = " + NUMBER + ", yy = " + NUMBER)
        flags = take(r"║ low_rank = ([01]), analyze = ([01]), update = ([01])")
        take(RULE)
        take(re.escape("[timing]---------------------------------------------------"))
        take(r"║ low_rank = " + NUMBER + ", search_direc = " + NUMBER)
        take(r"║ line_search = " + NUMBER)
        take(r"║ grad = " + NUMBER + ", sphess = " + NUMBER)
        take(RULE)
        take("")
        iterations.append((sinkhorn, *(int(f) for f in flags), timing))
    return counters, iterations, lines[k:]


OPTION_CASES = [
    pytest.param({"candidate_sinkhorn_iter": 0}, id="candidate-off"),
    pytest.param({"candidate_sinkhorn_iter": 2}, id="candidate-fixed"),
    pytest.param({"candidate_sinkhorn_iter": -1}, id="candidate-signal"),
    pytest.param({"density": 0.0}, id="density-0"),
    pytest.param({"sparsity_pattern_cycle": 1}, id="cycle-1"),
    pytest.param({"sparsity_pattern_cycle": 1, "candidate_sinkhorn_iter": -1}, id="cycle-1-signal"),
    pytest.param({"sparsity_pattern_cycle": 4, "candidate_sinkhorn_iter": 5}, id="cycle-4"),
]


@pytest.mark.parametrize("options", OPTION_CASES)
def test_options_converge_and_the_verbose_2_report_follows_the_cycle(capfd, options):
    M, a, b = make_problem(20, 15, seed=6)
    reg, tol = 0.05, 1e-8
    result = splr(M, a, b, reg, tol, 300, 2, **options)
    niter = result["niter"]
    assert 0 < niter < 300
    assert np.linalg.norm(gradient(result["plan"], a, b)) < tol

    counters, iterations, rest = parse_iterations(capfd.readouterr().out)
    # One line per completed iteration plus the line of the converged state.
    assert counters == list(range(niter + 1))
    assert len(iterations) == niter
    assert rest[0] == "sinkhorn_splr (CUDA implementation) completed"
    assert f"Actual iterations: {niter}" in rest
    cycle = options.get("sparsity_pattern_cycle", 30)
    candidate_on = options.get("candidate_sinkhorn_iter", 3) != 0
    for i, (sinkhorn, low_rank, analyze, update, timing) in enumerate(iterations):
        assert timing is None  # the search-direction timing needs verbose 3
        assert analyze == (i % cycle == 0), i
        assert update == (i % cycle == cycle - 1), i
        assert sinkhorn == (candidate_on and i % cycle == 0), i
        if i == 0:
            assert low_rank == 0


def test_verbose_3_adds_the_search_direction_timing(capfd):
    M, a, b = make_problem(10, 8, seed=7)
    result = splr(M, a, b, 0.05, 0.0, 5, 3, sparsity_pattern_cycle=2)
    assert result["niter"] == 5
    counters, iterations, rest = parse_iterations(capfd.readouterr().out)
    # The loop ends on max_iter: no line for the final state.
    assert counters == [0, 1, 2, 3, 4]
    for i, (_, _, analyze, _, timing) in enumerate(iterations):
        assert timing is not None
        assert analyze == (i % 2 == 0)
        if not analyze:
            assert timing == ("0", "0"), i
    assert rest == [
        "sinkhorn_splr (CUDA implementation) completed",
        "Input shape: [10 x 8]",
        "Regularization parameter: 0.05",
        "Tolerance: 0",
        "Max iterations: 5",
        "Actual iterations: 5",
        "Warning: Maximum iterations reached without convergence",
        "",
    ]


def test_verbose_1_prints_only_iteration_lines_then_the_report(small, capfd):
    M, a, b = small
    result = splr(M, a, b, 0.1, 0.0, 3, 1)
    assert result["niter"] == 3
    lines = capfd.readouterr().out.split("\n")
    objectives = []
    for i in range(3):
        match = re.fullmatch(rf"iter = {i}, objval = {NUMBER}, \|\|grad\|\| = {NUMBER}", lines[i])
        assert match, lines[i]
        objectives.append(float(match.group(1)))
    # Wolfe steps decrease the objective.
    assert objectives[0] > objectives[1] > objectives[2]
    assert lines[3:] == [
        "sinkhorn_splr (CUDA implementation) completed",
        "Input shape: [12 x 9]",
        "Regularization parameter: 0.1",
        "Tolerance: 0",
        "Max iterations: 3",
        "Actual iterations: 3",
        "Warning: Maximum iterations reached without convergence",
        "",
    ]


def test_verbose_0_prints_nothing(small, capfd):
    M, a, b = small
    splr(M, a, b, 0.1, 1e-9, 50, 0, candidate_sinkhorn_iter=-1)
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# Front-end options


@pytest.mark.parametrize(
    "given, equivalent",
    [
        ({"density": 2.0}, {"density": 1.0}),
        ({"density": -1.0}, {"density": 0.0}),
        ({"shift": -0.5}, {"shift": 0.0}),
        ({"x_0": np.ones(3), "tolerance": 5, "density_max": 0.0}, {}),
        ({"sparsity_pattern_cycle": 30, "candidate_sinkhorn_iter": 3, "shift": 0.001}, {}),
    ],
    ids=["density-above-1", "density-negative", "shift-negative", "unknown-keys", "defaults"],
)
def test_options_are_clamped_or_defaulted(given, equivalent):
    M, a, b = make_problem(25, 30, seed=8)
    reference = splr(M, a, b, 0.02, 1e-9, 40, **equivalent)
    result = splr(M, a, b, 0.02, 1e-9, 40, **given)
    # Equal up to the rounding of the device layer's parallel reductions.
    assert result["niter"] == reference["niter"]
    np.testing.assert_allclose(result["dual"], reference["dual"], rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(result["plan"], reference["plan"], rtol=1e-9, atol=1e-15)


def test_negative_shift_is_not_passed_through():
    """A shift below 0 would make the Hessian's diagonal shift negative; the
    clamped run must differ from one with a positive shift, so the comparison
    above is not vacuous."""
    M, a, b = make_problem(25, 30, seed=8)
    zero = splr(M, a, b, 0.02, 0.0, 6, shift=0.0)
    large = splr(M, a, b, 0.02, 0.0, 6, shift=10.0)
    assert np.abs(zero["dual"] - large["dual"]).max() > 1e-6


@pytest.mark.parametrize(
    "options, message",
    [
        ({"sparsity_pattern_cycle": 30.0}, None),
        ({"candidate_sinkhorn_iter": 1.5}, None),
        ({"density": "dense"}, None),
        ({"sparsity_pattern_cycle": 0}, "sparsity_pattern_cycle must not be 0"),
    ],
)
def test_invalid_options_are_refused(small, options, message):
    M, a, b = small
    with pytest.raises(RuntimeError) as error:
        splr(M, a, b, 0.1, 1e-6, 10, **options)
    if message is not None:
        assert str(error.value) == message


def test_too_large_problem_is_refused_before_anything_is_allocated():
    """Zero-stride views: nothing of the problem's size exists in memory."""
    n, m = 2, 46340  # n + m - 1 = 46341
    M = np.broadcast_to(np.float64(1.0), (n, m))
    a = np.broadcast_to(np.float64(0.5), (n,))
    b = np.broadcast_to(np.float64(1.0 / m), (m,))
    with pytest.raises(RuntimeError, match=r"^Problem too large for sinkhorn_splr: n \+ m - 1 must not exceed 46340$"):
        splr(M, a, b, 0.1, 1e-6, 10)


def test_largest_allowed_size_is_accepted():
    n, m = 1, 46340  # n + m - 1 = 46340
    M = np.broadcast_to(np.float64(0.0), (n, m))
    a = np.ones(1)
    b = np.broadcast_to(np.float64(1.0 / m), (m,))
    result = splr(M, a, b, 1.0, 1e-6, 0)
    assert result["niter"] == 0
    assert result["dual"][-1] == 0.0
    np.testing.assert_allclose(result["plan"][0], np.full(m, 1.0 / m), rtol=1e-9)
