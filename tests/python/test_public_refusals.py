"""Bad input to the public calls: a ValueError (or TypeError) that names the
argument with the shapes or values it got, raised before anything is
solved, for arrays and tensors alike, leaving the inputs as they were; and
what POT accepts that looks odd (columns, None, empty weights, +inf costs)
is accepted."""
import re

import numpy as np
import pytest
import torch

import nimbrel_cuda
from conftest import make_problem


def base():
    M, a, b = make_problem(6, 5, seed=50)
    return {"a": a, "b": b, "M": M, "reg": 0.1}


def change(**changes):
    def apply(arguments):
        for key, value in changes.items():
            arguments[key] = value(arguments) if callable(value) else value
        return arguments
    return apply


def poked(name, index, value):
    def apply(arguments):
        x = np.array(arguments[name], dtype=np.float64)
        x[index] = value
        arguments[name] = x
        return arguments
    return apply


# (id, change of the arguments, keywords, error, message: a regular expression)
CASES = [
    ("M 1-D", change(M=lambda k: k["M"][0]), {}, ValueError, r"M must be a 2-D array, got shape \(5,\)"),
    ("M empty", change(M=np.zeros((0, 5))), {}, ValueError, r"M must not be empty, got shape \(0, 5\)"),
    ("a too short", change(a=lambda k: k["a"][:4]), {}, ValueError,
     r"a must have shape \(6,\) \(or \(6, 1\)\) to match M of shape \(6, 5\), got shape \(4,\)"),
    ("a a row", change(a=lambda k: k["a"][None, :]), {}, ValueError, r"got shape \(1, 6\)"),
    ("b of M's rows", change(b=lambda k: k["a"]), {}, ValueError,
     r"b must have shape \(5,\), or \(5, k\) for k target histograms, to match M of shape \(6, 5\), "
     r"got shape \(6,\)"),
    ("b 3-D", change(b=lambda k: k["b"][:, None, None]), {}, ValueError, r"got shape \(5, 1, 1\)"),
    ("a negative", poked("a", 2, -0.1), {}, ValueError,
     r"a must have finite, non-negative entries, got a\[2\] = -0.1"),
    ("b NaN", poked("b", 4, np.nan), {}, ValueError, r"b must have finite, non-negative entries, got b\[4\] = nan"),
    ("a infinite", poked("a", 0, np.inf), {}, ValueError, r"got a\[0\] = inf"),
    ("b all zero", change(b=np.zeros(5)), {}, ValueError, r"b must have at least one positive entry"),
    ("a target column all zero", change(b=lambda k: np.column_stack([k["b"], np.zeros(5)])), {}, ValueError,
     r"b must have at least one positive entry in every column, got none in column 1"),
    ("unequal totals", change(b=lambda k: 2 * k["b"]), {}, ValueError,
     r"a and b must have the same total mass: sum\(a\) = 1.0\d* and sum\(b\) = 2.0\d* differ by more than 1e-06"),
    ("unequal totals of a target", change(b=lambda k: np.column_stack([k["b"], 3 * k["b"]])), {}, ValueError,
     r"sum\(b\[:, 1\]\) = 3.0"),
    ("NaN cost", poked("M", (1, 2), np.nan), {}, ValueError, r"M must not contain NaN or -inf, got M\[1, 2\] = nan"),
    ("-inf cost", poked("M", (4, 0), -np.inf), {}, ValueError, r"got M\[4, 0\] = -inf"),
    ("reg zero", change(reg=0.0), {}, ValueError, r"reg must be positive and finite, got 0.0"),
    ("reg negative", change(reg=-1), {}, ValueError, r"got -1.0"),
    ("reg NaN", change(reg=float("nan")), {}, ValueError, r"got nan"),
    ("reg infinite", change(reg=float("inf")), {}, ValueError, r"got inf"),
    ("reg a vector", change(reg=np.array([0.1, 0.2])), {}, ValueError, r"reg must be a scalar, got shape \(2,\)"),
    ("reg text", change(reg="0.1x"), {}, TypeError, r"reg must be a real number, got '0.1x'"),
    ("tol negative", change(), {"tol": -1e-3}, ValueError, r"tol must not be negative or NaN, got -0.001"),
    ("stopThr NaN", change(), {"stopThr": float("nan")}, ValueError, r"tol must not be negative or NaN, got nan"),
    ("max_iter negative", change(), {"max_iter": -1}, ValueError, r"max_iter must not be negative, got -1"),
    ("numItermax a float", change(), {"numItermax": 1e4}, TypeError, r"max_iter must be an integer, got 10000.0"),
    ("unknown method", change(), {"method": "sinkhron"}, ValueError,
     r"method must be one of \('auto', 'splr', 'bcd'\) or POT's \('sinkhorn', .*\), got 'sinkhron'"),
    ("unknown keyword", change(), {"stopthr": 1e-3}, TypeError,
     r"{function}\(\) got unexpected keyword arguments: 'stopthr'"),
]


def tensors(arguments):
    out = dict(arguments)
    for key in ("a", "b", "M"):
        if isinstance(out[key], np.ndarray):
            out[key] = torch.from_numpy(out[key])
    return out


@pytest.mark.parametrize("kind", ["numpy", "torch"])
@pytest.mark.parametrize("function", ["sinkhorn", "sinkhorn2"])
@pytest.mark.parametrize("edit, keywords, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_with_what_was_given(edit, keywords, error, message, function, kind):
    arguments = edit(base())
    if kind == "torch":
        arguments = tensors(arguments)
    before = {key: (value.clone() if isinstance(value, torch.Tensor) else np.array(value, copy=True))
              for key, value in arguments.items() if key in ("a", "b", "M")}
    with pytest.raises(error, match=message.format(function=function)):
        getattr(nimbrel_cuda, function)(**arguments, **keywords)
    for key, value in before.items():  # nothing was changed in place
        np.testing.assert_array_equal(np.asarray(arguments[key]), np.asarray(value))


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_weights_as_pot_takes_them(kind):
    """A column a (n, 1), None and empty weights (uniform), a single target
    column b (m, 1) (one cost, as POT)."""
    arguments = base()
    if kind == "torch":
        arguments = tensors(arguments)
    a, b, M, reg = arguments["a"], arguments["b"], arguments["M"], arguments["reg"]
    expected = nimbrel_cuda.sinkhorn(a, b, M, reg, tol=1e-12)
    column = nimbrel_cuda.sinkhorn(a[:, None], b, M, reg, tol=1e-12)
    np.testing.assert_array_equal(np.asarray(column), np.asarray(expected))
    uniform = nimbrel_cuda.sinkhorn(None, None, M, reg, tol=1e-12)
    for empty in ([], np.array([]), None):
        np.testing.assert_array_equal(np.asarray(nimbrel_cuda.sinkhorn(empty, empty, M, reg, tol=1e-12)),
                                      np.asarray(uniform))
    np.testing.assert_allclose(np.asarray(uniform).sum(1), np.full(6, 1 / 6), atol=1e-12)
    cost = nimbrel_cuda.sinkhorn2(a, b[:, None], M, reg, tol=1e-12)
    assert tuple(cost.shape) == (1,)
    assert float(cost[0]) == pytest.approx(float(nimbrel_cuda.sinkhorn2(a, b, M, reg, tol=1e-12)), rel=1e-14)


def test_raw_refusals_keep_their_designed_messages():
    """The raw solvers are not the public layer: their RuntimeErrors stand."""
    M, a, b = make_problem(6, 5, seed=50)
    with pytest.raises(RuntimeError, match=re.escape("reg must be positive and finite, got 0")):
        nimbrel_cuda._accel_array.numpy.sinkhorn_bcd(M, a, b, 0.0)


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_start_points_are_checked(kind):
    arguments = base()
    if kind == "torch":
        arguments = tensors(arguments)
    with pytest.raises(ValueError, match=r"x0 must hold n \+ m = 11 values \(alpha then beta\), got shape \(10,\)"):
        nimbrel_cuda.sinkhorn(**arguments, x0=np.zeros(10))
    x0 = np.zeros(11)
    x0[7] = np.nan
    with pytest.raises(ValueError, match=r"x0 must be finite .* got x0\[7\] = nan"):
        nimbrel_cuda.sinkhorn(**arguments, x0=x0)
    with pytest.raises(ValueError, match=r"reg \* warmstart must be finite .* got reg \* warmstart\[2\] = -inf"):
        nimbrel_cuda.sinkhorn(**arguments, warmstart=(np.array([0, 0, -np.inf, 0, 0, 0]), np.zeros(5)))
    # a returned dual, -inf at a zero weight, starts a solve
    a = base()["a"]
    a[2] = 0.0
    a /= a.sum()
    weights = dict(arguments, a=torch.from_numpy(a) if kind == "torch" else a)
    _, log = nimbrel_cuda.sinkhorn(**weights, tol=1e-12, log=True)
    _, warm = nimbrel_cuda.sinkhorn(**weights, tol=1e-10, log=True, warmstart=(log["log_u"], log["log_v"]))
    assert warm["niter"] <= 2


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_cost_scan_by_blocks_of_rows(kind, monkeypatch):
    """M is scanned a few rows at a time: a bad entry in any block is found
    at its own index, and the range of the finite costs spans all blocks."""
    from nimbrel_cuda import _checks

    monkeypatch.setattr(_checks, "SCAN_BLOCK", 10)  # two rows of 5 per block
    M = np.arange(35, dtype=np.float64).reshape(7, 5)
    M[0, 0] = np.inf
    M[6, 4] = np.inf
    convert = torch.from_numpy if kind == "torch" else np.asarray
    assert _checks.check_cost(convert(M)) == 33.0 - 1.0
    assert _checks.check_cost(convert(np.full((3, 5), np.inf))) == 0.0
    M[5, 2] = np.nan
    with pytest.raises(ValueError, match=r"got M\[5, 2\] = nan"):
        _checks.check_cost(convert(M))
