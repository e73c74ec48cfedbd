"""method="auto": the rule on its own (choose_method), what a call runs by
default, what an explicit method= or epsilon_scaling= changes, and the
remedy the non-convergence warning names."""
import contextlib
import io

import numpy as np
import pytest

import nimbrel_cuda
from conftest import make_problem
from nimbrel_cuda import Choice, choose_method

# (n, m, reg, cost range, choice); the boundaries are BCD from reg = 5e-3 of
# the range up, epsilon scaling from 1e-4 of it down, and BCD past SPLR's
# n + m - 1 = 46340 unknowns.
RULE = [
    (64, 64, 1e-1, 1.0, Choice("bcd", False)),
    (1000, 800, 5e-3, 1.0, Choice("bcd", False)),
    (1000, 800, 4.9e-3, 1.0, Choice("splr", False)),
    (1000, 800, 5.0, 1000.0, Choice("bcd", False)),  # only the ratio counts
    (64, 64, 1e-3, 1.0, Choice("splr", False)),
    (64, 64, 1e-4, 1.0, Choice("splr", True)),
    (64, 64, 1.01e-4, 1.0, Choice("splr", False)),
    (300, 200, 1e-3, 9801.0, Choice("splr", True)),  # POT's 1-D Gaussians: range (n - 1)^2
    (23170, 23171, 1e-3, 1.0, Choice("splr", False)),  # n + m - 1 = 46340: SPLR's largest
    (23171, 23171, 1e-3, 1.0, Choice("bcd", False)),
    (40000, 40000, 1e-6, 1.0, Choice("bcd", True)),
    (5, 4, 1e-9, 0.0, Choice("bcd", False)),  # all costs equal: any reg is large
]


@pytest.mark.parametrize("n, m, reg, cost_range, expected", RULE)
def test_rule(n, m, reg, cost_range, expected):
    assert choose_method(n, m, reg, cost_range) == expected


# (method=, epsilon_scaling=, SPLR option, reg, ran: method, epsilon scaling)
# on a problem of cost range 1 (no cost is infinite).
EXPLICIT = [
    ("auto", None, {}, 0.1, ("bcd", False)),
    ("auto", None, {}, 1e-3, ("splr", False)),
    ("auto", None, {}, 1e-5, ("splr", True)),
    ("bcd", None, {}, 1e-5, ("bcd", True)),  # the default of epsilon_scaling follows reg for any method
    ("splr", None, {}, 0.1, ("splr", False)),
    ("auto", False, {}, 1e-5, ("splr", False)),
    ("bcd", True, {}, 0.1, ("bcd", True)),
    ("auto", None, {"density": 0.5}, 0.1, ("splr", False)),  # SPLR's options say which solver is meant
    ("sinkhorn", None, {}, 1e-3, ("bcd", False)),  # POT's names are BCD
    ("sinkhorn_epsilon_scaling", None, {}, 0.1, ("bcd", True)),
    ("sinkhorn_epsilon_scaling", None, {}, 1e-3, ("splr", True)),
    ("sinkhorn_epsilon_scaling", False, {}, 1e-3, ("splr", False)),
]


@pytest.mark.parametrize("method, epsilon_scaling, options, reg, ran", EXPLICIT)
def test_explicit_choices_win(method, epsilon_scaling, options, reg, ran):
    M, a, b = make_problem(12, 10, seed=40)
    M[0, 0], M[1, 1] = 0.0, 1.0  # a cost range of exactly 1
    _, log = nimbrel_cuda.sinkhorn(a, b, M, reg, method, epsilon_scaling=epsilon_scaling, max_iter=3, warn=False,
                                   log=True, **options)
    assert (log["method"], log["epsilon_scaling"]) == ran


@pytest.mark.parametrize("reg, ran, rungs", [(0.1, ("bcd", False), 1), (1e-5, ("splr", True), 3)])
def test_the_range_is_that_of_the_finite_costs(reg, ran, rungs):
    """An infinite cost (a pair that may not carry mass) neither makes every
    reg small nor the ladder of epsilon scaling endless."""
    M, a, b = make_problem(12, 10, seed=41)
    M[0, 0], M[1, 1] = 0.0, 1.0
    M[2, 3] = np.inf
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        plan, log = nimbrel_cuda.sinkhorn(a, b, M, reg, verbose=True, log=True)
    assert (log["method"], log["epsilon_scaling"]) == ran
    assert plan[2, 3] == 0.0 and log["converged"]
    assert out.getvalue().count(" iteration ") == rungs  # one table per regularization


# (reg, method, epsilon_scaling, what the warning advises)
ADVICE = [
    (1e-5, "splr", False, "epsilon_scaling=True reaches the solution"),
    (1e-5, "bcd", False, "epsilon_scaling=True reaches the solution"),
    (1e-5, "splr", True, "increase the number of iterations `max_iter`"),
    (1e-3, "splr", None, "increase the number of iterations `max_iter`"),
    (0.1, "bcd", None, "increase the number of iterations `max_iter`"),
]


@pytest.mark.parametrize("reg, method, epsilon_scaling, advice", ADVICE)
def test_the_warning_names_the_remedy_that_fits(reg, method, epsilon_scaling, advice):
    M, a, b = make_problem(12, 10, seed=42)
    with pytest.warns(UserWarning, match="did not converge") as record:
        nimbrel_cuda.sinkhorn(a, b, M, reg, method, epsilon_scaling=epsilon_scaling, max_iter=2)
    assert len(record) == 1 and advice in str(record[0].message)
    assert record[0].filename == __file__
