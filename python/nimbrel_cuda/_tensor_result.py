"""The results of a call's problems on tensors, differentiable as the call's
`grad` asks: the plans, the costs <P, M> or the regularized values, through
the autograd functions of _autograd.py."""
from __future__ import annotations

from typing import Any

from ._backend import Backend
from ._batch import Batch, envelope_values, linear_costs, solutions_of, solve_batch
from ._implicit import Solutions
from ._options import ImplicitDiff
from ._solve import Settings

__all__ = ["tensor_results"]


def tensor_results(backend: Backend, a: Any, b: Any, M: Any, batch: Batch, reg: Any, reg_value: float,
                   settings: Settings, starts: list, grad: str, implicit_diff: ImplicitDiff | None, returns: str,
                   item: str) -> tuple:
    """The plans ("plan", (B, n, m)), <P, M> ("cost", (B,)) or the
    regularized values ("value", (B,)) of the problems of `batch`, in
    float64 on M's device, and their logs. a, b and M are the inputs as the
    caller's graph holds them: the weights as solved (float64 on M's device),
    a (n,) or (B, n), b (m,) or (B, m), and M as given, (n, m) or
    (B, n, m)."""
    import torch

    from ._autograd import EnvelopeValueFunction, PlanFunction

    logs: list = []

    def run() -> Solutions:
        plans, found = solve_batch(backend, batch, reg_value, settings, starts, item)
        logs.extend(found)
        return solutions_of(backend, batch, plans, found, reg_value)

    n, m = M.shape[-2:]
    # Every problem's own inputs, shared ones as views: the functions'
    # gradients are per problem, and autograd sums a shared input's.
    inputs = (a.expand(batch.size, n), b.expand(batch.size, m), M.expand(batch.size, n, m), reg)
    tracked = torch.is_grad_enabled() and grad != "detach" and any(
        isinstance(x, torch.Tensor) and x.requires_grad for x in inputs)
    if returns == "value":
        if tracked:
            return EnvelopeValueFunction.apply(*inputs, run), logs
        return envelope_values(backend, run(), batch), logs
    if tracked:
        plans = PlanFunction.apply(*inputs, run, implicit_diff or ImplicitDiff())
        return (plans if returns == "plan" else linear_costs(backend, plans, M)), logs
    plans = run().plan
    return (plans if returns == "plan" else linear_costs(backend, plans, batch.M)), logs
