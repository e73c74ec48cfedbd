"""The batched BCD solver (raw `sinkhorn_bcd_batch`): one call for a batch of
problems of one shape, each problem solved as `sinkhorn_bcd` solves it alone;
its refusals of batch shapes and of a problem's values; and the public batched
call going through it."""
import numpy as np
import pytest
import torch

import nimbrel_cuda
from conftest import make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

REG = 0.05
TOL = 1e-10
KINDS = ["numpy", "torch"]


def call(kind, solver, *arrays, reg=REG, **kwargs):
    """A raw solver of one front end on NumPy inputs; its plan and dual as
    NumPy arrays."""
    if kind == "torch":
        as_tensor = lambda x: torch.from_numpy(np.ascontiguousarray(x)) if isinstance(x, np.ndarray) else x
        arrays = [as_tensor(x) for x in arrays]
        kwargs = {k: as_tensor(v) for k, v in kwargs.items()}
        result = dict(getattr(tensor_front_end, solver)(*arrays, reg, **kwargs))
        result["plan"], result["dual"] = result["plan"].numpy(), result["dual"].numpy()
        return result
    return getattr(array_front_end, solver)(*arrays, reg, **kwargs)


def batch(count=4, n=7, m=5, scales=(1, 20, 1, 40)):
    """Easy (even) and hard (odd) problems with their own weights, the
    total mass of problem 1 a million times another's, so that each
    problem's tolerance is relative to its own mass."""
    Ms, As, Bs = zip(*(make_problem(n, m, seed=70 + i) for i in range(count)))
    masses = np.where(np.arange(count) == 1, 1e6, 1.0)
    M = np.stack(Ms) * np.array(scales[:count], dtype=np.float64)[:, None, None]
    return M, np.stack(As) * masses[:, None], np.stack(Bs) * masses[:, None]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shared", [(), ("b",), ("a", "b"), ("M",)])
@pytest.mark.parametrize("with_x0", [False, True])
def test_each_problem_as_solved_alone(kind, shared, with_x0):
    """The same iterations and, on this deterministic device, the same bits
    as each problem alone: the batch changes only which launch a problem's
    arithmetic runs in."""
    M, a, b = batch()
    if "M" in shared:
        M = M[1]
    # A shared weight vector sets every problem's total mass.
    if "a" in shared:
        a = a[1]
        b = b / b.sum(1, keepdims=True) * a.sum()
    if "b" in shared:
        b = b[1]
        a = a / a.sum(-1, keepdims=True) * b.sum()
    kwargs = {}
    if with_x0:
        kwargs["x0"] = np.random.default_rng(1).uniform(-0.1, 0.1, size=(4, 12))
    result = call(kind, "sinkhorn_bcd_batch", M, a, b, tol=TOL, max_iter=5000, **kwargs)
    assert result["plan"].shape == (4, 7, 5) and result["dual"].shape == (4, 12) and result["niter"].shape == (4,)
    for i in range(4):
        M_i = M if M.ndim == 2 else M[i]
        a_i = a if a.ndim == 1 else a[i]
        b_i = b if b.ndim == 1 else b[i]
        alone = call(kind, "sinkhorn_bcd", M_i, a_i, b_i, tol=TOL, max_iter=5000,
                     **({"x0": kwargs["x0"][i]} if with_x0 else {}))
        assert result["niter"][i] == alone["niter"] < 5000, i
        np.testing.assert_array_equal(result["plan"][i], alone["plan"])
        np.testing.assert_array_equal(result["dual"][i], alone["dual"])
        assert len(result["err"][i]) == alone["niter"]
    if "M" not in shared:
        assert result["niter"][[0, 2]].max() < result["niter"][[1, 3]].min()  # each stopped on its own


def test_a_batch_of_one_and_an_empty_batch():
    M, a, b = batch(count=1)
    one = array_front_end.sinkhorn_bcd_batch(M, a, b, REG, TOL)
    alone = array_front_end.sinkhorn_bcd(M[0], a[0], b[0], REG, TOL)
    np.testing.assert_array_equal(one["plan"][0], alone["plan"])
    empty = array_front_end.sinkhorn_bcd_batch(np.zeros((0, 7, 5)), a[0], b[0], REG, TOL)
    assert empty["plan"].shape == (0, 7, 5) and empty["niter"].shape == (0,)


M4, A4, B4 = batch()
# Problem weights with a zero entry, the total kept.
A4_ZERO = A4.copy()
A4_ZERO[:, 4] += A4_ZERO[:, 3]
A4_ZERO[:, 3] = 0.0


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "args, message",
    [
        ((M4[0], A4[0], B4[0]), "A batch needs a leading batch dimension: M of shape (B, n, m), a of (B, n) or b of (B, m)"),
        ((M4, A4[:3], B4), "Batch size mismatch: M, a and b that have a batch dimension must have the same leading size B"),
        ((M4, A4, B4[:, :4]), "Shape mismatch: M is [B x n x m] or [n x m], a should be [B x n] or length n, b should "
                              "be [B x m] or length m"),
        ((M4[:, :, :, None], A4, B4), "M must be a 2D or 3D {}"),
        ((M4, A4[:, :, None], B4), "a and b must be 1D or 2D {}s"),
        ((M4, np.where(np.arange(7) == 3, -1.0, A4), B4),
         "Problem 0 of the batch: a must have finite, non-negative entries, got a[3] = -1"),
        ((M4, A4_ZERO, B4),
         "Problem 0 of the batch: a and b must be positive throughout in a batch; solve a problem with zero weights on "
         "its own (sinkhorn_bcd)"),
        ((np.where(np.arange(5) == 2, np.nan, M4), A4, B4), "Problem 0 of the batch: "),
    ],
)
def test_bad_batches_are_refused(kind, args, message):
    with pytest.raises(RuntimeError) as error:
        call(kind, "sinkhorn_bcd_batch", *args)
    assert str(error.value).startswith(message.format("array" if kind == "numpy" else "tensor"))


@pytest.mark.parametrize("kind", KINDS)
def test_a_problem_with_other_totals_is_refused_by_its_index(kind):
    M, a, b = batch()
    b = b.copy()
    b[2] *= 1.5
    with pytest.raises(RuntimeError, match="^Problem 2 of the batch: "):
        call(kind, "sinkhorn_bcd_batch", M, a, b)


@pytest.mark.parametrize("kind", KINDS)
def test_starts_of_the_wrong_shape_are_refused(kind):
    M, a, b = batch()
    with pytest.raises(RuntimeError, match=r"^x0 must be a 2D \w+ of shape \(B, n \+ m\)$"):
        call(kind, "sinkhorn_bcd_batch", M, a, b, x0=np.zeros(12))


@pytest.mark.parametrize("kind", KINDS)
def test_public_batched_bcd_is_one_raw_call(kind, monkeypatch):
    """A batch of BCD problems reaches the device as one batch, not as a loop
    over the single solver (which would lose the batch's one pass per step)."""
    M, a, b = batch()
    if kind == "torch":
        M, a, b = (torch.from_numpy(x) for x in (M, a, b))

    def single(*args, **kwargs):
        raise AssertionError("solved problem by problem")

    solve = dict(tol=TOL, max_iter=100000, epsilon_scaling=False)
    plans = nimbrel_cuda.sinkhorn(a[0], b[0], M, REG, "bcd", **solve)
    monkeypatch.setattr(array_front_end if kind == "numpy" else tensor_front_end, "sinkhorn_bcd", single)
    assert (nimbrel_cuda.sinkhorn(a[0], b[0], M, REG, "bcd", **solve) == plans).all()
