"""Batched calls: M of shape (B, n, m) with weights one per problem (B, n),
(B, m) or shared (n,), (m,). Each problem of a batch is solved as it would be
alone (same solver, same tolerance, its own iteration count), the results
carry the leading dimension B, the log stacks each problem's entries, the
gradients are each problem's, method="auto" decides once per batch, and the
k target histograms of b (m, k) are the batch of their columns. Refusals of
batch shapes: test_public_refusals.py."""
import warnings

import numpy as np
import pytest
import torch

import nimbrel_cuda
from conftest import SAME_PATH_ATOL, SAME_PATH_RTOL, assert_meets_tolerance, make_problem, same_path

METHODS = ["splr", "bcd"]
REG = 0.05
# One tolerance for the batch and for each problem alone; no ladder, so that
# the batch (whose ladder would follow its largest cost range) and each
# problem alone run exactly the same solves.
SOLVE = dict(tol=1e-10, max_iter=100000, epsilon_scaling=False)
# As in test_gradients.py: solutions far more accurate than the finite
# differences' step; two backward passes agree to the Hessian solve's tolerance.
TIGHT = dict(tol=1e-14, max_iter=100000)
GRADCHECK = dict(eps=1e-6, atol=1e-6, rtol=1e-4, nondet_tol=1e-10)


def mixed_batch(count=4, n=7, m=5, scales=(1, 20, 1, 40)):
    """B problems of n x m with their own weights; the costs of each scaled
    so that at REG the even ones are easy (tens of BCD sweeps) and the odd
    ones hard (hundreds): (M (B, n, m), a (B, n), b (B, m))."""
    Ms, As, Bs = zip(*(make_problem(n, m, seed=40 + i) for i in range(count)))
    return np.stack(Ms) * np.array(scales, dtype=np.float64)[:, None, None], np.stack(As), np.stack(Bs)


def as_kind(kind, *arrays):
    return tuple(torch.from_numpy(np.ascontiguousarray(x)) if kind == "torch" else x for x in arrays)


def numpy_of(x):
    return x.detach().numpy() if isinstance(x, torch.Tensor) else np.asarray(x)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("weights", ["per problem", "shared"])
@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_each_problem_of_a_batch_is_solved_as_alone(kind, weights, method):
    M, a, b = mixed_batch()
    if weights == "shared":
        a, b = a[1], b[1]
    M_k, a_k, b_k = as_kind(kind, M, a, b)
    plans, log = nimbrel_cuda.sinkhorn(a_k, b_k, M_k, REG, method, log=True, **SOLVE)
    costs = nimbrel_cuda.sinkhorn2(a_k, b_k, M_k, REG, method, **SOLVE)
    assert tuple(plans.shape) == M.shape and tuple(costs.shape) == (4,)
    assert type(plans) is type(costs) is type(M_k)
    assert log["converged"].all()
    # Each stopped at its own tolerance: the easy ones long before the hard.
    assert log["niter"][[0, 2]].max() < log["niter"][[1, 3]].min()
    for i in range(4):
        a_i, b_i = (a[i], b[i]) if weights == "per problem" else (a, b)
        M_i, a_ik, b_ik = as_kind(kind, M[i], a_i, b_i)
        plan, alone = nimbrel_cuda.sinkhorn(a_ik, b_ik, M_i, REG, method, log=True, **SOLVE)
        if same_path("sinkhorn_" + method):
            assert log["niter"][i] == alone["niter"]
            np.testing.assert_allclose(numpy_of(plans[i]), numpy_of(plan), rtol=SAME_PATH_RTOL, atol=SAME_PATH_ATOL)
            # sinkhorn2's <P, M>, of the plan sinkhorn returns
            assert float(costs[i]) == pytest.approx(float((numpy_of(plan) * M[i]).sum()), rel=SAME_PATH_RTOL)
        else:
            assert_meets_tolerance(numpy_of(plans[i]), a_i, b_i, SOLVE["tol"])


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_the_log_stacks_each_problems_entries(kind):
    """POT's batch solver and OTT's vmapped one return stacked arrays with
    the batch first: so does the log, with every iteration's errors a list
    per problem (their lengths differ)."""
    M, a, b = mixed_batch()
    M_k, a_k, b_k = as_kind(kind, M, a, b[0])
    plans, log = nimbrel_cuda.sinkhorn(a_k, b_k, M_k, REG, "bcd", log=True, **SOLVE)
    for key, shape in (("alpha", (4, 7)), ("beta", (4, 5)), ("log_u", (4, 7)), ("log_v", (4, 5)), ("u", (4, 7)),
                       ("v", (4, 5))):
        assert isinstance(log[key], type(M_k)) and tuple(log[key].shape) == shape, key
    for key, dtype in (("niter", np.integer), ("converged", np.bool_), ("row_error", np.floating),
                       ("col_error", np.floating)):
        assert isinstance(log[key], np.ndarray) and log[key].shape == (4,) and np.issubdtype(log[key].dtype, dtype)
    assert [len(errors) for errors in log["err"]] == list(log["niter"])
    assert log["method"] == "bcd" and log["epsilon_scaling"] is False
    alpha, beta = numpy_of(log["alpha"]), numpy_of(log["beta"])
    # Row i of each stacked entry is problem i's: the plans are these
    # exponentials and the errors these norms, up to the rounding of another
    # order of operations (a problem's entries mixed up would be off by O(1)).
    np.testing.assert_allclose(numpy_of(plans), np.exp((alpha[:, :, None] + beta[:, None, :] - M) / REG), rtol=1e-12)
    np.testing.assert_allclose(log["row_error"], np.linalg.norm(numpy_of(plans).sum(2) - a, axis=1), atol=1e-15)


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_results_in_the_dtype_of_m(kind):
    M, a, b = mixed_batch(count=2, scales=(1, 1))
    M32 = M.astype(np.float32)
    M_k, a_k, b_k = as_kind(kind, M32, a, b)
    costs = nimbrel_cuda.sinkhorn2(a_k, b_k, M_k, 0.1, tol=1e-7)
    plans = nimbrel_cuda.sinkhorn(a_k, b_k, M_k, 0.1, tol=1e-7)
    expected = np.float32 if kind == "numpy" else torch.float32
    assert costs.dtype == plans.dtype == expected and tuple(costs.shape) == (2,)


def test_several_targets_are_the_batch_of_their_columns():
    """b (m, k) with a and M shared: the k costs and the log's entries are
    those of the batch of the k problems, in POT's layout (columns, lists)."""
    M, a, _ = make_problem(6, 5, seed=60)
    rng = np.random.default_rng(60)
    b = rng.uniform(0.5, 1.5, size=(5, 3))
    b /= b.sum(0)
    costs, log = nimbrel_cuda.sinkhorn2(a, b, M, 0.1, "bcd", tol=1e-11, log=True)
    batch_costs, batch_log = nimbrel_cuda.sinkhorn2(a, b.T, np.broadcast_to(M, (3, 6, 5)), 0.1, "bcd", tol=1e-11,
                                                    log=True)
    np.testing.assert_array_equal(costs, batch_costs)  # the same solves
    np.testing.assert_array_equal(log["alpha"], batch_log["alpha"].T)
    assert log["niter"] == list(batch_log["niter"]) and log["converged"] == [True] * 3


def test_auto_decides_once_per_batch_from_its_largest_cost_range():
    """One problem whose costs span about 200 among three that span about 1:
    at reg 1e-2 each easy one alone gets BCD without scaling, the batch gets
    what the hard one needs (reg 5e-5 of its range), SPLR with epsilon
    scaling, for all four."""
    M, a, b = mixed_batch(scales=(1, 1, 1, 200))
    reg = 1e-2
    choice = nimbrel_cuda.choose_method(7, 5, reg, float(max(np.ptp(M_i) for M_i in M)))
    assert (choice.method, choice.epsilon_scaling) == ("splr", True)
    plans, log = nimbrel_cuda.sinkhorn(a, b, M, reg, log=True)
    assert (log["method"], log["epsilon_scaling"]) == ("splr", True) and log["converged"].all()
    _, easy = nimbrel_cuda.sinkhorn(a[:3], b[:3], M[:3], reg, log=True)
    assert (easy["method"], easy["epsilon_scaling"]) == ("bcd", False) and easy["converged"].all()


def test_one_warning_names_the_problems_that_did_not_converge():
    M, a, b = mixed_batch()
    with pytest.warns(UserWarning, match=r"did not converge on 2 of 4 problems \(indices 1, 3\)\. You might") as record:
        _, log = nimbrel_cuda.sinkhorn(a, b, M, REG, "bcd", max_iter=100, epsilon_scaling=False, log=True)
    assert len(record) == 1 and record[0].filename == __file__
    assert list(log["converged"]) == [True, False, True, False]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nimbrel_cuda.sinkhorn(a, b, M, REG, "bcd", max_iter=100, epsilon_scaling=False, warn=False)


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_start_points_one_per_problem(kind):
    """x0 (B, n + m), or POT's warmstart (log u (B, n), log v (B, m)): a
    solution restarts every problem at its solution."""
    M, a, b = as_kind(kind, *mixed_batch())
    _, log = nimbrel_cuda.sinkhorn(a, b, M, REG, "bcd", tol=1e-12, max_iter=100000, log=True)
    x0 = np.concatenate([numpy_of(log["alpha"]), numpy_of(log["beta"])], axis=1)
    for start in (dict(x0=x0), dict(warmstart=(log["log_u"], log["log_v"]))):
        _, warm = nimbrel_cuda.sinkhorn(a, b, M, REG, "bcd", tol=1e-10, log=True, **start)
        assert (warm["niter"] <= 2).all()
    # one start point shared by every problem
    _, shared = nimbrel_cuda.sinkhorn(a, b, M, REG, "bcd", tol=1e-10, max_iter=100000, log=True, x0=x0[1])
    assert shared["niter"][1] <= 2 and shared["converged"].all()


# --- gradients ---------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_gradcheck_of_a_batch(method):
    """The costs and a nonlinear loss of each plan of a batch, with respect to
    M (B, n, m), per-problem a (B, n), a shared b (m,) (each through a map
    that keeps its totals at 1) and reg, all at once."""
    M, a, b = (torch.tensor(x) for x in mixed_batch(count=3, n=4, m=3, scales=(1, 2, 1)))
    theta_a = a.log().clone().requires_grad_()
    theta_b = b[0].log().clone().requires_grad_()
    reg = torch.tensor(0.1, dtype=torch.float64, requires_grad=True)
    weight = torch.arange(1.0, 13.0, dtype=torch.float64).reshape(4, 3)

    def losses(M_, theta_a_, theta_b_, reg_):
        a_, b_ = torch.softmax(theta_a_, 1), torch.softmax(theta_b_, 0)
        costs = nimbrel_cuda.sinkhorn2(a_, b_, M_, reg_, method, **TIGHT)
        plans = nimbrel_cuda.sinkhorn(a_, b_, M_, reg_, method, **TIGHT)
        return costs, (plans ** 2 * weight).sum((1, 2))

    assert torch.autograd.gradcheck(losses, (M.requires_grad_(), theta_a, theta_b, reg), fast_mode=True, **GRADCHECK)


@pytest.mark.parametrize("method", METHODS)
def test_each_cost_is_differentiated_as_its_problem_alone(method):
    """A problem's cost reaches only its own M and a; a shared b gets the sum
    of every problem's gradient."""
    M_np, a_np, b_np = mixed_batch(count=3, scales=(1, 10, 1))
    M, a = torch.tensor(M_np, requires_grad=True), torch.tensor(a_np, requires_grad=True)
    b = torch.tensor(b_np[0], requires_grad=True)
    costs = nimbrel_cuda.sinkhorn2(a, b, M, 0.1, method, **TIGHT)
    grad_M, grad_a = torch.autograd.grad(costs[1], (M, a), retain_graph=True)
    assert bool((grad_M[[0, 2]] == 0).all()) and bool((grad_a[[0, 2]] == 0).all())
    (grad_b,) = torch.autograd.grad(costs.sum(), b)
    expected_b = torch.zeros_like(b)
    for i in range(3):
        M_i, a_i = M_np[i].copy(), a_np[i].copy()
        M_i, a_i = torch.tensor(M_i, requires_grad=True), torch.tensor(a_i, requires_grad=True)
        b_i = b.detach().clone().requires_grad_()
        alone = nimbrel_cuda.sinkhorn2(a_i, b_i, M_i, 0.1, method, **TIGHT)
        grads = torch.autograd.grad(alone, (M_i, a_i, b_i))
        expected_b += grads[2]
        if i == 1:
            # the same solve and the same backward arithmetic
            torch.testing.assert_close(grad_M[1], grads[0], rtol=0, atol=1e-12)
            torch.testing.assert_close(grad_a[1], grads[1], rtol=0, atol=1e-12)
    # each problem's gradient as alone, summed in autograd's order: rounding
    torch.testing.assert_close(grad_b, expected_b, rtol=0, atol=1e-12)


def test_envelope_values_of_a_batch():
    """grad="envelope": each problem's regularized value, with the plan as
    its gradient for M."""
    M_np, a_np, b_np = mixed_batch(count=3, scales=(1, 10, 1))
    M = torch.tensor(M_np, requires_grad=True)
    values = nimbrel_cuda.sinkhorn2(torch.tensor(a_np), torch.tensor(b_np), M, 0.1, grad="envelope", **TIGHT)
    plans = nimbrel_cuda.sinkhorn(a_np, b_np, M_np, 0.1, **TIGHT)
    primal = (plans * M_np).sum((1, 2)) + 0.1 * (plans * (np.log(plans) - 1)).sum((1, 2))
    # At the solution the value is the primal objective of its plan, up to
    # the duality gap of a solve to 1e-14; another problem's value would be
    # off by O(1).
    np.testing.assert_allclose(values.detach().numpy(), primal, rtol=0, atol=1e-12)
    np.testing.assert_allclose(nimbrel_cuda.sinkhorn2(a_np, b_np, M_np, 0.1, grad="envelope", **TIGHT), primal,
                               rtol=0, atol=1e-12)
    (grad_M,) = torch.autograd.grad(values @ torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64), M)
    # the same solves' plans, scaled: rounding
    np.testing.assert_allclose(grad_M.numpy(), plans * np.array([1.0, 2.0, 3.0])[:, None, None], rtol=0,
                               atol=1e-12)


def test_verbose_output_names_each_problem(capsys):
    M, a, b = mixed_batch(count=2, scales=(1, 1))
    nimbrel_cuda.sinkhorn(a, b, M, 0.1, "bcd", verbose=True)
    out = capsys.readouterr().out
    assert "sinkhorn: BCD, 7 x 5, reg 0.1 (problem 1 of 2)" in out and "(problem 2 of 2)" in out
    assert out.count("converged after") == 2
