"""tests.test_sparse_cholesky_solve: solutions, argument conversion, and the
refusal of shapes and CSR structures the solver cannot read."""

import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel_cuda import _accel_array

solve = _accel_array.tests.test_sparse_cholesky_solve

DOC = "Test sparse Cholesky solver using cuDSS (CUDA implementation)"


def hessian_like(n, m, couplings, seed):
    """The SPLR Hessian's shape over N = n + m - 1 coordinates: a diagonal block
    of n, a diagonal block of m - 1 and `couplings` distinct entries between
    them; SPD by diagonal dominance. Returns the full matrix (scipy CSR) and
    the CSR arrays of its lower triangle."""
    rng = np.random.default_rng(seed)
    N = n + m - 1
    flat = rng.choice(n * (m - 1), size=min(couplings, n * (m - 1)), replace=False)
    rows = n + flat // n  # second block
    cols = flat % n  # first block
    vals = rng.uniform(0.05, 1.0, size=flat.size)
    off = sp.coo_matrix((vals, (rows, cols)), shape=(N, N))
    off = off + off.T
    diag = np.asarray(abs(off).sum(axis=1)).ravel() + rng.uniform(0.1, 1.0, size=N)
    full = (off + sp.diags(diag)).tocsr()
    lower = sp.tril(full, format="csr")
    lower.sort_indices()
    return full, lower.data, lower.indices.astype(np.int32), lower.indptr.astype(np.int32)


def relative_residual(full, x, b):
    return np.linalg.norm(full @ x - b) / np.linalg.norm(b)


def test_registered_with_its_docstrings():
    assert _accel_array.tests.__doc__ == "Test functions."
    signature, doc = solve.__doc__.split("\n\n", 1)
    assert signature.startswith("test_sparse_cholesky_solve(values: ")
    assert doc.strip() == DOC


def test_one_by_one_system():
    x = solve(np.array([4.0]), np.array([0], dtype=np.int32), np.array([0, 1], dtype=np.int32), np.array([2.0]))
    assert x.dtype == np.float64 and x.shape == (1,)
    assert x[0] == 0.5


def test_diagonal_matrix_divides_the_right_hand_side():
    d = np.array([4.0, 0.5, 3.0, 1e-3, 250.0])
    b = np.array([2.0, -1.0, 0.0, 7.0, 1.0])
    idx = np.arange(5, dtype=np.int32)
    np.testing.assert_allclose(solve(d, idx, np.arange(6, dtype=np.int32), b), b / d, rtol=1e-15)


def test_two_by_two_from_its_lower_triangle():
    x = solve([4.0, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0])
    np.testing.assert_allclose(x, [1 / 11, 7 / 11], rtol=1e-15)


@pytest.mark.parametrize(
    "n, m, couplings, seed",
    [(1, 2, 1, 0), (6, 5, 0, 1), (5, 4, 20, 2), (40, 30, 700, 3), (300, 200, 5000, 4), (1000, 1000, 19990, 5)],
)
def test_hessian_shaped_systems_match_numpy(n, m, couplings, seed):
    full, values, colind, rowptr = hessian_like(n, m, couplings, seed)
    b = np.random.default_rng(seed + 100).uniform(-1, 1, size=full.shape[0])
    values_before, b_before = values.copy(), b.copy()
    x = solve(values, colind, rowptr, b)
    assert relative_residual(full, x, b) < 1e-10
    reference = np.linalg.solve(full.toarray(), b)
    assert np.linalg.norm(x - reference) / np.linalg.norm(reference) < 1e-10
    np.testing.assert_array_equal(values, values_before)
    np.testing.assert_array_equal(b, b_before)


def test_not_positive_definite_gives_nan():
    # [[1, 2], [2, 1]] has eigenvalues 3 and -1.
    x = solve([1.0, 2.0, 1.0], [0, 0, 1], [0, 1, 3], [1.0, 1.0])
    assert np.isnan(x).all()


def test_other_dtypes_and_layouts_are_converted():
    full, values, colind, rowptr = hessian_like(30, 20, 200, 7)
    b = np.random.default_rng(8).uniform(-1, 1, size=full.shape[0])
    expected = solve(values, colind, rowptr, b)
    # Strided views, int64 indices, float32 right-hand side, Python lists.
    values_strided = np.repeat(values, 2)[::2]
    b_strided = np.repeat(b, 3)[1::3]
    assert not values_strided.flags.c_contiguous and not b_strided.flags.c_contiguous
    np.testing.assert_array_equal(solve(values_strided, colind.astype(np.int64), rowptr, b_strided), expected)
    np.testing.assert_array_equal(solve(list(values), colind.tolist(), rowptr.astype(np.int64), b), expected)
    b32 = b.astype(np.float32)
    np.testing.assert_array_equal(solve(values, colind, rowptr, b32), solve(values, colind, rowptr, b32.astype(float)))


def test_parameters_by_keyword():
    x = solve(rhs=[1.0, 2.0], rowptr=[0, 1, 3], colind=[0, 0, 1], values=[4.0, 1.0, 3.0])
    np.testing.assert_allclose(x, [1 / 11, 7 / 11], rtol=1e-15)


def test_extra_keyword_is_refused():
    with pytest.raises(TypeError):
        solve([4.0], [0], [0, 1], [2.0], verbose=1)


@pytest.mark.parametrize(
    "changes",
    [{"colind": ["zero"]}, {"rowptr": ["0", "1"]}, {"colind": None}, {"rowptr": [0, 1 + 2j]}, {"values": ["four"]},
     {"colind": np.array([0], dtype=object)}],
    ids=["colind-strings", "rowptr-strings", "colind-None", "rowptr-complex", "values-strings", "colind-objects"],
)
def test_unconvertible_argument_is_refused(changes):
    with pytest.raises(TypeError):
        solve(**{"values": [4.0], "colind": [0], "rowptr": [0, 1], "rhs": [2.0], **changes})


@pytest.mark.parametrize(
    "dtype", [np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64, np.float32, np.float64]
)
def test_index_arrays_of_any_integer_valued_dtype_are_accepted(dtype):
    x = solve([4.0, 1.0, 3.0], np.array([0, 0, 1], dtype=dtype), np.array([0, 1, 3], dtype=dtype), [1.0, 2.0])
    np.testing.assert_allclose(x, [1 / 11, 7 / 11], rtol=1e-15)


GOOD = {"values": [4.0, 1.0, 3.0], "colind": [0, 0, 1], "rowptr": [0, 1, 3], "rhs": [1.0, 2.0]}
UNSORTED = "colind must be strictly increasing within each row (sorted, no duplicates)"
UPPER = "colind entries must not lie above the diagonal (column <= row: lower triangle)"
WIDE = "{} entries must be integers that fit in a 32-bit int"


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"rhs": [[1.0, 2.0]]}, "All inputs must be 1D arrays"),
        ({"values": [[4.0, 1.0, 3.0]]}, "All inputs must be 1D arrays"),
        ({"colind": np.zeros((3, 1))}, "All inputs must be 1D arrays"),
        ({"rowptr": 3}, "All inputs must be 1D arrays"),
        ({"colind": [0, 0]}, "values and colind must have the same length"),
        ({"rhs": [1.0, 2.0, 3.0]}, "rhs length must equal matrix dimension (rowptr length - 1)"),
        # An empty rowptr (n = -1) matches no rhs.
        ({"rowptr": np.array([], dtype=np.int32), "rhs": []},
         "rhs length must equal matrix dimension (rowptr length - 1)"),
        # What the solver would read out of bounds.
        ({"rowptr": [0], "rhs": [], "values": [], "colind": []},
         "matrix dimension (rowptr length - 1) must be at least 1"),
        ({"rowptr": [1, 1, 3]}, "rowptr must start at 0"),
        ({"rowptr": [0, 2, 1], "values": [4.0], "colind": [0]}, "rowptr must not decrease"),
        ({"rowptr": [0, 1, 2]}, "rowptr must end at nnz (length of values)"),
        ({"rowptr": [0, 1, 4]}, "rowptr must end at nnz (length of values)"),
        ({"colind": [0, 0, 2]}, "colind entries must lie in 0 to n - 1 (n = rowptr length - 1)"),
        ({"colind": [0, -1, 1]}, "colind entries must lie in 0 to n - 1 (n = rowptr length - 1)"),
        # What the solver would misread: a repeated column once ended the process
        # with "free(): invalid pointer"; unsorted ones and the upper triangle
        # describe another matrix than the one it solves.
        ({"values": [4.0, 0.5, 0.5, 3.0], "colind": [0, 0, 0, 1], "rowptr": [0, 1, 4]}, UNSORTED),
        ({"values": [4.0, 3.0, 1.0], "colind": [0, 1, 0], "rowptr": [0, 1, 3]}, UNSORTED),
        ({"values": [4.0, 1.0, 1.0, 3.0], "colind": [0, 0, 1, 1], "rowptr": [0, 1, 4]}, UNSORTED),
        ({"values": [4.0, 1.0, 3.0], "colind": [0, 1, 1], "rowptr": [0, 2, 3]}, UPPER),
        ({"values": [4.0, 1.0], "colind": [1, 1], "rowptr": [0, 1, 2]}, UPPER),
        # Wider integers that would wrap to valid-looking int32 indices.
        ({"colind": np.array([0, 0, 2**32 + 1], dtype=np.int64)}, WIDE.format("colind")),
        ({"colind": np.array([0, 0, -(2**32) + 1], dtype=np.int64)}, WIDE.format("colind")),
        ({"rowptr": np.array([0, 1, 2**32 + 3], dtype=np.uint64)}, WIDE.format("rowptr")),
        ({"rowptr": np.array([0, 2**63 + 1, 3], dtype=np.uint64)}, WIDE.format("rowptr")),
        ({"colind": [0, 0, 2**31]}, WIDE.format("colind")),
        # Floats that are not indices, which a cast would cut or wrap.
        ({"colind": [0.0, 0.0, 0.5]}, WIDE.format("colind")),
        ({"rowptr": [0.0, 1.0, np.nan]}, WIDE.format("rowptr")),
        ({"colind": [0.0, 0.0, 2.0**32 + 1]}, WIDE.format("colind")),
    ],
)
def test_refusals(changes, message):
    with pytest.raises(RuntimeError) as info:
        solve(**{**GOOD, **changes})
    assert str(info.value) == message
