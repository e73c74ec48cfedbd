"""Argument handling of the NumPy front end: errors, conversions, keywords."""

import tracemalloc

import numpy as np
import pytest

M_2D = "M must be a 2D array"
AB_1D = "a and b must be 1D arrays"
SHAPE = "Shape mismatch: M is [n x m], a should be length n, b should be length m"
X0 = "x0 must be a 1D array of length n + m"
EMPTY = "M must not be empty"
TOO_LARGE = "M is too large: n * m and n + m must not exceed 2^31 - 1"

M23 = np.ones((2, 3))
A2 = np.full(2, 0.5)
B3 = np.full(3, 1 / 3)


@pytest.mark.parametrize(
    "M, a, b, kwargs, message",
    [
        (np.ones(3), A2, B3, {}, M_2D),
        (np.ones((2, 3, 1)), A2, B3, {}, M_2D),
        (np.float64(1.0), A2, B3, {}, M_2D),
        # checks run in order: a bad M wins over a bad a
        (np.ones(3), np.ones((2, 1)), B3, {}, M_2D),
        (M23, A2.reshape(2, 1), B3, {}, AB_1D),
        (M23, A2, np.float64(1.0), {}, AB_1D),
        (M23, A2, B3.reshape(1, 3), {"x0": [1.0]}, AB_1D),
        (M23, np.ones(3), B3, {}, SHAPE),
        (M23, A2, np.ones(2), {}, SHAPE),
        (M23, B3, A2, {}, SHAPE),
        (M23, A2, np.ones(4), {"x0": [1.0]}, SHAPE),
        (M23, A2, B3, {"x0": np.zeros(4)}, X0),
        (M23, A2, B3, {"x0": np.zeros(6)}, X0),
        (M23, A2, B3, {"x0": np.zeros((1, 5))}, X0),
        (M23, A2, B3, {"x0": np.zeros((5, 1))}, X0),
        (M23, A2, B3, {"x0": 0.0}, X0),
        (M23, A2, B3, {"x0": None}, X0),
        (np.ones((0, 3)), np.ones(0), B3, {}, EMPTY),
        (np.ones((2, 0)), A2, np.ones(0), {}, EMPTY),
        (np.ones((0, 0)), np.ones(0), np.ones(0), {"x0": []}, EMPTY),
        # the shape check comes before the emptiness check
        (np.ones((0, 3)), A2, B3, {}, SHAPE),
    ],
    ids=[
        "M-1d", "M-3d", "M-0d", "M-1d-and-a-2d", "a-column", "b-0d", "b-2d-and-bad-x0",
        "a-length", "b-length", "a-b-swapped", "shape-and-bad-x0", "x0-short", "x0-long",
        "x0-row", "x0-column", "x0-scalar", "x0-None", "M-no-rows", "M-no-columns",
        "M-0x0", "empty-M-shape-mismatch",
    ],
)
def test_argument_errors(sinkhorn_bcd, M, a, b, kwargs, message):
    with pytest.raises(RuntimeError) as excinfo:
        sinkhorn_bcd(M, a, b, 1.0, **kwargs)
    assert str(excinfo.value) == message


def zero_stride(shape):
    """A read-only view of `shape` over a single double: no memory is touched."""
    return np.lib.stride_tricks.as_strided(np.ones(1), shape=shape, strides=(0,) * len(shape), writeable=False)


@pytest.mark.parametrize(
    "n, m",
    [(65536, 32769), (2**31 - 1, 2), (2**31 - 1, 1), (2**31, 1), (1, 2**31)],
    ids=["n*m-just-over", "n*m-far-over", "n+m-over", "n-over-int", "m-over-int"],
)
def test_oversized_problem_refused(sinkhorn_bcd, n, m):
    with pytest.raises(RuntimeError) as excinfo:
        sinkhorn_bcd(zero_stride((n, m)), zero_stride((n,)), zero_stride((m,)), 1.0, x0=[0.0])
    assert str(excinfo.value) == TOO_LARGE


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("not a matrix", A2, B3, 1.0), {}),
        ((M23, A2, B3, "1.0"), {}),
        ((M23, A2, B3, 1.0, 1e-6, 10.0), {}),
        ((M23, A2, B3, 1.0, 1e-6, 10, 0.5), {}),
        ((M23, A2, B3), {}),
        ((M23, A2, B3, 1.0, 1e-6, 10, 0, "extra"), {}),
        ((M23, A2, B3, 1.0), {"max_iter": "10"}),
        ((M23, A2, B3, 1.0, 1e-6), {"tol": 1e-6}),
    ],
    ids=[
        "string-M", "string-reg", "float-max_iter", "float-verbose", "missing-reg",
        "too-many-positional", "string-max_iter-keyword", "tol-twice",
    ],
)
def test_unconvertible_arguments_raise_type_error(sinkhorn_bcd, args, kwargs):
    with pytest.raises(TypeError):
        sinkhorn_bcd(*args, **kwargs)


@pytest.mark.parametrize("bad_x0", ["abc", [1.0, [2.0, 3.0], 4.0, 5.0], {"a": 1}])
def test_x0_conversion_error_is_numpys(sinkhorn_bcd, bad_x0):
    with pytest.raises(Exception) as expected:
        np.asarray(bad_x0, dtype=np.float64)
    with pytest.raises(expected.type) as excinfo:
        sinkhorn_bcd(M23, A2, B3, 1.0, x0=bad_x0)
    assert str(excinfo.value) == str(expected.value)


def assert_same_result(result, expected):
    assert result["niter"] == expected["niter"]
    np.testing.assert_array_equal(result["plan"], expected["plan"])
    np.testing.assert_array_equal(result["dual"], expected["dual"])


def test_parameters_by_position_keyword_and_extra_keywords_mix(sinkhorn_bcd, problem):
    M, a, b = problem
    x0 = np.linspace(-0.1, 0.1, M.shape[0] + M.shape[1])
    expected = sinkhorn_bcd(M, a, b, 0.2, 1e-4, 50, 0, x0=x0)
    assert 3 < expected["niter"] < 50  # stopped by tol, so tol and max_iter both matter
    calls = [
        lambda: sinkhorn_bcd(M=M, a=a, b=b, reg=0.2, tol=1e-4, max_iter=50, verbose=0, x0=x0),
        lambda: sinkhorn_bcd(M, a, b, reg=0.2, max_iter=50, tol=1e-4, x0=x0),
        lambda: sinkhorn_bcd(M, a, b, 0.2, x0=x0, max_iter=50, density=0.5, tol=1e-4),
        lambda: sinkhorn_bcd(M, a, b, 0.2, 1e-4, x0=x0.tolist(), max_iter=50),
    ]
    for call in calls:
        assert_same_result(call(), expected)


@pytest.mark.parametrize(
    "extra",
    [{"x_0": np.ones(10)}, {"tolerance": 0.5}, {"density": 0.5}, {"shift": -1.0}, {"max_iters": 1}],
)
def test_unknown_keywords_are_ignored(sinkhorn_bcd, problem, extra):
    M, a, b = problem
    assert_same_result(sinkhorn_bcd(M, a, b, 0.5, **extra), sinkhorn_bcd(M, a, b, 0.5))


@pytest.mark.parametrize(
    "convert",
    [
        lambda M: np.rint(M * 4).astype(np.int64),
        lambda M: np.rint(M * 4).astype(np.int32),
        lambda M: np.rint(M * 4).astype(np.float32),
        lambda M: np.rint(M * 4).tolist(),
        lambda M: [tuple(row) for row in np.rint(M * 4).astype(int).tolist()],
    ],
    ids=["int64", "int32", "float32", "nested-list", "list-of-tuples"],
)
def test_other_dtypes_and_sequences_are_cast_to_float64(sinkhorn_bcd, problem, convert):
    M, a, b = problem
    expected = sinkhorn_bcd(np.rint(M * 4), a, b, 2.0)
    assert_same_result(sinkhorn_bcd(convert(M), a.tolist(), tuple(b), 2.0), expected)


def non_contiguous(x, kind):
    """A view with the values of x whose memory layout is not C order."""
    if kind == "transposed":
        return np.ascontiguousarray(x.T).T
    if kind == "strided":
        return np.repeat(x, 3, axis=-1)[..., 1::3]
    if kind == "reversed":
        flip = (slice(None, None, -1),) * x.ndim
        return np.ascontiguousarray(x[flip])[flip]
    raise ValueError(kind)


@pytest.mark.parametrize(
    "changes",
    [
        {"M": "transposed"},
        {"M": "strided"},
        {"M": "reversed"},
        {"a": "strided"},
        {"b": "reversed"},
        {"x0": "strided"},
        {"M": "transposed", "a": "strided", "b": "reversed", "x0": "strided"},
    ],
    ids=["M-transposed", "M-column-step", "M-reversed", "a-step", "b-reversed", "x0-step", "all"],
)
def test_non_contiguous_inputs_match_contiguous_copies(sinkhorn_bcd, changes):
    n, m = 7, 5
    rng = np.random.default_rng(3)
    a = rng.uniform(0.5, 1.0, size=n)
    b = rng.uniform(0.5, 1.0, size=m)
    args = {
        "M": rng.uniform(size=(n, m)),
        "a": a / a.sum(),
        "b": b / b.sum(),
        "x0": rng.normal(scale=0.1, size=n + m),
    }
    expected = sinkhorn_bcd(args["M"], args["a"], args["b"], 0.3, 1e-9, 50, x0=args["x0"])

    for name, kind in changes.items():
        view = non_contiguous(args[name], kind)
        assert not view.flags.c_contiguous
        np.testing.assert_array_equal(view, args[name])
        args[name] = view
    result = sinkhorn_bcd(args["M"], args["a"], args["b"], 0.3, 1e-9, 50, x0=args["x0"])
    assert_same_result(result, expected)


@pytest.mark.parametrize(
    "convert, copies",
    [(lambda M: M, 0), (np.asfortranarray, 1), (lambda M: M.astype(np.float32), 1)],
    ids=["float64-C-order-in-place", "F-order-copied", "float32-converted"],
)
def test_only_inputs_that_need_it_are_copied(sinkhorn_bcd, convert, copies):
    """NumPy reports its array allocations to tracemalloc: a call allocates the
    plan (one M's worth) plus one more M for a copy or conversion."""
    n = 200
    M = np.random.default_rng(0).uniform(size=(n, n))
    a = np.full(n, 1.0 / n)
    M_in = convert(M)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = sinkhorn_bcd(M_in, a, a, 1.0, 0.0, 1)
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert result["plan"].shape == (n, n)
    assert (1 + copies) * M.nbytes <= peak < (1.5 + copies) * M.nbytes


def test_inputs_are_not_modified(sinkhorn_bcd, problem):
    M, a, b = problem
    x0 = np.full(M.shape[0] + M.shape[1], 0.25)
    copies = [M.copy(), a.copy(), b.copy(), x0.copy()]
    sinkhorn_bcd(M, a, b, 0.5, x0=x0)
    for before, after in zip(copies, [M, a, b, x0]):
        np.testing.assert_array_equal(after, before)


def test_read_only_inputs_are_accepted(sinkhorn_bcd, problem):
    M, a, b = problem
    expected = sinkhorn_bcd(M, a, b, 0.5)
    frozen = [x.copy() for x in (M, a, b)]
    for x in frozen:
        x.flags.writeable = False
    assert_same_result(sinkhorn_bcd(*frozen, 0.5), expected)
