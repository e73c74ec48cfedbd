"""The autograd functions of the public solvers: the plans of a batch of
problems, differentiated implicitly, and their regularized values with their
envelope gradients. Each runs the batch's solve it is given in its forward
pass (on inputs detached from the graph) and keeps only what its backward
pass needs. A single problem is a batch of one; an input shared by every
problem comes in expanded, and autograd sums its gradients."""
from __future__ import annotations

from typing import Any, Callable

import torch
from torch.autograd.function import once_differentiable

from ._implicit import PlanGradients, Solutions, envelope_gradients, envelope_value, plan_vjp
from ._options import ImplicitDiff

__all__ = ["PlanFunction", "EnvelopeValueFunction"]

INPUTS = ("a", "b", "M", "reg")


def _targets(*inputs: Any) -> tuple:
    """The dtype and device each input's gradient is returned in; None for
    an input that is not a tensor (a float reg)."""
    return tuple((x.dtype, x.device) if isinstance(x, torch.Tensor) else None for x in inputs)


def _gradients(ctx: Any, grads: list[PlanGradients], scales: Any) -> tuple:
    """The gradients of (a, b, M, reg) from each problem's, times its
    upstream scale, each as its input: stacked over the batch, summed for the
    shared reg; None where none is needed."""
    out = []
    for name, target, needed in zip(INPUTS, ctx.targets, ctx.needs_input_grad):
        if not (needed and target):
            out.append(None)
            continue
        scaled = [getattr(problem, name) * scale for problem, scale in zip(grads, scales)]
        grad = torch.stack(scaled).sum(0) if name == "reg" else torch.stack(scaled)
        out.append(grad.to(dtype=target[0], device=target[1]))
    return tuple(out)


class PlanFunction(torch.autograd.Function):
    """plans(a, b, M, reg) of B problems, a (B, n), b (B, m), M (B, n, m):
    exp((alpha + beta - M) / reg) at each solution, (B, n, m) in float64 on
    M's device; its backward is each problem's implicit vector-Jacobian
    product (`plan_vjp`). `solve` returns the solutions of the problems given
    by the other inputs."""

    @staticmethod
    def forward(ctx: Any, a: Any, b: Any, M: Any, reg: Any, solve: Callable[[], Solutions],
                options: ImplicitDiff) -> Any:
        solutions = solve()
        ctx.save_for_backward(solutions.plan, solutions.alpha, solutions.beta, solutions.M)
        ctx.reg = solutions.reg
        ctx.options = options
        ctx.targets = _targets(a, b, M, reg)
        return solutions.plan

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_plans: Any) -> tuple:
        solutions = Solutions(*ctx.saved_tensors, ctx.reg)
        needs = tuple(needed and target is not None for needed, target in zip(ctx.needs_input_grad, ctx.targets))
        grad_plans = grad_plans.to(solutions.plan)
        grads = [plan_vjp(grad_plans[index], solutions[index], ctx.options, needs) for index in range(len(solutions))]
        return _gradients(ctx, grads, [1.0] * len(grads)) + (None, None)


class EnvelopeValueFunction(torch.autograd.Function):
    """The regularized optimal value of each of B problems at its solution
    (`envelope_value`), (B,) in float64 on M's device, with the envelope
    theorem's gradients."""

    @staticmethod
    def forward(ctx: Any, a: Any, b: Any, M: Any, reg: Any, solve: Callable[[], Solutions]) -> Any:
        solutions = solve()
        ctx.save_for_backward(solutions.plan, solutions.alpha, solutions.beta)
        ctx.reg = solutions.reg
        ctx.targets = _targets(a, b, M, reg)
        a, b = a.detach().to(solutions.plan), b.detach().to(solutions.plan)
        return torch.stack([envelope_value(solutions[index], a[index], b[index]) for index in range(len(solutions))])

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_values: Any) -> tuple:
        solutions = Solutions(*ctx.saved_tensors, None, ctx.reg)
        grads = [envelope_gradients(solutions[index], need_reg=ctx.needs_input_grad[3])
                 for index in range(len(solutions))]
        return _gradients(ctx, grads, grad_values) + (None,)
