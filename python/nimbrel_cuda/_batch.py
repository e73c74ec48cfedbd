"""A batch of problems of one shape that share reg and the way they are
solved, and the one function every public call solves through: each problem
stops at its own tolerance, the batch when all have."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

from ._backend import Backend
from ._implicit import Solutions, envelope_value
from ._solve import Settings, _ladder, marginal_errors, problem_log, solve, warn_unconverged

__all__ = ["Batch", "solve_batch", "solutions_of", "linear_costs", "envelope_values"]


@dataclass(frozen=True)
class Batch:
    """B problems as the raw solvers take them (float64; tensors detached,
    on M's device). Each input holds one per problem, or one shared by all:
    M (B, n, m) or (n, m), a (B, n) or (n,), b (B, m) or (m,)."""

    M: Any
    a: Any
    b: Any
    size: int

    def problem(self, index: int) -> tuple:
        """(M, a, b) of one problem."""
        return tuple(x[index] if x.ndim == per_problem else x
                     for x, per_problem in ((self.M, 3), (self.a, 2), (self.b, 2)))


def solve_batch(backend: Backend, batch: Batch, reg: float, settings: Settings, starts: list,
                item: str = "problem") -> tuple:
    """The plans (B, n, m), float64, and the logs of the problems of `batch`
    at `reg`, problem i started from starts[i] (None: zeros); one warning
    names those that did not converge (`item`s in its words)."""
    if _solved_together(backend, batch, reg, settings):
        plans, logs = _solve_together(backend, batch, reg, settings, starts)
        if settings.warn:
            warn_unconverged(settings, [i for i, log in enumerate(logs) if not log["converged"]], batch.size, item)
        return plans, logs
    plans: Any = None
    logs = []
    # Only what a solve shows says which problem it is.
    titled = batch.size > 1 and (settings.verbose > 0 or settings.progress)
    for index in range(batch.size):
        settings_i = settings if not titled else dataclasses.replace(
            settings, title=f"{settings.title} ({item} {index + 1} of {batch.size})")
        M, a, b = batch.problem(index)
        plan, log = solve(backend, M, a, b, reg, settings_i, starts[index])
        if batch.size == 1:
            plans = plan[None]
        else:
            if plans is None:
                # Filled as the problems are solved: never more than the
                # batch and one plan at a time.
                plans = backend.empty((batch.size,) + tuple(plan.shape), plan)
            plans[index] = plan
        logs.append(log)
    if settings.warn:
        warn_unconverged(settings, [i for i, log in enumerate(logs) if not log["converged"]], batch.size, item)
    return plans, logs


def _solved_together(backend: Backend, batch: Batch, reg: float, settings: Settings) -> bool:
    """Whether the batch is one call of the batched BCD solver: BCD without a
    ladder of regularizations, weights positive throughout (a problem with
    zero weights is solved on its support, alone), and nothing that shows
    the problems one by one."""
    return (settings.method == "bcd" and batch.size > 1 and not settings.options
            and len(_ladder(reg, settings.cost_range, settings.epsilon_scaling)) == 1
            and settings.verbose <= 0 and not settings.progress
            and bool((batch.a > 0).all()) and bool((batch.b > 0).all()))


def _solve_together(backend: Backend, batch: Batch, reg: float, settings: Settings, starts: list) -> tuple:
    """`solve_batch` by one call of the batched BCD solver: every problem
    takes the same iterations as alone, in one pass over the batch per
    step."""
    n, m = batch.M.shape[-2:]
    extra = {}
    if any(start is not None for start in starts):
        zeros = backend.empty((n + m,), batch.M)
        zeros[:] = 0.0
        extra["x0"] = backend.stack([zeros if start is None else backend.vector(start, batch.M) for start in starts])
    result = backend.solvers.sinkhorn_bcd_batch(batch.M, batch.a, batch.b, reg, settings.tol, settings.max_iter, 0,
                                                **extra)
    plans, duals = result["plan"], result["dual"]
    # Every problem's entries from a few operations on all of them: one by
    # one they would cost more than the small problems' solve.
    row_errors, col_errors = marginal_errors(backend, plans, batch.a, batch.b)
    alphas, betas = duals[:, :n], duals[:, n:]
    log_us, log_vs = alphas / reg, betas / reg
    logs = []
    for index, (niter, errors) in enumerate(zip(result["niter"].tolist(), result["err"])):
        history = list(errors)
        logs.append(problem_log(settings, niter, history, niter, history, alphas[index], betas[index], log_us[index],
                                log_vs[index], row_errors[index], col_errors[index]))
    return plans, logs


def solutions_of(backend: Backend, batch: Batch, plans: Any, logs: list, reg: float) -> Solutions:
    """What `solve_batch` found, as the gradients take it."""
    return Solutions(plans, backend.stack([log["alpha"] for log in logs]),
                     backend.stack([log["beta"] for log in logs]), batch.M, reg)


def linear_costs(backend: Backend, plans: Any, M: Any) -> Any:
    """<P, M> of each problem, (B,): M (B, n, m) or (n, m) shared, a tensor
    possibly attached to the caller's graph. Problem by problem, so that the
    temporaries are one plan's size."""
    costs = []
    for index, plan in enumerate(plans):
        M_i = M[index] if M.ndim == 3 else M
        if backend.torch:
            M_i = M_i.to(plan)
        costs.append((plan * backend.linear_cost(M_i)).sum())
    return backend.stack(costs)


def envelope_values(backend: Backend, solutions: Solutions, batch: Batch) -> Any:
    """The regularized optimal value of each problem at its solution, (B,)."""
    return backend.stack([envelope_value(solutions[index], *batch.problem(index)[1:])
                          for index in range(batch.size)])
