"""The raw solve with the dual Hessian at a plan (the linear algebra of the
gradients): solutions against a dense solve, conversions in and out, the
callback, and the refusals."""
import numpy as np
import pytest
import torch

from nimbrel_cuda._accel_tensor import torch as tensor_front_end

solve = tensor_front_end.dual_hessian_solve
PRECONDITIONERS = ["auto", "cholesky", "jacobi", "none"]


def dense_hessian(P):
    """H over alpha and all but the last beta, written out."""
    n, m = P.shape
    H = np.zeros((n + m - 1, n + m - 1))
    H[:n, :n] = np.diag(P.sum(1))
    H[n:, n:] = np.diag(P.sum(0)[:-1])
    H[:n, n:] = P[:, :-1]
    H[n:, :n] = P[:, :-1].T
    return H


def plan(n, m, seed):
    """A positive plan: an entropic solution's shape, not its marginals."""
    rng = np.random.default_rng(seed)
    x, y = rng.normal(size=(n, 1)), rng.normal(size=(m, 1))
    return np.exp(-((x - y.T) ** 2) / 0.3) + 1e-3


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
@pytest.mark.parametrize("shape", [(12, 9), (1, 6), (7, 1), (40, 60)])
def test_solution_is_the_dense_solve(preconditioner, shape):
    P = plan(*shape, seed=sum(shape))
    rhs = np.random.default_rng(1).normal(size=sum(shape) - 1)
    result = solve(torch.from_numpy(P), torch.from_numpy(rhs), 1e-12, 500, preconditioner)
    assert sorted(result) == ["factorized", "niter", "residual", "solution"]
    assert 0 < result["niter"] <= 500 and result["residual"] <= 1e-12
    if preconditioner != "auto":
        assert result["factorized"] is (preconditioner == "cholesky")
    expected = np.linalg.solve(dense_hessian(P), rhs)
    # a residual of 1e-12 at the conditions of these plans (below 1e4)
    np.testing.assert_allclose(result["solution"].numpy(), expected, rtol=0, atol=1e-8 * np.abs(expected).max())


def test_dtype_and_layout_of_the_inputs_do_not_matter():
    P = plan(9, 7, seed=2)
    rhs = np.random.default_rng(3).normal(size=15)
    expected = solve(torch.from_numpy(P), torch.from_numpy(rhs), 1e-12)["solution"]
    transposed = torch.from_numpy(P.T.copy()).T
    strided = torch.from_numpy(np.repeat(rhs, 2))[::2]
    assert not transposed.is_contiguous() and not strided.is_contiguous()
    result = solve(transposed, strided, 1e-12)["solution"]
    torch.testing.assert_close(result, expected, rtol=0, atol=1e-13)
    single = solve(torch.from_numpy(P).float(), torch.from_numpy(rhs).float(), 1e-12)["solution"]
    assert single.dtype == torch.float32 and single.shape == (15,)


def test_callback_sees_the_residual_and_may_stop_the_solve():
    P = plan(30, 20, seed=4)
    rhs = torch.from_numpy(np.random.default_rng(5).normal(size=49))
    seen = []
    result = solve(torch.from_numpy(P), rhs, 1e-14, 1000, "none",
                   callback=lambda iteration, residual, objective: seen.append((iteration, residual)) or iteration == 4)
    assert result["niter"] == 4 and [i for i, _ in seen] == [1, 2, 3, 4]
    assert result["residual"] == seen[-1][1] > 1e-14
    with pytest.raises(ZeroDivisionError):
        solve(torch.from_numpy(P), rhs, callback=lambda *args: 1 / 0)


GOOD_P = torch.from_numpy(plan(3, 4, seed=6))
GOOD_RHS = torch.ones(6, dtype=torch.float64)
POSITIVE = "P must be finite and non-negative, with a positive entry in every row and column"


def with_entry(row, column, value):
    P = GOOD_P.clone()
    P[row, column] = value
    return P


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((torch.ones(3), GOOD_RHS), {}, "P must be a 2D tensor"),
        ((torch.ones(0, 4), GOOD_RHS), {}, "P must not be empty"),
        ((GOOD_P, torch.ones(7)), {}, "rhs must be a 1D tensor of length n + m - 1"),
        ((GOOD_P, torch.ones(6, 1)), {}, "rhs must be a 1D tensor of length n + m - 1"),
        ((with_entry(1, 2, float("nan")), GOOD_RHS), {}, POSITIVE),
        ((with_entry(1, 2, float("inf")), GOOD_RHS), {}, POSITIVE),
        ((with_entry(0, 0, -1e-3), GOOD_RHS), {}, POSITIVE),
        ((GOOD_P * torch.tensor([1.0, 0.0, 1.0])[:, None], GOOD_RHS), {}, POSITIVE),
        ((GOOD_P * torch.tensor([1.0, 1.0, 1.0, 0.0]), GOOD_RHS), {}, POSITIVE),
        ((GOOD_P, GOOD_RHS), {"tol": -1.0}, "tol must not be negative or NaN"),
        ((GOOD_P, GOOD_RHS), {"tol": float("nan")}, "tol must not be negative or NaN"),
        ((GOOD_P, GOOD_RHS), {"max_iter": -1}, "max_iter must not be negative"),
        ((GOOD_P, GOOD_RHS), {"preconditioner": "ilu"},
         "preconditioner must be 'auto', 'cholesky', 'jacobi' or 'none', got 'ilu'"),
        ((torch.ones(1, 1).expand(2, 46340), torch.ones(46341)), {"preconditioner": "cholesky"},
         "Problem too large for the cholesky preconditioner: n + m - 1 must not exceed 46340"),
    ],
    ids=["P-1d", "P-empty", "rhs-length", "rhs-2d", "P-nan", "P-inf", "P-negative", "P-zero-row", "P-zero-column",
         "tol-negative", "tol-nan", "max_iter-negative", "preconditioner-unknown", "cholesky-too-large"],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(RuntimeError) as excinfo:
        solve(*args, **kwargs)
    assert str(excinfo.value) == message


def test_a_callback_that_is_not_callable_is_refused():
    with pytest.raises(TypeError, match="callback must be callable"):
        solve(GOOD_P, GOOD_RHS, callback=3)
