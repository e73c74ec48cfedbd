"""The public solvers: `sinkhorn` (the plan) and `sinkhorn2` (the transport
cost), in POT's argument order, on NumPy arrays or PyTorch tensors."""
from __future__ import annotations

import math
import sys
import types
from typing import Any

import numpy as np

from . import _accel_array
from ._implicit import Solution, envelope_value
from ._options import ImplicitDiff
from ._warnings import warn_user

__all__ = ["sinkhorn", "sinkhorn2"]

METHODS = ("splr", "bcd")
# What the gradients of a tensor result are of: "implicit", the exact
# gradients of the returned plan or cost; "envelope", the regularized value
# with the envelope theorem's gradients (sinkhorn2 only); "detach", none.
GRADS = ("implicit", "envelope", "detach")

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


def _is_tensor(x: Any) -> bool:
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(x, torch.Tensor)


class _Backend:
    """What differs between NumPy arrays and PyTorch tensors."""

    def __init__(self, M: Any):
        self.torch = _is_tensor(M)
        self.solvers: types.ModuleType
        if self.torch:
            from . import _accel_tensor

            self.solvers = _accel_tensor.torch
        else:
            self.solvers = _accel_array.numpy

    def weights(self, w: Any, length: int, M: Any) -> Any:
        """w as an array or tensor like M (on M's device); uniform when
        empty, as in POT."""
        if self.torch:
            import torch

            if not isinstance(w, torch.Tensor):
                w = torch.as_tensor(np.asarray(w, dtype=np.float64), device=M.device)
            if w.numel() == 0:
                return torch.full((length,), 1.0 / length, dtype=torch.float64, device=M.device)
            return w.to(device=M.device)
        w = np.asarray(w, dtype=np.float64)
        return np.full(length, 1.0 / length) if w.size == 0 else w

    def vector(self, x: Any, like: Any) -> Any:
        """A start point in the form the raw solver takes."""
        if self.torch:
            import torch

            return torch.as_tensor(x, dtype=torch.float64, device=like.device)
        return np.asarray(x, dtype=np.float64)

    def concatenate(self, u: Any, v: Any) -> Any:
        if self.torch:
            import torch

            return torch.cat([torch.as_tensor(u).reshape(-1), torch.as_tensor(v).reshape(-1)])
        return np.concatenate([np.asarray(u, dtype=np.float64).ravel(), np.asarray(v, dtype=np.float64).ravel()])

    @staticmethod
    def norm(x: Any) -> float:
        return float((x * x).sum()) ** 0.5


def _check_method(method: str) -> str:
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {method!r}")
    return method


def _check_grad(grad: str, allowed: tuple = GRADS) -> str:
    if grad not in allowed:
        raise ValueError(f"grad must be one of {allowed}, got {grad!r}")
    return grad


def _take_aliases(kwargs: dict, tol: float | None, max_iter: int | None, x0: Any) -> tuple:
    """POT's names for the same options (numItermax, stopThr, warmstart) and
    the refusal of every other unknown keyword. Returns tol, max_iter, x0 and
    POT's warm start (log u, log v) or None."""
    ours = {"numItermax": ("max_iter", max_iter), "stopThr": ("tol", tol), "warmstart": ("x0", x0)}
    for pot_name, (name, value) in ours.items():
        if pot_name in kwargs and value is not None:
            raise TypeError(f"got both {name!r} and its POT name {pot_name!r}")
    max_iter = kwargs.pop("numItermax", max_iter)
    tol = kwargs.pop("stopThr", tol)
    warmstart = kwargs.pop("warmstart", None)
    if kwargs:
        raise TypeError(f"sinkhorn() got unexpected keyword arguments: {', '.join(sorted(map(repr, kwargs)))}")
    return (1e-9 if tol is None else tol), (1000 if max_iter is None else max_iter), x0, warmstart


def _ladder(reg: float, M: Any, epsilon_scaling: bool) -> list[float]:
    """The regularizations to solve, the last one reg."""
    regs = [reg]
    if epsilon_scaling:
        # The range of the finite costs: +inf marks pairs that may not be
        # matched, and an infinite range would never be reached.
        finite = M[M.isfinite()] if _is_tensor(M) else M[np.isfinite(M)]
        top = SCALING_START * float(finite.max() - finite.min()) if len(finite) else 0.0
        while math.isfinite(top) and regs[0] * SCALING_FACTOR <= top:
            regs.insert(0, regs[0] * SCALING_FACTOR)
    return regs


def _solve(a, b, M, reg, method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs):
    """The plan and the log of one public call, and M, a and b as solved
    (arrays for array input)."""
    method = _check_method(method)
    tol, max_iter, x0, warmstart = _take_aliases(dict(kwargs), tol, max_iter, x0)
    backend = _Backend(M)
    if not backend.torch:
        if _is_tensor(a) or _is_tensor(b):
            raise TypeError("a and b must be tensors only when M is one")
        M = np.asarray(M, dtype=np.float64)
    if M.ndim != 2:
        raise ValueError("M must be a 2D array")
    n, m = M.shape
    a = backend.weights(a, n, M)
    b = backend.weights(b, m, M)
    if warmstart is not None:
        # POT's warm start is (log u, log v) = (alpha, beta) / reg.
        x0 = backend.concatenate(*warmstart) * reg
    options = {key: value for key, value in options.items() if value is not None}
    if method == "bcd" and options:
        raise TypeError(f"{', '.join(sorted(options))} apply to method='splr' only")
    solver = getattr(backend.solvers, "sinkhorn_" + method)

    history: list[float] = []  # every iteration's error, all rungs
    last_rung: list[float] = []

    def record(iteration: int, error: float, objective: float) -> bool:
        history.append(error)
        last_rung.append(error)
        return False

    niter = 0
    start = None if x0 is None else backend.vector(x0, M)
    regs = _ladder(reg, M, epsilon_scaling)
    for rung_reg in regs:
        last_rung.clear()
        extra = dict(options) if start is None else dict(options, x0=start)
        rung_tol = tol if rung_reg == regs[-1] else max(tol, SCALING_RUNG_TOL)
        result = solver(M, a, b, rung_reg, rung_tol, max_iter, int(verbose), callback=record, **extra)
        niter += result["niter"]
        start = result["dual"]

    plan, dual = result["plan"], result["dual"]
    row_error = backend.norm(plan.sum(1) - a)
    col_error = backend.norm(plan.sum(0) - b)
    # Stopped before max_iter by the tolerance (or already met it at the start),
    # with a finite plan.
    converged = (math.isfinite(row_error) and math.isfinite(col_error) and result["niter"] < max_iter
                 and (not last_rung or last_rung[-1] < tol))
    if warn and not converged:
        warn_user(
            "Sinkhorn did not converge. You might want to increase the number of iterations `max_iter` "
            "or the regularization parameter `reg`."
        )
    log = {
        "niter": niter,
        "alpha": dual[:n],
        "beta": dual[n:],
        "log_u": dual[:n] / reg,
        "log_v": dual[n:] / reg,
        "converged": converged,
        "row_error": row_error,
        "col_error": col_error,
        "err": history,
    }
    return plan, log, M, a, b


def _tensor_result(a, b, M, reg, solve_settings: tuple, grad: str, implicit_diff: ImplicitDiff | None,
                   returns: str) -> tuple:
    """The plan ("plan"), <P, M> ("cost") or the regularized value ("value")
    of a tensor problem, differentiable as `grad` says, and the log. Results
    in M's dtype (float64 for integer M) on M's device."""
    import torch

    from ._autograd import EnvelopeValueFunction, PlanFunction

    if M.ndim != 2:
        raise ValueError("M must be a 2D array")
    backend = _Backend(M)
    a = backend.weights(a, M.shape[0], M)
    b = backend.weights(b, M.shape[1], M)
    out_dtype = M.dtype if M.is_floating_point() else torch.float64
    # Solved in float64, whatever M's dtype: the gradients need the plan's digits.
    M64 = M.detach().to(torch.float64)
    reg_value = float(reg.detach()) if isinstance(reg, torch.Tensor) else float(reg)
    log: dict = {}

    def solve() -> Solution:
        plan, info, _, _, _ = _solve(a.detach(), b.detach(), M64, reg_value, *solve_settings)
        log.update(info)
        return Solution(plan, info["alpha"], info["beta"], M64, reg_value)

    inputs = (a, b, M, reg)
    tracked = torch.is_grad_enabled() and grad != "detach" and any(
        isinstance(x, torch.Tensor) and x.requires_grad for x in inputs)
    if returns == "value":
        if tracked:
            out = EnvelopeValueFunction.apply(*inputs, solve)
        else:
            solution = solve()
            out = envelope_value(solution, a.detach().to(solution.plan), b.detach().to(solution.plan))
    else:
        if tracked:
            plan = PlanFunction.apply(*inputs, solve, implicit_diff or ImplicitDiff())
            out = plan if returns == "plan" else (plan * M.to(plan)).sum()
        else:
            plan = solve().plan
            out = plan if returns == "plan" else (plan * M64.to(plan)).sum()
    for key in ("alpha", "beta", "log_u", "log_v"):
        log[key] = log[key].to(out_dtype)
    return out.to(out_dtype), log


def sinkhorn(
    a: Any,
    b: Any,
    M: Any,
    reg: Any,
    method: str = "splr",
    *,
    tol: float | None = None,
    max_iter: int | None = None,
    x0: Any = None,
    density: float | None = None,
    shift: float | None = None,
    sparsity_pattern_cycle: int | None = None,
    candidate_sinkhorn_iter: int | None = None,
    epsilon_scaling: bool = False,
    grad: str = "implicit",
    implicit_diff: ImplicitDiff | None = None,
    verbose: bool | int = False,
    log: bool = False,
    warn: bool = True,
    **kwargs: Any,
) -> Any:
    """Solve the entropic regularization optimal transport problem and return the plan.

    The plan P minimizes <P, M> + reg * sum(P * (log P - 1)) under the
    marginal constraints P 1 = a and P^T 1 = b. It is computed from the dual
    potentials alpha and beta as P[i, j] = exp((alpha[i] + beta[j] - M[i, j]) / reg)
    by block-coordinate Sinkhorn (``method="bcd"``, Cuturi 2013, in log domain)
    or by a sparse-plus-low-rank quasi-Newton method on the dual
    (``method="splr"``), whose line search follows Moré and Thuente (1994).

    With PyTorch tensors the plan is differentiable with respect to ``M``,
    ``a``, ``b`` and ``reg`` (when it is a tensor): any loss of the plan
    back-propagates through the solution by implicit differentiation of its
    optimality conditions (one linear solve with the dual Hessian per backward
    pass, see `ImplicitDiff`), not through the iterations.

    Parameters
    ----------
    a : array_like, shape (n,)
        Source weights: finite, non-negative, at least one positive. Empty
        means uniform. Rows of zero weight get zero plan rows.
    b : array_like, shape (m,)
        Target weights, with the same total as ``a`` (to a relative 1e-6).
        Empty means uniform.
    M : array_like or torch.Tensor, shape (n, m)
        Cost matrix. A tensor selects the PyTorch path: the result is a tensor
        of M's dtype (float64 for integer M) on M's device; weights on another
        device are used on M's.
    reg : float or 0-d torch.Tensor
        Entropic regularization, positive.
    method : {"splr", "bcd"}, default "splr"
        Solver. SPLR stays fast at small ``reg``, where Sinkhorn crawls.
    tol : float, default 1e-9 (POT: ``stopThr``)
        Stop when the solver's marginal error is below ``tol``: the gradient
        norm of the dual for SPLR (row errors and all columns but the last),
        the row-marginal error for BCD (Euclidean norms).
    max_iter : int, default 1000 (POT: ``numItermax``)
        Iteration limit (of each regularization with ``epsilon_scaling``).
    x0 : array_like, shape (n + m,), optional
        Start point: alpha then beta, in cost units. POT's ``warmstart``
        ``(log_u, log_v)`` is accepted too and means ``reg * (log_u, log_v)``.
    density, shift, sparsity_pattern_cycle, candidate_sinkhorn_iter : optional
        SPLR options: the largest fraction of plan entries kept in the
        Hessian (default min(1, 10 / min(n, m))), the cap of its diagonal
        shift (default 1e-3), the iterations between rebuilds of its pattern
        (default 30, not 0), and the background Sinkhorn sweeps per rebuild
        (default 3; 0 off, negative: until the factorization needs the device).
    epsilon_scaling : bool, default False
        Solve a ladder of regularizations 10^k reg, from about a thousandth of
        the cost range down to ``reg``, each started from the last one's
        solution. Needed by SPLR when ``reg`` is far below a thousandth of the
        cost range.
    grad : {"implicit", "detach"}, default "implicit"
        Tensors only: ``"implicit"`` makes the plan differentiable (the exact
        derivative of the returned plan, up to the accuracy of the solve),
        ``"detach"`` returns it without a gradient.
    implicit_diff : ImplicitDiff, optional
        How the backward pass solves with the dual Hessian (tolerance,
        iterations, preconditioner); default ``ImplicitDiff()``.
    verbose : bool or int, default False
        Print the solver's report (through ``sys.stdout``); SPLR prints a line
        per iteration.
    log : bool, default False
        Also return a dict with ``niter`` (all iterations done), ``alpha``,
        ``beta`` (dual potentials, -inf at zero weights), ``log_u``, ``log_v``
        (POT's scaled potentials, ``alpha / reg`` and ``beta / reg``),
        ``converged``, ``row_error`` and ``col_error`` (Euclidean norms of
        ``P 1 - a`` and ``P^T 1 - b``) and ``err`` (the error of every
        iteration, as the solver measures it; BCD measures the change of its
        iterates until they settle below 10 tol).
    warn : bool, default True
        Warn (``UserWarning``) when the solve stops without converging, or
        when a backward pass's linear solve does.
    **kwargs
        Only POT's names ``numItermax``, ``stopThr`` and ``warmstart``; any
        other keyword raises ``TypeError``.

    Returns
    -------
    P : ndarray or torch.Tensor, shape (n, m)
        The transport plan, in the type (and for tensors, the dtype and
        device) of M.
    log : dict
        Only with ``log=True``.

    Notes
    -----
    With respect to ``M`` and ``reg`` they are exact derivatives of the
    returned plan (at the solution the solver reached). With respect to ``a``
    and ``b`` the plan is defined only for weights of equal totals, so their
    gradients are those along perturbations that keep each total fixed:
    centred to sum to zero. At a weight of zero the gradient is the one-sided
    derivative of giving that row or column a little mass.

    Raises
    ------
    TypeError
        Unknown keywords, SPLR options with ``method="bcd"``.
    ValueError
        An unknown method or grad, ``M`` not 2-D.
    RuntimeError
        Invalid values (``reg``, ``tol``, weights, unequal totals, shapes).
    KeyboardInterrupt
        Ctrl-C, within an iteration.

    Examples
    --------
    >>> import numpy as np
    >>> import nimbrel_cuda
    >>> M = np.array([[0.0, 1.0], [1.0, 0.0]])
    >>> P = nimbrel_cuda.sinkhorn([0.5, 0.5], [0.5, 0.5], M, 0.1)
    >>> np.round(P, 4)
    array([[0.5, 0. ],
           [0. , 0.5]])

    A loss of the plan, differentiated with respect to the cost matrix:

    >>> import torch
    >>> M_t = torch.tensor(M, requires_grad=True)
    >>> P_t = nimbrel_cuda.sinkhorn(torch.tensor([0.5, 0.5]), torch.tensor([0.5, 0.5]), M_t, 0.5)
    >>> P_t[0, 1].backward()
    >>> M_t.grad.shape
    torch.Size([2, 2])

    References
    ----------
    .. [1] M. Cuturi. Sinkhorn distances: lightspeed computation of optimal
       transport. NeurIPS 2013.
    .. [2] J. J. Moré and D. J. Thuente. Line search algorithms with
       guaranteed sufficient decrease. ACM TOMS 20(3), 1994.
    .. [3] C. Wang and Y. Qiu. The sparse-plus-low-rank quasi-Newton method
       for entropic-regularized optimal transport. ICML 2025.
    .. [4] W. W. Hager and H. Zhang. A new conjugate gradient method with
       guaranteed descent and an efficient line search. SIAM J. Optim. 16(1),
       2005 (the approximate Wolfe conditions used near the solution).
    .. [5] M. Eisenberger, A. Toker, L. Leal-Taixé, F. Bernard and D. Cremers.
       A unified framework for implicit Sinkhorn differentiation. CVPR 2022.
    """
    if grad == "envelope":
        raise ValueError("grad='envelope' gives the gradients of the regularized value: use sinkhorn2 for it")
    _check_grad(grad)
    options = dict(density=density, shift=shift, sparsity_pattern_cycle=sparsity_pattern_cycle,
                   candidate_sinkhorn_iter=candidate_sinkhorn_iter)
    settings = (method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs)
    if _is_tensor(M):
        plan, info = _tensor_result(a, b, M, reg, settings, grad, implicit_diff, "plan")
    else:
        plan, info, _, _, _ = _solve(a, b, M, reg, *settings)
    return (plan, info) if log else plan


def sinkhorn2(
    a: Any,
    b: Any,
    M: Any,
    reg: Any,
    method: str = "splr",
    *,
    tol: float | None = None,
    max_iter: int | None = None,
    x0: Any = None,
    density: float | None = None,
    shift: float | None = None,
    sparsity_pattern_cycle: int | None = None,
    candidate_sinkhorn_iter: int | None = None,
    epsilon_scaling: bool = False,
    grad: str = "implicit",
    implicit_diff: ImplicitDiff | None = None,
    verbose: bool | int = False,
    log: bool = False,
    warn: bool = True,
    **kwargs: Any,
) -> Any:
    """Solve the entropic regularization optimal transport problem and return the transport cost.

    By default the cost is <P, M> = sum(P * M) of the regularized plan P of
    `sinkhorn`, as POT's ``sinkhorn2`` returns it. With PyTorch tensors that
    require gradients it is differentiable with respect to ``M``, ``a``,
    ``b`` and ``reg`` (when a tensor), and its gradients are those of this
    very function: the direct term P for M plus the change of P itself,
    obtained by implicit differentiation of the solution (one linear solve
    with the dual Hessian per backward pass, see `ImplicitDiff`).

    With ``grad="envelope"`` it returns instead the regularized optimal value

        OT_reg(a, b, M) = <P, M> + reg * sum(P * (log P - 1))
                        = max <alpha, a> + <beta, b> - reg * sum(P)

    (evaluated in its dual form at the solution), whose gradients by the
    envelope theorem need no solve: ``P`` for ``M``, the dual potentials
    (centred, -inf at zero weights) for ``a`` and ``b``, and
    ``sum(P * (log P - 1))`` for ``reg``. These are the gradients of POT's
    ``ot.solve(..., reg_type="entropy", grad="envelope")``, whose value
    differs from OT_reg by ``reg * sum(a)``.

    Parameters
    ----------
    a, b, M, reg, method, tol, max_iter, x0, density, shift, sparsity_pattern_cycle,
    candidate_sinkhorn_iter, epsilon_scaling, implicit_diff, verbose, log, warn, **kwargs
        As in `sinkhorn`.
    grad : {"implicit", "envelope", "detach"}, default "implicit"
        Which function is returned and differentiated: ``"implicit"``, the
        cost <P, M> with its exact gradients; ``"envelope"``, the regularized
        value OT_reg with its envelope gradients (also for NumPy input, where
        no gradient is taken); ``"detach"``, the cost without a gradient.

    Returns
    -------
    cost : float or torch.Tensor
        <P, M> (or OT_reg with ``grad="envelope"``): a Python float for NumPy
        input, a 0-d tensor of M's dtype (float64 for integer M) on M's device
        for tensors.
    log : dict
        Only with ``log=True``; as in `sinkhorn`.

    Notes
    -----
    With respect to ``a`` and ``b`` the problem is defined only for weights
    of equal totals, so their gradients are those along perturbations that
    keep each total fixed: centred to sum to zero.

    Examples
    --------
    >>> import numpy as np
    >>> import nimbrel_cuda
    >>> M = np.array([[0.0, 1.0], [1.0, 0.0]])
    >>> round(nimbrel_cuda.sinkhorn2([0.5, 0.5], [0.5, 0.5], M, 0.1), 6)
    4.5e-05

    As a loss in PyTorch:

    >>> import torch
    >>> x = torch.tensor([[0.0], [1.0]], requires_grad=True)
    >>> y = torch.tensor([[0.5], [2.0]])
    >>> loss = nimbrel_cuda.sinkhorn2(torch.tensor([0.5, 0.5]), torch.tensor([0.5, 0.5]), torch.cdist(x, y) ** 2, 0.1)
    >>> loss.backward()
    >>> x.grad.shape
    torch.Size([2, 1])

    References
    ----------
    .. [1] M. Cuturi. Sinkhorn distances: lightspeed computation of optimal
       transport. NeurIPS 2013.
    .. [2] J. J. Moré and D. J. Thuente. Line search algorithms with
       guaranteed sufficient decrease. ACM TOMS 20(3), 1994.
    .. [3] C. Wang and Y. Qiu. The sparse-plus-low-rank quasi-Newton method
       for entropic-regularized optimal transport. ICML 2025.
    .. [4] M. Eisenberger, A. Toker, L. Leal-Taixé, F. Bernard and D. Cremers.
       A unified framework for implicit Sinkhorn differentiation. CVPR 2022.
    """
    _check_grad(grad)
    options = dict(density=density, shift=shift, sparsity_pattern_cycle=sparsity_pattern_cycle,
                   candidate_sinkhorn_iter=candidate_sinkhorn_iter)
    settings = (method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs)
    if _is_tensor(M):
        cost, info = _tensor_result(a, b, M, reg, settings, grad, implicit_diff,
                                    "value" if grad == "envelope" else "cost")
    else:
        plan, info, M_used, a_used, b_used = _solve(a, b, M, reg, *settings)
        if grad == "envelope":
            cost = float(envelope_value(Solution(plan, info["alpha"], info["beta"], M_used, reg), a_used, b_used))
        else:
            cost = float((plan * M_used).sum())
    return (cost, info) if log else cost
