"""One problem of a public call, solved: the ladder of regularizations of
epsilon scaling, the convergence test and the log in our keys; the warning
that names the remedy of the problems that did not converge."""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

from ._backend import Backend
from ._progress import Progress, bar_factory
from ._warnings import warn_user

__all__ = ["Settings", "solve", "warn_unconverged", "problem_log", "marginal_errors"]

# A ladder of regularizations starts where SPLR is fast from any start: at a
# thousandth of the cost range the plan's entries span at most e^1000, which
# its Newton steps cross in a few dozen iterations.
SCALING_START = 1e-3
# Each rung divides reg by 10, so that the solution of one rung starts the next
# within the region where its steps do not overflow.
SCALING_FACTOR = 10.0
# Rungs above the last only give the next its start point: a marginal error a
# million times below the total mass is as good a start as an exact one.
SCALING_RUNG_TOL = 1e-6


@dataclass(frozen=True)
class Settings:
    """How one problem is solved and reported. `method` and
    `epsilon_scaling` are decided ("auto" resolved); `scaling_helps` says
    whether reg is small enough against the cost range (max - min of the
    finite costs) for epsilon scaling to be the remedy of a solve that does
    not converge."""

    method: str
    epsilon_scaling: bool
    tol: float
    max_iter: int
    verbose: int = 0
    warn: bool = True
    progress: bool = False
    scaling_helps: bool = False
    cost_range: float = 0.0
    options: dict = field(default_factory=dict)
    title: str = "sinkhorn"


def _ladder(reg: float, cost_range: float, epsilon_scaling: bool) -> list[float]:
    """The regularizations to solve, the last one reg; cost_range is that of
    the finite costs (+inf marks pairs that may not be matched)."""
    regs = [reg]
    if epsilon_scaling:
        top = SCALING_START * cost_range
        while math.isfinite(top) and regs[0] * SCALING_FACTOR <= top:
            regs.insert(0, regs[0] * SCALING_FACTOR)
    return regs


def _advice(settings: Settings) -> str:
    if settings.scaling_helps and not settings.epsilon_scaling:
        return ("At a reg this small against the range of the costs, epsilon_scaling=True reaches the solution "
                "(it solves a ladder of larger regularizations first).")
    return "You might want to increase the number of iterations `max_iter` or the regularization parameter `reg`."


# The indices of the problems that did not converge named in a warning; the
# log has every problem's flag.
NAMED_INDICES = 10


def warn_unconverged(settings: Settings, failed: list[int], count: int, item: str) -> None:
    """One warning for the problems (`item`s, indices `failed`) of a call of
    `count` that stopped without converging, with the remedy that fits."""
    if not failed:
        return
    where = ""
    if count > 1:
        indices = ", ".join(map(str, failed[:NAMED_INDICES])) + (", ..." if len(failed) > NAMED_INDICES else "")
        where = f" on {len(failed)} of {count} {item}s ({'index' if len(failed) == 1 else 'indices'} {indices})"
    warn_user(f"Sinkhorn did not converge{where}. {_advice(settings)}")


def solve(backend: Backend, M: Any, a: Any, b: Any, reg: float, settings: Settings, x0: Any = None) -> tuple:
    """The plan (float64) and the log of the problem (M, a, b, reg): M, a and
    b as the raw solver takes them, x0 a start point or None. Whether it
    converged is in the log (the caller warns)."""
    solver = getattr(backend.solvers, "sinkhorn_" + settings.method)
    # The ladder reads only the range of M: it is given the range of the
    # finite costs (+inf, a pair that may not carry mass, would make it
    # endless).
    regs = _ladder(reg, settings.cost_range, settings.epsilon_scaling)
    progress = Progress(settings.verbose > 0, bar_factory() if settings.progress else None, settings.title,
                        settings.max_iter, regs, settings.tol)
    history: list[float] = []  # every iteration's error, all rungs
    last_rung: list[float] = []

    def record(iteration: int, error: float, objective: float) -> bool:
        history.append(error)
        last_rung.append(error)
        return progress(iteration, error, objective)

    # The raw solvers' own reports (a summary, SPLR's lines, timings) one
    # level below ours.
    raw_verbose = max(int(settings.verbose) - 1, 0)
    niter = 0
    start = None if x0 is None else backend.vector(x0, M)
    for rung_reg in regs:
        last_rung.clear()
        extra = dict(settings.options) if start is None else dict(settings.options, x0=start)
        rung_tol = settings.tol if rung_reg == regs[-1] else max(settings.tol, SCALING_RUNG_TOL)
        progress.rung(rung_reg, rung_tol)
        result = None
        try:
            result = solver(M, a, b, rung_reg, rung_tol, settings.max_iter, raw_verbose, callback=record, **extra)
        finally:
            progress.end_rung(result is not None and result["niter"] < settings.max_iter)
        niter += result["niter"]
        start = result["dual"]

    plan, dual = result["plan"], result["dual"]
    n = plan.shape[0]
    alpha, beta = dual[:n], dual[n:]
    log = problem_log(settings, niter, history, result["niter"], last_rung, alpha, beta, alpha / reg, beta / reg,
                      *marginal_errors(backend, plan, a, b))
    progress.close(niter, log["converged"], log["row_error"], log["col_error"])
    return plan, log


def marginal_errors(backend: Backend, plans: Any, a: Any, b: Any) -> tuple:
    """The Euclidean norms of P 1 - a and of P^T 1 - b: floats for a plan
    (n, m); for plans (B, n, m), with a (B, n) or (n,) and b (B, m) or
    (m,), lists of each plan's, from one reduction over all of them."""
    return backend.norms(plans.sum(-1) - a), backend.norms(plans.sum(-2) - b)


def problem_log(settings: Settings, niter: int, history: list, last_niter: int, last_rung: list, alpha: Any,
                beta: Any, log_u: Any, log_v: Any, row_error: float, col_error: float) -> dict:
    """The log of a solved problem: `niter` iterations in all, whose errors
    are `history`, the last rung's `last_niter` of them with errors
    `last_rung`; its duals, the same over reg, and its plan's marginal
    errors (marginal_errors), which a batch's call computes for all its
    problems at once."""
    # Stopped before max_iter by the tolerance (or already met it at the start),
    # with a finite plan.
    converged = (math.isfinite(row_error) and math.isfinite(col_error) and last_niter < settings.max_iter
                 and (not last_rung or last_rung[-1] < settings.tol))
    return {
        "niter": niter,
        "alpha": alpha,
        "beta": beta,
        "log_u": log_u,
        "log_v": log_v,
        "converged": converged,
        "row_error": row_error,
        "col_error": col_error,
        "err": history,
        "method": settings.method,
        "epsilon_scaling": settings.epsilon_scaling,
    }
