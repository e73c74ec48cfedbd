"""tests.test_T_computation_sparsify against a NumPy reference of the same
mathematics: plan entries and their sums, the dual objective and its gradient,
the flat Hessian indices, and the sparsified Hessian (diagonal sums plus shift,
the K largest plan entries of the coupling block) compared as a dense lower
triangle; then argument handling."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel_cuda import _accel_array

sparsify = _accel_array.tests.test_T_computation_sparsify

KEYS = ["Trowsums", "Tcolsums", "objfn", "grad", "gnorm", "Tvalues", "Tflatind", "csr_val", "csr_rowptr",
        "csr_colind", "K_actual"]
ONE_D = "alpha, beta, a, and b must be 1D arrays"
M_2D = "M must be a 2D array"
M_SHAPE = "Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)"
AB_SHAPE = "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)"
EMPTY = "alpha and beta must not be empty"
TOO_LARGE = "problem too large: n + m - 1 must not exceed 46340 (32-bit Hessian indices)"
NRUN = "nrun must be at least 1"


def make_point(n, m, seed, reg=0.05):
    rng = np.random.default_rng(seed)
    M = rng.uniform(size=(n, m))
    alpha = rng.uniform(-0.2, 0.2, size=n)
    beta = rng.uniform(-0.2, 0.2, size=m)  # beta[m - 1] need not be 0
    a = rng.uniform(0.1, 1.0, size=n)
    b = rng.uniform(0.1, 1.0, size=m)
    return alpha, beta, M, a, b, reg


def reference(alpha, beta, M, a, b, reg, shift, K):
    """Everything the entry point returns, from the definitions; the Hessian as
    its dense lower triangle and the kept couplings by plan position."""
    n, m = M.shape
    N = n + m - 1
    T = np.exp(((alpha[:, None] + beta[None, :]) - M) / reg)
    rows, cols = T.sum(axis=1), T.sum(axis=0)
    grad = np.concatenate([rows - a, cols[: m - 1] - b[: m - 1]])
    i, j = np.meshgrid(np.arange(n), np.arange(m - 1), indexing="ij")
    kept = min(max(K, 1), n * (m - 1))
    Tvalues = T[:, : m - 1].ravel()
    selected = np.argsort(-Tvalues, kind="stable")[:kept]
    H = np.diag(np.concatenate([rows, cols[: m - 1]]) + shift)
    H[n + j.ravel()[selected], i.ravel()[selected]] = Tvalues[selected]
    return {
        "Trowsums": rows,
        "Tcolsums": cols,
        "objfn": reg * T.sum() - a @ alpha - b @ beta,
        "objfn_scale": reg * T.sum() + np.abs(a * alpha).sum() + np.abs(b * beta).sum(),
        "grad": grad,
        "gnorm": np.linalg.norm(grad),
        "Tvalues": Tvalues,
        "Tflatind": ((n + j) * N + i).ravel(),
        "H": H,
        "selected": selected,
        "K_actual": kept,
    }


def dense_lower(result, n, m):
    """The CSR matrix as a dense array, after checking it is a lower triangle in
    CSR order whose alpha rows hold only their diagonal."""
    N = n + m - 1
    val, rowptr, colind = result["csr_val"], result["csr_rowptr"], result["csr_colind"]
    assert rowptr.dtype == np.int32 and colind.dtype == np.int32 and val.dtype == np.float64
    assert rowptr.shape == (N + 1,) and val.shape == colind.shape == (result["K_actual"] + N,)
    np.testing.assert_array_equal(rowptr[: n + 1], np.arange(n + 1))
    assert rowptr[-1] == val.size and np.all(np.diff(rowptr) >= 1)
    for r in range(N):
        columns = colind[rowptr[r] : rowptr[r + 1]]
        assert np.all(np.diff(columns) > 0), f"row {r}: columns not ascending"
        assert columns[-1] == r, f"row {r}: diagonal missing or above it"
    return sp.csr_matrix((val, colind, rowptr), shape=(N, N)).toarray()


def check_against_reference(result, expected, n, m):
    assert list(result) == KEYS
    assert type(result["objfn"]) is float and type(result["gnorm"]) is float and type(result["K_actual"]) is int
    assert result["K_actual"] == expected["K_actual"]
    np.testing.assert_allclose(result["Trowsums"], expected["Trowsums"], rtol=1e-13)
    np.testing.assert_allclose(result["Tcolsums"], expected["Tcolsums"], rtol=1e-13)
    assert abs(result["objfn"] - expected["objfn"]) <= 1e-13 * expected["objfn_scale"]
    np.testing.assert_allclose(result["grad"], expected["grad"], rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(result["gnorm"], expected["gnorm"], rtol=1e-12)
    np.testing.assert_allclose(result["Tvalues"], expected["Tvalues"], rtol=1e-14)
    assert result["Tflatind"].dtype == np.int32
    np.testing.assert_array_equal(result["Tflatind"], expected["Tflatind"])
    np.testing.assert_allclose(dense_lower(result, n, m), expected["H"], rtol=1e-13)


def test_registered_with_its_docstring():
    signature, doc = sparsify.__doc__.split("\n\n", 1)
    assert doc.strip() == "Test T computation and sparsification (CUDA implementation)"
    assert re.findall(r"(\w+):", signature) == ["alpha", "beta", "M", "a", "b", "reg", "shift", "K", "nrun"]
    assert re.search(r"nrun: [^=]+ = 1\) -> dict$", signature)


@pytest.mark.parametrize(
    "n, m, K",
    [
        (1, 1, 5),  # no candidates: K_actual 0 and a 1 x 1 diagonal
        (6, 1, 3),
        (1, 7, 2),
        (9, 7, -3),  # K <= 0 keeps one coupling
        (9, 7, 0),
        (9, 7, 1),
        (9, 7, 20),
        (9, 7, 54),  # every candidate
        (9, 7, 1000),
        (40, 33, 100),  # a partial last warp of columns
        (300, 250, 747),  # density 0.01; rows wrap the plan kernel's grid
    ],
)
def test_outputs_match_the_reference(n, m, K):
    args = make_point(n, m, seed=n * 1000 + m)
    shift = 1e-3
    result = sparsify(*args, shift, K)
    check_against_reference(result, reference(*args, shift, K), n, m)


def test_ties_at_the_selection_boundary_keep_the_multiset_of_values():
    n, m, K = 12, 10, 40
    M = (np.arange(n * m).reshape(n, m) * 7 % 3).astype(np.float64)  # plan entries on three levels
    alpha, beta, a, b = np.zeros(n), np.zeros(m), np.full(n, 0.5), np.full(m, 0.5)
    expected = reference(alpha, beta, M, a, b, 1.0, 0.0, K)
    boundary = expected["Tvalues"][expected["selected"][-1]]
    assert np.count_nonzero(expected["Tvalues"] > boundary) < K < np.count_nonzero(expected["Tvalues"] >= boundary)

    result = sparsify(alpha, beta, M, a, b, 1.0, 0.0, K)
    H = dense_lower(result, n, m)
    coupling = H[n:, :n]  # row n + j, column i holds T_ij when kept
    rows, cols = np.nonzero(coupling)
    assert rows.size == K
    kept_values = np.sort(coupling[rows, cols])
    np.testing.assert_allclose(kept_values, np.sort(expected["Tvalues"][expected["selected"]]), rtol=1e-15)
    # each kept entry is the plan entry at its own position
    T = np.exp(-M)
    np.testing.assert_allclose(coupling[rows, cols], T[cols, rows], rtol=1e-15)
    np.testing.assert_allclose(np.diag(H), np.concatenate([T.sum(axis=1), T.sum(axis=0)[:-1]]), rtol=1e-14)


def test_repetitions_give_the_results_of_one_run():
    args = make_point(30, 20, seed=5)
    once = sparsify(*args, 0.5, 25)
    repeated = sparsify(*args, 0.5, 25, nrun=3)
    for key in KEYS:
        np.testing.assert_allclose(repeated[key], once[key], rtol=1e-14, err_msg=key)


def non_contiguous(x):
    """A view with the values of x that is not C-contiguous."""
    if x.ndim == 2:
        return np.asfortranarray(x)
    return np.repeat(x, 2)[::2]


@pytest.mark.parametrize("which", ["alpha", "beta", "M", "a", "b", "all"])
def test_non_contiguous_and_other_dtypes_are_converted(which):
    names = ["alpha", "beta", "M", "a", "b"]
    args = dict(zip(names, make_point(8, 6, seed=7)[:5]))
    expected = sparsify(*args.values(), 0.2, 0.1, 9)
    for name in names if which == "all" else [which]:
        view = non_contiguous(args[name])
        assert not view.flags.c_contiguous
        args[name] = view
    result = sparsify(*args.values(), 0.2, 0.1, 9)
    assert_same_up_to_summation_order(result, expected)

    # integer arrays and lists are cast to float64
    M = np.rint(args["M"] * 4)
    as_float = sparsify(np.zeros(8), np.zeros(6), M, np.ones(8), np.ones(6), 2.0, 0.0, 5)
    as_int = sparsify([0] * 8, np.zeros(6, dtype=np.int32), M.astype(np.int64), [1] * 8, (1,) * 6, 2, 0, 5)
    assert_same_up_to_summation_order(as_int, as_float)


def assert_same_up_to_summation_order(result, expected):
    """Equal, but for the last bits of the sums: the device's atomic sums add in
    no fixed order."""
    for key in KEYS:
        if np.issubdtype(np.asarray(expected[key]).dtype, np.floating):
            np.testing.assert_allclose(result[key], expected[key], rtol=1e-14, atol=0, err_msg=key)
        else:
            np.testing.assert_array_equal(result[key], expected[key], err_msg=key)


def zero_stride(shape):
    """A read-only view of `shape` over a single double: no memory is touched."""
    return np.lib.stride_tricks.as_strided(np.ones(1), shape=shape, strides=(0,) * len(shape), writeable=False)


V2, V3 = np.ones(2), np.ones(3)
M23 = np.ones((2, 3))


@pytest.mark.parametrize(
    "alpha, beta, M, a, b, nrun, message",
    [
        (np.ones((2, 1)), V3, M23, V2, V3, 1, ONE_D),
        (V2, V3, M23, V2, np.float64(1.0), 1, ONE_D),
        (V2, V3, M23, V2.reshape(1, 2), V3, 1, ONE_D),
        (V2, V3, np.ones(6), V2, V3, 1, M_2D),
        (V2, V3, np.ones((2, 3, 1)), V2, V3, 1, M_2D),
        # the 1-D check comes first, then M's rank
        (V2, V3.reshape(3, 1), np.ones(6), V2, V3, 1, ONE_D),
        (V2, V3, np.ones((3, 2)), V2, V3, 1, M_SHAPE),
        # M transposed wins over wrong a and b
        (V2, V3, np.ones((3, 2)), V3, V2, 1, M_SHAPE),
        (V2, V3, M23, V3, V3, 1, AB_SHAPE),
        (V2, V3, M23, V2, V2, 1, AB_SHAPE),
        (np.ones(0), V3, np.ones((0, 3)), np.ones(0), V3, 1, EMPTY),
        (V2, np.ones(0), np.ones((2, 0)), V2, np.ones(0), 1, EMPTY),
        # the shape checks come before the emptiness check
        (np.ones(0), V3, np.ones((0, 3)), V2, V3, 1, AB_SHAPE),
        (V2, V3, M23, V2, V3, 0, NRUN),
        (V2, V3, M23, V2, V3, -2, NRUN),
    ],
    ids=[
        "alpha-2d", "b-0d", "a-2d", "M-1d", "M-3d", "beta-2d-and-M-1d", "M-transposed",
        "M-transposed-and-ab-wrong", "a-length", "b-length", "no-rows", "no-columns", "empty-and-a-wrong",
        "nrun-0", "nrun-negative",
    ],
)
def test_argument_errors(alpha, beta, M, a, b, nrun, message):
    with pytest.raises(RuntimeError) as excinfo:
        sparsify(alpha, beta, M, a, b, 1.0, 0.1, 3, nrun)
    assert str(excinfo.value) == message


def with_cost(value, index=(1, 2)):
    M = np.zeros((2, 3))
    M[index] = value
    return M


@pytest.mark.parametrize(
    "M, message",
    [
        (with_cost(np.nan), "M must not be NaN or -inf, got M[1, 2] = nan"),
        (with_cost(-np.inf, (0, 1)), "M must not be NaN or -inf, got M[0, 1] = -inf"),
        (np.zeros((2, 3), dtype="datetime64[s]"),
         "M must hold real numbers (bool, integer or floating point), got dtype datetime64[s]"),
        (np.zeros((2, 3), dtype=complex),
         "M must hold real numbers (bool, integer or floating point), got dtype complex128"),
    ],
    ids=["nan", "minus-inf", "datetime", "complex"],
)
def test_costs_that_are_no_numbers_are_refused(M, message):
    """No support here: a zero weight is a marginal like any other, so every
    entry counts. +inf is a plan entry of 0 and accepted."""
    with pytest.raises(RuntimeError) as excinfo:
        sparsify(V2, V3, M, V2, V3, 1.0, 0.1, 3)
    assert str(excinfo.value) == message
    assert sparsify(V2, V3, with_cost(np.inf, (1, 1)), V2, V3, 1.0, 0.1, 3)["Tvalues"][3] == 0.0


@pytest.mark.parametrize(
    "n, m",
    [(46341, 1), (1, 46341), (23171, 23171), (50000, 50000), (2**31, 1)],
    ids=["N-46341-rows", "N-46341-columns", "N-46341-square", "n*m-over-2^31", "n-over-int"],
)
def test_sizes_beyond_32_bit_indices_are_refused(n, m):
    with pytest.raises(RuntimeError) as excinfo:
        sparsify(zero_stride((n,)), zero_stride((m,)), zero_stride((n, m)), zero_stride((n,)), zero_stride((m,)),
                 1.0, 0.1, 3)
    assert str(excinfo.value) == TOO_LARGE


def test_largest_indexable_size_is_accepted():
    n = 46340  # N = 46340: the last flat Hessian index is N * N - 1 < 2^31
    result = sparsify(np.zeros(n), np.zeros(1), np.ones((n, 1)), np.ones(n), np.ones(1), 1.0, 0.0, 3)
    assert result["K_actual"] == 0 and result["csr_val"].size == n
    np.testing.assert_allclose(result["Trowsums"], np.exp(-1.0), rtol=1e-15)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((V2, V3, M23, V2, V3, 1.0, 0.1, 3), {"verbose": 1}),
        ((V2, V3, M23, V2, V3, 1.0, 0.1, 3.0), {}),
        ((V2, V3, M23, V2, V3, 1.0, 0.1, 3, 1.0), {}),
        ((V2, V3, M23, V2, V3, 1.0, 0.1), {}),
        ((V2, V3, M23, V2, V3, "1.0", 0.1, 3), {}),
        (("alpha", V3, M23, V2, V3, 1.0, 0.1, 3), {}),
    ],
    ids=["extra-keyword", "float-K", "float-nrun", "missing-K", "string-reg", "string-alpha"],
)
def test_unconvertible_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        sparsify(*args, **kwargs)
