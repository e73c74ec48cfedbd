"""A tensor problem's result, differentiable as the call's `grad` asks: the
plan, the cost <P, M> or the regularized value, through the autograd
functions of _autograd.py."""
from __future__ import annotations

from typing import Any

from ._backend import Backend
from ._implicit import Solution, envelope_value
from ._options import ImplicitDiff
from ._solve import Settings, solve

__all__ = ["tensor_result"]


def tensor_result(backend: Backend, a: Any, b: Any, M: Any, M64: Any, reg: Any, reg_value: float, settings: Settings,
                  x0: Any, grad: str, implicit_diff: ImplicitDiff | None, returns: str) -> tuple:
    """The plan ("plan"), <P, M> ("cost") or the regularized value ("value")
    of the problem, in float64 on M's device, and the log. a and b are the
    weights as solved (float64 on M's device, still attached to the
    caller's graph), M64 is M as solved."""
    import torch

    from ._autograd import EnvelopeValueFunction, PlanFunction

    log: dict = {}

    def run() -> Solution:
        plan, info = solve(backend, M64, a.detach(), b.detach(), reg_value, settings, x0)
        log.update(info)
        return Solution(plan, info["alpha"], info["beta"], M64, reg_value)

    inputs = (a, b, M, reg)
    tracked = torch.is_grad_enabled() and grad != "detach" and any(
        isinstance(x, torch.Tensor) and x.requires_grad for x in inputs)
    if returns == "value":
        if tracked:
            return EnvelopeValueFunction.apply(*inputs, run), log
        solution = run()
        return envelope_value(solution, a.detach(), b.detach()), log
    if tracked:
        plan = PlanFunction.apply(*inputs, run, implicit_diff or ImplicitDiff())
        return (plan if returns == "plan" else (plan * backend.linear_cost(M.to(plan))).sum()), log
    plan = run().plan
    return (plan if returns == "plan" else (plan * backend.linear_cost(M64)).sum()), log
