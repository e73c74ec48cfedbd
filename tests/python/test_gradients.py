"""Gradients of the public solvers on PyTorch tensors.

By default `sinkhorn` returns a differentiable plan and `sinkhorn2` the cost
<P, M> with its exact gradients, both by implicit differentiation of the
solution; `grad="envelope"` returns the regularized value with the envelope
theorem's gradients instead. Every gradient is checked against finite
differences of exactly the value the call returns (torch.autograd.gradcheck
in float64), and the default ones against POT's unrolled gradients."""
import math
import warnings

import numpy as np
import ot
import pytest
import torch

import nimbrel_cuda
from conftest import make_problem
from nimbrel_cuda import ImplicitDiff

METHODS = ["splr", "bcd"]
# Solved far below the finite differences' step (1e-6): a solution accurate to
# 1e-14 moves the differences by about 1e-8, within gradcheck's atol of 1e-6,
# while a missing or wrong term of the gradient is of the size of the plan's
# entries (1e-2 here) or of the costs.
TIGHT = dict(tol=1e-14, max_iter=100000)
# gradcheck also runs each backward pass twice and compares them: on the
# strict device with every kernel emulated, the dual Hessian solve sums in a
# random thread order (as atomics on a GPU), so the two differ in rounding
# (measured: at most 3e-14). Each stops at a relative residual of 1e-10
# (ImplicitDiff's default), the bound allowed between them; the comparison
# with the finite differences (atol above) is the test.
GRADCHECK = dict(eps=1e-6, atol=1e-6, rtol=1e-4, nondet_tol=1e-10)


def tensors(n, m, seed, zero_row=None, zero_column=None):
    """M, a, b as float64 tensors; a zero weight where asked (the rest
    renormalized)."""
    M, a, b = make_problem(n, m, seed=seed)
    if zero_row is not None:
        a[zero_row] = 0.0
    if zero_column is not None:
        b[zero_column] = 0.0
    return torch.tensor(M), torch.tensor(a / a.sum()), torch.tensor(b / b.sum())


def weights_of(theta, zero):
    """Weights of total 1 from free parameters (softmax), with a fixed zero
    inserted at `zero`: the maps along which the weights' gradients are
    defined."""
    w = torch.softmax(theta, 0)
    if zero is None:
        return w
    return torch.cat([w[:zero], w.new_zeros(1), w[zero:]])


def logits(w, zero):
    """The parameters `weights_of` maps back to w."""
    kept = w if zero is None else torch.cat([w[:zero], w[zero + 1:]])
    return kept.log().clone().requires_grad_()


LOSSES = {
    # sinkhorn2's <P, M> itself
    "cost": lambda a, b, M, reg, method: nimbrel_cuda.sinkhorn2(a, b, M, reg, method, **TIGHT),
    # a nonlinear loss of the plan, whose upstream gradient varies by entry
    "plan": lambda a, b, M, reg, method: (nimbrel_cuda.sinkhorn(a, b, M, reg, method, **TIGHT) ** 2 *
                                          torch.arange(1.0, M.numel() + 1, dtype=M.dtype).reshape(M.shape)).sum(),
}


# Every method, reg, loss and kind of weights, each case on one shape.
# gradcheck's fast mode compares the gradient with the finite difference along
# a random direction of every input (two solves each); the full mode, which
# takes every entry's difference, runs on the first case of each method.
GRADCHECK_CASES = [
    # method, reg, loss, (n, m), zero row, zero column, fast mode
    ("splr", 1.0, "cost", (5, 4), None, None, False),
    ("bcd", 1.0, "plan", (5, 4), None, None, False),
    ("splr", 1.0, "plan", (3, 6), 1, None, True),
    ("bcd", 1.0, "cost", (6, 3), None, 2, True),
    ("splr", 0.1, "plan", (5, 4), None, None, True),
    ("bcd", 0.1, "cost", (5, 4), None, None, True),
    ("splr", 0.1, "cost", (6, 3), None, 2, True),
    ("bcd", 0.1, "plan", (3, 6), 1, None, True),
    ("splr", 0.02, "cost", (3, 6), 1, None, True),
    ("bcd", 0.02, "plan", (6, 3), None, 2, True),
    ("splr", 0.02, "plan", (5, 4), None, None, True),
    ("bcd", 0.02, "cost", (5, 4), None, None, True),
    ("splr", 0.1, "cost", (1, 5), None, None, True),
    ("bcd", 0.1, "plan", (5, 1), None, None, True),
]


@pytest.mark.parametrize(
    "method, reg, loss, shape, zero_row, zero_column, fast_mode", GRADCHECK_CASES,
    ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3][0]}x{c[3][1]}" + ("-zero-row" if c[4] is not None else "") +
         ("-zero-column" if c[5] is not None else "") + ("" if c[6] else "-full") for c in GRADCHECK_CASES],
)
def test_gradcheck_of_what_each_call_returns(method, reg, loss, shape, zero_row, zero_column, fast_mode):
    """With respect to M, a and b (each through a map that keeps its total at
    1), and reg as a tensor, all at once."""
    M, a, b = tensors(*shape, seed=sum(shape), zero_row=zero_row, zero_column=zero_column)
    theta_a, theta_b = logits(a, zero_row), logits(b, zero_column)
    reg_t = torch.tensor(reg, dtype=torch.float64, requires_grad=True)

    def f(M_, theta_a_, theta_b_, reg_):
        return LOSSES[loss](weights_of(theta_a_, zero_row), weights_of(theta_b_, zero_column), M_, reg_, method)

    assert torch.autograd.gradcheck(f, (M.requires_grad_(), theta_a, theta_b, reg_t), fast_mode=fast_mode,
                                    **GRADCHECK)


@pytest.mark.parametrize("method", METHODS)
def test_zero_weight_gradient_is_the_one_sided_derivative(method):
    """Moving a little mass onto a row or column of zero weight (from another
    one) changes the cost as the gradient says."""
    M, a, b = tensors(6, 5, seed=4, zero_row=2, zero_column=1)
    reg, h = 0.1, 1e-7
    a.requires_grad_()
    b.requires_grad_()
    cost = nimbrel_cuda.sinkhorn2(a, b, M, reg, method, **TIGHT)
    cost.backward()
    for w, zero, grad in ((a, 2, a.grad), (b, 1, b.grad)):
        moved = w.detach().clone()
        moved[zero] += h
        moved[0] -= h
        inputs = {"a": a.detach(), "b": b.detach()}
        inputs["a" if w is a else "b"] = moved
        shifted = nimbrel_cuda.sinkhorn2(inputs["a"], inputs["b"], M, reg, method, **TIGHT)
        # one-sided difference: O(h) from the curvature, 1e-14 / h from the solve
        assert float(grad[zero] - grad[0]) == pytest.approx(float((shifted - cost.detach()) / h), abs=1e-6)
        assert math.isfinite(float(grad[zero]))


@pytest.mark.parametrize("method", METHODS)
def test_agrees_with_pots_unrolled_gradient(method):
    """POT differentiates its log-domain iterations by autograd; run far past
    convergence, that is the derivative of the solution, which implicit
    differentiation gives without the loop."""
    M_np, a_np, b_np = make_problem(20, 15, seed=21)
    reg = 0.05
    grads = []
    for solve in ("ours", "pot"):
        M, a, b = (torch.tensor(x, requires_grad=True) for x in (M_np, a_np, b_np))
        if solve == "ours":
            cost = nimbrel_cuda.sinkhorn2(a, b, M, reg, method, **TIGHT)
        else:
            cost = ot.sinkhorn2(a, b, M, reg, method="sinkhorn_log", numItermax=5000, stopThr=1e-14)
        cost.backward()
        # POT's weight gradients are those of its loop, defined up to a constant:
        # compare them centred, as ours are.
        grads.append((M.grad, a.grad - a.grad.mean(), b.grad - b.grad.mean()))
    for ours, pots in zip(*grads):
        # both solutions within about 1e-13 of the exact one
        torch.testing.assert_close(ours, pots, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_gradients_come_back_in_each_inputs_dtype(dtype):
    """Solved and differentiated in float64 whatever the inputs' dtype."""
    M64, a64, b64 = tensors(7, 5, seed=22)
    expected = torch.autograd.grad(nimbrel_cuda.sinkhorn2(a64, b64, M64.requires_grad_(), 0.1, **TIGHT), M64)[0]
    M, a, b = (x.detach().to(dtype).requires_grad_() for x in (M64, a64, b64))
    cost = nimbrel_cuda.sinkhorn2(a, b, M, 0.1, tol=1e-6 if dtype == torch.float32 else 1e-14)
    cost.backward()
    assert cost.dtype == dtype and cost.device == M.device
    for x in (M, a, b):
        assert x.grad.dtype == dtype and x.grad.shape == x.shape
    # float32 inputs: the problem itself is rounded to float32
    atol = 1e-5 if dtype == torch.float32 else 1e-9
    torch.testing.assert_close(M.grad.double(), expected, rtol=0, atol=atol)


def test_gradients_are_taken_only_where_asked():
    M, a, b = tensors(6, 5, seed=14)
    M.requires_grad_()
    cost = nimbrel_cuda.sinkhorn2(a, b, M, 0.1)
    assert cost.requires_grad
    (grad,) = torch.autograd.grad(cost, M)
    assert grad.shape == M.shape and a.grad is None and b.grad is None
    for kwargs in ({"grad": "detach"}, {}):
        with torch.no_grad() if not kwargs else warnings.catch_warnings():
            plan = nimbrel_cuda.sinkhorn(a, b, M, 0.1, **kwargs)
            cost = nimbrel_cuda.sinkhorn2(a, b, M, 0.1, **kwargs)
        assert not plan.requires_grad and plan.grad_fn is None
        assert not cost.requires_grad and cost.grad_fn is None
    # Nothing requires a gradient: nothing is recorded.
    assert nimbrel_cuda.sinkhorn(a, b, M.detach(), 0.1).grad_fn is None


def test_a_loss_of_the_plan_back_propagates_to_every_input():
    """The plan as a layer: barycentric projection of the targets."""
    M, a, b = tensors(8, 6, seed=23)
    y = torch.randn(6, 2, dtype=torch.float64, generator=torch.Generator().manual_seed(1))
    M.requires_grad_()
    a.requires_grad_()
    plan = nimbrel_cuda.sinkhorn(a, b, M, 0.1)
    mapped = (plan @ y) / plan.sum(1, keepdim=True)
    mapped.pow(2).sum().backward()
    assert M.grad is not None and bool(torch.isfinite(M.grad).all())
    assert a.grad is not None and abs(float(a.grad.sum())) < 1e-12  # centred


@pytest.mark.parametrize("method", METHODS)
def test_envelope_mode_returns_the_regularized_value_with_its_gradients(method):
    """OT_reg = <P, M> + reg * sum(P (log P - 1)), differentiated by the
    envelope theorem: gradcheck on exactly that value."""
    M, a, b = tensors(5, 4, seed=24)
    reg = 0.1
    value = nimbrel_cuda.sinkhorn2(a, b, M, reg, method, grad="envelope", **TIGHT)
    plan = nimbrel_cuda.sinkhorn(a, b, M, reg, method, **TIGHT)
    primal = (plan * M).sum() + reg * (plan * (plan.log() - 1)).sum()
    assert float(value) == pytest.approx(float(primal), abs=1e-12)
    # the same value for NumPy input, where no gradient is taken
    assert nimbrel_cuda.sinkhorn2(a.numpy(), b.numpy(), M.numpy(), reg, method, grad="envelope",
                                  **TIGHT) == pytest.approx(float(value), abs=1e-13)

    theta_a, theta_b = logits(a, None), logits(b, None)
    reg_t = torch.tensor(reg, dtype=torch.float64, requires_grad=True)

    def f(M_, theta_a_, theta_b_, reg_):
        return nimbrel_cuda.sinkhorn2(torch.softmax(theta_a_, 0), torch.softmax(theta_b_, 0), M_, reg_, method,
                                      grad="envelope", **TIGHT)

    assert torch.autograd.gradcheck(f, (M.requires_grad_(), theta_a, theta_b, reg_t), fast_mode=method == "bcd",
                                    **GRADCHECK)


def test_envelope_gradients_are_the_plan_and_the_centred_duals():
    M, a, b = tensors(6, 5, seed=25, zero_row=3)
    for x in (M, a, b):
        x.requires_grad_()
    value = nimbrel_cuda.sinkhorn2(a, b, M, 0.2, grad="envelope", tol=1e-12)
    value.backward()
    plan, log = nimbrel_cuda.sinkhorn(a.detach(), b.detach(), M.detach(), 0.2, tol=1e-12, log=True)
    torch.testing.assert_close(M.grad, plan, rtol=0, atol=1e-10)
    finite = torch.isfinite(log["alpha"])
    assert a.grad[3] == -math.inf and bool(torch.isfinite(a.grad[finite]).all())
    assert abs(float(a.grad[finite].sum())) < 1e-12 and abs(float(b.grad.sum())) < 1e-12


def test_grad_values_are_checked():
    M, a, b = tensors(4, 3, seed=26)
    with pytest.raises(ValueError, match="grad must be one of"):
        nimbrel_cuda.sinkhorn2(a, b, M, 0.1, grad="autodiff")
    with pytest.raises(ValueError, match="use sinkhorn2"):
        nimbrel_cuda.sinkhorn(a, b, M, 0.1, grad="envelope")
    with pytest.raises(ValueError, match="preconditioner must be one of"):
        ImplicitDiff(preconditioner="ilu")
    with pytest.raises(ValueError, match="max_iter must not be negative"):
        ImplicitDiff(max_iter=-1)
    with pytest.raises(ValueError, match="tol must not be negative"):
        ImplicitDiff(tol=float("nan"))


@pytest.mark.parametrize("preconditioner", ["auto", "cholesky", "jacobi", "none"])
def test_every_preconditioner_gives_the_same_gradient(preconditioner):
    M, a, b = tensors(30, 25, seed=27)
    M.requires_grad_()
    grads = []
    for options in (ImplicitDiff(tol=1e-13), ImplicitDiff(tol=1e-13, preconditioner=preconditioner)):
        cost = nimbrel_cuda.sinkhorn2(a, b, M, 0.01, implicit_diff=options, **TIGHT)
        grads.append(torch.autograd.grad(cost, M)[0])
    # both solves at a relative residual of 1e-13 of a system of condition ~1e4
    torch.testing.assert_close(grads[1], grads[0], rtol=0, atol=1e-10)


def test_a_backward_solve_that_stops_early_warns_at_the_callers_line():
    M, a, b = tensors(30, 25, seed=28)
    M.requires_grad_()
    cost = nimbrel_cuda.sinkhorn2(a, b, M, 0.01, implicit_diff=ImplicitDiff(max_iter=2, preconditioner="none"))
    with pytest.warns(UserWarning, match="stopped at a relative residual") as record:
        cost.backward()
    assert record[0].filename == __file__
    assert M.grad is not None


def test_epsilon_scaling_is_differentiated_at_the_last_rung():
    """The ladder only finds the start point: the gradient is that of the
    solution at reg."""
    M, a, b = tensors(6, 5, seed=29)
    M = (20 * M).requires_grad_()  # a cost range of 20: reg 1e-3 gets the rung 1e-2 first
    grads = []
    for scaling in (False, True):
        cost, log = nimbrel_cuda.sinkhorn2(a, b, M, 1e-3, epsilon_scaling=scaling, tol=1e-12, max_iter=5000,
                                           log=True)
        assert log["converged"]
        grads.append(torch.autograd.grad(cost, M)[0])
    # two solutions within 1e-12 of each other, at a condition of H about 1e4
    torch.testing.assert_close(grads[1], grads[0], rtol=0, atol=1e-7)


@pytest.mark.parametrize("method", METHODS)
def test_several_targets_are_differentiated_per_column(method):
    """b of shape (m, k): k costs, each with the gradient of its own problem
    (gradcheck on the k costs at once), and a cost's gradient does not reach
    the other columns of b."""
    M, a, _ = tensors(5, 4, seed=30)
    theta_b = torch.randn(4, 3, dtype=torch.float64, generator=torch.Generator().manual_seed(3)).requires_grad_()

    def costs(M_, theta_a_, theta_b_):
        return nimbrel_cuda.sinkhorn2(torch.softmax(theta_a_, 0), torch.softmax(theta_b_, 0), M_, 0.1, method, **TIGHT)

    assert torch.autograd.gradcheck(costs, (M.requires_grad_(), logits(a, None), theta_b), fast_mode=True,
                                    **GRADCHECK)
    every = costs(M, logits(a, None), theta_b)
    assert every.shape == (3,)
    grad_b, grad_M = torch.autograd.grad(every[1], (theta_b, M))
    assert bool((grad_b[:, [0, 2]] == 0).all()) and bool((grad_b[:, 1] != 0).any())
    alone = nimbrel_cuda.sinkhorn2(torch.softmax(logits(a, None), 0), torch.softmax(theta_b, 0)[:, 1], M, 0.1,
                                   method, **TIGHT)
    (grad_M_alone,) = torch.autograd.grad(alone, M)
    torch.testing.assert_close(grad_M, grad_M_alone, rtol=0, atol=1e-12)  # the same solve, the same arithmetic
