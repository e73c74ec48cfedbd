"""One public call from its arguments to its result: POT's forms read,
inputs checked and converted, the solver chosen, the call's problems (one, a
target histogram each, or a batch) solved as one batch, results in the dtype
POT keeps and the log with POT's keys."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _checks as checks
from ._auto import choose_method, scaling_helps
from ._backend import Backend
from ._batch import Batch, envelope_values, linear_costs, solutions_of, solve_batch
from ._options import ImplicitDiff
from ._progress import bar_factory
from ._pot import add_pot_keys, method_of, take_keywords
from ._solve import Settings

__all__ = ["Request", "run"]

# What the gradients of a tensor result are of: "implicit", the exact
# gradients of the returned plan or cost; "envelope", the regularized value
# with the envelope theorem's gradients (sinkhorn2 only); "detach", none.
GRADS = ("implicit", "envelope", "detach")
# Per-problem numbers of the log: lists of k for several targets, NumPy
# arrays (B,) for a batch.
NUMBER_KEYS = ("niter", "converged", "row_error", "col_error")
# Every iteration's error: a list per problem.
HISTORY_KEY = "err"
# Per-problem vectors of the log, stacked as columns for several targets and
# as rows for a batch.
VECTOR_KEYS = ("alpha", "beta", "log_u", "log_v")
# How every problem was solved.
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
    rule of method="auto" (for a batch, from its largest cost range)."""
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


@dataclass(frozen=True)
class Inputs:
    """A call's problems, checked: its form, "one" problem, k "targets"
    (b of shape (m, k)) sharing a and M, or a "batch" (M of shape
    (B, n, m)); M as solved (float64, detached), (n, m) or (B, n, m); the
    weights as solved (float64 like M, a tensor keeping the caller's graph),
    a (n,) or (B, n) and b (m,) or (B, m) (the k targets as rows); the
    number B of problems; and the largest range of finite costs of any of
    them."""

    form: str
    M: Any
    a: Any
    b: Any
    size: int
    cost_range: float


def _inputs(backend: Backend, a: Any, b: Any, M: Any) -> Inputs:
    """The call's problems; every refusal of bad shapes or values."""
    M64 = backend.cost(M)
    shape = checks.check_matrix(M64)
    n, m = shape[-2:]
    a_w, b_w = backend.weights(a, n, M), backend.weights(b, m, M)
    if len(shape) == 3:
        checks.check_batch_weight_shapes(M64, a_w, b_w)
        cost_range = max(checks.check_cost(M64))
        checks.check_totals(checks.check_weights("a", a_w, batch=True), checks.check_weights("b", b_w, batch=True),
                            batch=True)
        return Inputs("batch", M64, a_w, b_w, shape[0], cost_range)
    k = checks.check_weight_shapes(M64, a_w, b_w)
    a_w = a_w.reshape(n)
    cost_range = checks.check_cost(M64)
    checks.check_totals(checks.check_weights("a", a_w), checks.check_weights("b", b_w))
    if k:
        return Inputs("targets", M64, a_w, b_w.T, k, cost_range)
    return Inputs("one", M64, a_w, b_w, 1, cost_range)


def _per_problem(x: Any, inputs: Inputs, name: str) -> tuple:
    """A start point (or a piece of one) for each problem, and whether each
    has its own: a 2-D one holds one per problem (a row each for a batch, a
    column each for several targets, as b does), any other one is shared."""
    if x.ndim != 2 or inputs.form == "one":
        return [x] * inputs.size, False
    rows = x if inputs.form == "batch" else x.T
    if rows.shape[0] != inputs.size:
        which = "row per problem" if inputs.form == "batch" else "column per target histogram"
        raise ValueError(f"{name} must have one {which}, {inputs.size}, got shape {tuple(x.shape)}")
    return list(rows), True


def _start_points(backend: Backend, x0: Any, warmstart: Any, reg: float, inputs: Inputs, batch: Batch) -> list:
    """The start point of each problem (None: zeros), checked: x0 of length
    n + m, or one per problem; POT's warmstart (log u, log v), each of them
    a vector or one per problem, means reg * (log u, log v)."""
    if warmstart is not None:
        name = "reg * warmstart"
        (log_u, own_u), (log_v, own_v) = (_per_problem(backend.vector(x, inputs.M), inputs, f"warmstart[{i}]")
                                          for i, x in enumerate(warmstart))
        starts, own = [backend.concatenate(u, v, inputs.M) * reg for u, v in zip(log_u, log_v)], own_u or own_v
    elif x0 is not None:
        name = "x0"
        starts, own = _per_problem(backend.vector(x0, inputs.M), inputs, name)
    else:
        return [None] * inputs.size
    for index, start in enumerate(starts):
        _, a, b = batch.problem(index)
        checks.check_start(start, a, b, f"{name}[{index}]" if own and inputs.form == "batch" else name)
    return starts


def _finish_log(log: dict, backend: Backend, dtype: Any) -> dict:
    for key in VECTOR_KEYS:
        log[key] = backend.cast(log[key], dtype)
    return add_pot_keys(log, backend)


def _merge_logs(logs: list, backend: Backend, form: str) -> dict:
    """One log for the call's problems: for k targets, vectors as columns
    (n, k) and (m, k), POT's layout, the other entries lists of k; for a
    batch, vectors as rows (B, n) and (B, m), the numbers NumPy arrays (B,)
    and the errors of every iteration a list of B lists."""
    axis = 1 if form == "targets" else 0
    merged = {key: backend.stack([log[key] for log in logs], axis) for key in VECTOR_KEYS}
    for key in NUMBER_KEYS:
        values = [log[key] for log in logs]
        merged[key] = values if form == "targets" else np.array(values)
    merged[HISTORY_KEY] = [log[HISTORY_KEY] for log in logs]
    merged.update({key: logs[0][key] for key in SHARED_KEYS})
    return merged


def _array_results(backend: Backend, batch: Batch, reg: float, settings: Settings, starts: list, returns: str,
                   item: str) -> tuple:
    """The plans, <P, M> or regularized values of array problems, and their
    logs."""
    plans, logs = solve_batch(backend, batch, reg, settings, starts, item)
    if returns == "plan":
        return plans, logs
    if returns == "cost":
        return linear_costs(backend, plans, batch.M), logs
    return envelope_values(backend, solutions_of(backend, batch, plans, logs, reg), batch), logs


def run(request: Request, a: Any, b: Any, M: Any, reg: Any) -> tuple:
    """The result of the call (plan, cost or value; k costs; or one of them
    per problem of a batch) and its log."""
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
    inputs = _inputs(backend, a, b, M)
    n, m = inputs.M.shape[-2:]
    settings = _settings(request, n, m, reg_value, inputs.cost_range, tol, max_iter)
    batch = Batch(inputs.M, backend.detached(inputs.a), backend.detached(inputs.b), inputs.size)
    starts = _start_points(backend, x0, warmstart, reg_value, inputs, batch)
    returns = "value" if grad == "envelope" else "cost" if inputs.form == "targets" else request.returns
    item = "target" if inputs.form == "targets" else "problem"
    if backend.torch:
        from ._tensor_result import tensor_results

        out, logs = tensor_results(backend, inputs.a, inputs.b, M, batch, reg, reg_value, settings, starts, grad,
                                   request.implicit_diff, returns, item)
    else:
        out, logs = _array_results(backend, batch, reg_value, settings, starts, returns, item)
    dtype = backend.result_dtype(M)
    out = backend.cast(out, dtype)
    if inputs.form == "one":
        return out[0], _finish_log(logs[0], backend, dtype)
    return out, _finish_log(_merge_logs(logs, backend, inputs.form), backend, dtype)
