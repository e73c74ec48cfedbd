"""One public call from its arguments to its result: POT's forms read,
inputs checked and converted, the solver chosen, each target histogram
solved, results in the dtype POT keeps and the log with POT's keys."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

from . import _checks as checks
from ._auto import choose_method, scaling_helps
from ._backend import Backend
from ._implicit import Solution, envelope_value
from ._options import ImplicitDiff
from ._progress import bar_factory
from ._pot import add_pot_keys, method_of, take_keywords
from ._solve import Settings, solve

__all__ = ["Request", "run"]

# What the gradients of a tensor result are of: "implicit", the exact
# gradients of the returned plan or cost; "envelope", the regularized value
# with the envelope theorem's gradients (sinkhorn2 only); "detach", none.
GRADS = ("implicit", "envelope", "detach")
# Per-problem entries of the log, listed per column for several targets.
SCALAR_KEYS = ("niter", "converged", "row_error", "col_error", "err")
# Per-problem vectors of the log, stacked as columns for several targets.
VECTOR_KEYS = ("alpha", "beta", "log_u", "log_v")
# How every target was solved.
SHARED_KEYS = ("method", "epsilon_scaling")


@dataclass(frozen=True)
class Request:
    """A public call's arguments, as given."""

    function: str  # "sinkhorn" or "sinkhorn2", for messages
    returns: str  # "plan" or "cost"
    method: Any
    tol: Any
    max_iter: Any
    x0: Any
    stopThr: Any
    numItermax: Any
    warmstart: Any
    options: dict  # SPLR options, None where not given
    epsilon_scaling: bool | None
    verbose: Any
    warn: bool
    progress: bool
    grad: str
    implicit_diff: ImplicitDiff | None
    kwargs: dict


def _check_grad(grad: Any) -> str:
    if grad not in GRADS:
        raise ValueError(f"grad must be one of {GRADS}, got {grad!r}")
    return grad


def _settings(request: Request, n: int, m: int, reg: float, cost_range: float, tol: float, max_iter: int) -> Settings:
    """The solver and epsilon scaling: what was asked for, the rest by the
    rule of method="auto"."""
    asked = method_of(request.method)
    options = {key: value for key, value in request.options.items() if value is not None}
    method = asked.solver
    if method == "auto":
        # SPLR's options say which solver is meant.
        method = "splr" if options else choose_method(n, m, reg, cost_range).method
    elif method == "bcd" and options:
        raise TypeError(f"{', '.join(sorted(options))} apply to method='splr' only")
    scaling = request.epsilon_scaling if request.epsilon_scaling is not None else asked.epsilon_scaling
    if scaling is None:
        scaling = choose_method(n, m, reg, cost_range).epsilon_scaling
    chosen = " (method='auto')" if asked.solver == "auto" else ""
    title = f"{request.function}: {method.upper()}{chosen}, {n} x {m}, reg {reg:g}"
    return Settings(method, bool(scaling), tol, max_iter, int(request.verbose), bool(request.warn),
                    bool(request.progress), scaling_helps(reg, cost_range), cost_range, options, title)


def _start_points(backend: Backend, x0: Any, warmstart: Any, reg: float, M: Any, k: int) -> list:
    """The start point of each problem (None: zeros): x0 (n + m,) shared or
    (n + m, k) a column each; POT's warmstart (log u, log v), of shapes (n,),
    (m,) or (n, k), (m, k), means reg * (log u, log v)."""
    count = max(k, 1)
    if warmstart is not None:
        log_u, log_v = (backend.vector(x, M) for x in warmstart)
        if k and log_u.ndim == 2 and log_v.ndim == 2:
            return [backend.concatenate(log_u[:, j], log_v[:, j], M) * reg for j in range(k)]
        return [backend.concatenate(log_u, log_v, M) * reg] * count
    if x0 is None:
        return [None] * count
    x0 = backend.vector(x0, M)
    if k and x0.ndim == 2:
        return [x0[:, j] for j in range(k)]
    return [x0] * count


def _finish_log(log: dict, backend: Backend, dtype: Any) -> dict:
    for key in VECTOR_KEYS:
        log[key] = backend.cast(log[key], dtype)
    return add_pot_keys(log, backend)


def _merge_logs(logs: list, backend: Backend) -> dict:
    """One log for k targets: vectors as columns (n, k) and (m, k), POT's
    layout; the other entries as lists of k."""
    merged = {key: backend.stack([log[key] for log in logs], 1) for key in VECTOR_KEYS + ("u", "v")}
    merged.update({key: [log[key] for log in logs] for key in SCALAR_KEYS})
    merged.update({key: logs[0][key] for key in SHARED_KEYS})
    return merged


def _inputs(backend: Backend, a: Any, b: Any, M: Any) -> tuple:
    """M as solved, the weights (float64 like M, a a vector, b a vector or k
    columns), k (0 for one target) and the range of M's finite costs; every
    refusal of bad shapes or values."""
    M64 = backend.cost(M)
    n, m = checks.check_matrix(M64)
    a_w, b_w = backend.weights(a, n, M), backend.weights(b, m, M)
    k = checks.check_weight_shapes(M64, a_w, b_w)
    a_w = a_w.reshape(n)
    cost_range = checks.check_cost(M64)
    checks.check_totals(checks.check_weights("a", a_w), checks.check_weights("b", b_w))
    return M64, a_w, b_w, k, cost_range


def _array_result(backend: Backend, a: Any, b: Any, M64: Any, reg: float, settings: Settings, x0: Any,
                  returns: str) -> tuple:
    """An array problem's plan, <P, M> or regularized value, and its log."""
    plan, log = solve(backend, M64, a, b, reg, settings, x0)
    if returns == "plan":
        return plan, log
    if returns == "cost":
        return (plan * backend.linear_cost(M64)).sum(), log
    return envelope_value(Solution(plan, log["alpha"], log["beta"], M64, reg), a, b), log


def run(request: Request, a: Any, b: Any, M: Any, reg: Any) -> tuple:
    """The result of the call (plan, cost, value, or k costs) and its log."""
    grad = _check_grad(request.grad)
    tol, max_iter, x0, warmstart = take_keywords(request.function, dict(request.kwargs), request.tol,
                                                 request.max_iter, request.x0, request.stopThr, request.numItermax,
                                                 request.warmstart)
    method_of(request.method)  # an unknown method is refused before anything else is looked at
    tol = 1e-9 if tol is None else checks.check_tol(tol)
    max_iter = 1000 if max_iter is None else checks.check_max_iter(max_iter)
    reg_value = checks.check_reg(reg)
    if request.progress:
        bar_factory()  # tqdm missing: refused before anything is solved

    backend = Backend(a, b, M)
    M64, a_w, b_w, k, cost_range = _inputs(backend, a, b, M)
    settings = _settings(request, M64.shape[0], M64.shape[1], reg_value, cost_range, tol, max_iter)
    returns = "value" if grad == "envelope" else "cost" if k else request.returns
    columns = [b_w] if k == 0 else [b_w[:, j] for j in range(k)]
    starts = _start_points(backend, x0, warmstart, reg_value, M64, k)
    for b_j, x0_j in zip(columns, starts):
        if x0_j is not None:
            checks.check_start(x0_j, a_w, b_j, "x0" if warmstart is None else "reg * warmstart")

    dtype = backend.result_dtype(M)
    results, logs = [], []
    for column, (b_j, x0_j) in enumerate(zip(columns, starts)):
        settings_j = settings if k < 2 else dataclasses.replace(
            settings, title=f"{settings.title} (target {column + 1} of {k})")
        if backend.torch:
            from ._tensor_result import tensor_result

            out, log = tensor_result(backend, a_w, b_j, M, M64, reg, reg_value, settings_j, x0_j, grad,
                                     request.implicit_diff, returns)
        else:
            out, log = _array_result(backend, a_w, b_j, M64, reg_value, settings_j, x0_j, returns)
        results.append(backend.cast(out, dtype))
        logs.append(_finish_log(log, backend, dtype))
    if k == 0:
        return results[0], logs[0]
    return backend.stack(results), _merge_logs(logs, backend)
