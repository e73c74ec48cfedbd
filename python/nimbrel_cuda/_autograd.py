"""The autograd functions of the public solvers: the plan, differentiated
implicitly, and the regularized value with its envelope gradients. Each runs
the solve it is given in its forward pass (on inputs detached from the
graph) and keeps only what its backward pass needs."""
from __future__ import annotations

from typing import Any, Callable

import torch
from torch.autograd.function import once_differentiable

from ._implicit import PlanGradients, Solution, envelope_gradients, envelope_value, plan_vjp
from ._options import ImplicitDiff

__all__ = ["PlanFunction", "EnvelopeValueFunction"]


def _targets(*inputs: Any) -> tuple:
    """The dtype and device each input's gradient is returned in; None for
    an input that is not a tensor (a float reg)."""
    return tuple((x.dtype, x.device) if isinstance(x, torch.Tensor) else None for x in inputs)


def _gradients(ctx: Any, grads: PlanGradients, scale: Any) -> tuple:
    """The gradients of (a, b, M, reg), times the upstream scale, each as its
    input; None where none is needed."""
    out = []
    for grad, target, needed in zip((grads.a, grads.b, grads.M, grads.reg), ctx.targets, ctx.needs_input_grad):
        out.append((grad * scale).to(dtype=target[0], device=target[1]) if needed and target else None)
    return tuple(out)


class PlanFunction(torch.autograd.Function):
    """plan(a, b, M, reg) = exp((alpha + beta - M) / reg) at the solution, in
    float64 on M's device; its backward is the implicit vector-Jacobian
    product (`plan_vjp`). `solve` returns the solution of the problem given
    by the other inputs."""

    @staticmethod
    def forward(ctx: Any, a: Any, b: Any, M: Any, reg: Any, solve: Callable[[], Solution],
                options: ImplicitDiff) -> Any:
        solution = solve()
        ctx.save_for_backward(solution.plan, solution.alpha, solution.beta, solution.M)
        ctx.reg = solution.reg
        ctx.options = options
        ctx.targets = _targets(a, b, M, reg)
        return solution.plan

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_plan: Any) -> tuple:
        plan, alpha, beta, M = ctx.saved_tensors
        needs = tuple(needed and target is not None for needed, target in zip(ctx.needs_input_grad, ctx.targets))
        grads = plan_vjp(grad_plan.to(plan), Solution(plan, alpha, beta, M, ctx.reg), ctx.options, needs)
        return _gradients(ctx, grads, 1.0) + (None, None)


class EnvelopeValueFunction(torch.autograd.Function):
    """The regularized optimal value at the solution (`envelope_value`), in
    float64 on M's device, with the envelope theorem's gradients."""

    @staticmethod
    def forward(ctx: Any, a: Any, b: Any, M: Any, reg: Any, solve: Callable[[], Solution]) -> Any:
        solution = solve()
        ctx.save_for_backward(solution.plan, solution.alpha, solution.beta)
        ctx.reg = solution.reg
        ctx.targets = _targets(a, b, M, reg)
        return envelope_value(solution, a.detach().to(solution.plan), b.detach().to(solution.plan))

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_value: Any) -> tuple:
        plan, alpha, beta = ctx.saved_tensors
        grads = envelope_gradients(Solution(plan, alpha, beta, None, ctx.reg), need_reg=ctx.needs_input_grad[3])
        return _gradients(ctx, grads, grad_value) + (None,)
