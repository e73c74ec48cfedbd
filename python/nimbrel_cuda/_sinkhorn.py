"""The public solvers: `sinkhorn` (the plan) and `sinkhorn2` (the transport
cost), in POT's argument order, on NumPy arrays or PyTorch tensors."""
from __future__ import annotations

import math
import sys
import types
import warnings
from typing import Any, Callable

import numpy as np

from . import _accel_array

__all__ = ["sinkhorn", "sinkhorn2"]

METHODS = ("splr", "bcd")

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
        """w as an array or tensor like M; uniform when empty, as in POT."""
        if self.torch:
            import torch

            if not isinstance(w, torch.Tensor):
                w = torch.as_tensor(np.asarray(w, dtype=np.float64), device=M.device)
            if w.numel() == 0:
                return torch.full((length,), 1.0 / length, dtype=torch.float64, device=M.device)
            return w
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


def _solve(a, b, M, reg, method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs,
           stacklevel=3):
    """The plan and the log of one public call, and M as solved (an array for
    array input)."""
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
        warnings.warn(
            "Sinkhorn did not converge. You might want to increase the number of iterations `max_iter` "
            "or the regularization parameter `reg`.",
            UserWarning,
            stacklevel=stacklevel,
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
    return plan, log, M


def sinkhorn(
    a: Any,
    b: Any,
    M: Any,
    reg: float,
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
        of M's dtype on M's device.
    reg : float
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
        Warn (``UserWarning``) when the solve stops without converging.
    **kwargs
        Only POT's names ``numItermax``, ``stopThr`` and ``warmstart``; any
        other keyword raises ``TypeError``.

    Returns
    -------
    P : ndarray or torch.Tensor, shape (n, m)
        The transport plan, in the type (and for tensors, the dtype and
        device) of M. Not differentiable; use `sinkhorn2` for gradients.
    log : dict
        Only with ``log=True``.

    Raises
    ------
    TypeError
        Unknown keywords, SPLR options with ``method="bcd"``.
    ValueError
        An unknown method, ``M`` not 2-D.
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
    """
    options = dict(density=density, shift=shift, sparsity_pattern_cycle=sparsity_pattern_cycle,
                   candidate_sinkhorn_iter=candidate_sinkhorn_iter)
    plan, info, _ = _solve(a, b, M, reg, method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs)
    return (plan, info) if log else plan


def _centred(dual: Any) -> Any:
    """dual minus the mean of its finite entries (those of positive weight)."""
    import torch

    finite = torch.isfinite(dual)
    return dual - dual[finite].mean() if bool(finite.any()) else dual


def _envelope_cost(a: Any, b: Any, M: Any, solve: Callable) -> tuple:
    """<P, M> of the solution as a tensor whose gradients are those of the
    regularized optimal value (envelope theorem): P for M, the centred duals
    for a and b. Nothing is differentiated through the iterations."""
    import torch

    n, m = M.shape
    backend = _Backend(M)
    a_t = backend.weights(a, n, M)
    b_t = backend.weights(b, m, M)
    info: dict = {}

    class EnvelopeCost(torch.autograd.Function):
        @staticmethod
        def forward(ctx, a_in, b_in, M_in):
            plan, log, _ = solve(a_in.detach(), b_in.detach(), M_in.detach())
            info.update(log)
            ctx.save_for_backward(plan, _centred(log["alpha"]), _centred(log["beta"]))
            return (plan * M_in.detach()).sum()

        @staticmethod
        def backward(ctx, grad_output):
            plan, alpha, beta = ctx.saved_tensors
            grads = (grad_output * alpha, grad_output * beta, grad_output * plan)
            return tuple(g.to(x) if needed else None for g, x, needed in zip(grads, (a_t, b_t, M), ctx.needs_input_grad))

    return EnvelopeCost.apply(a_t, b_t, M), info


def sinkhorn2(
    a: Any,
    b: Any,
    M: Any,
    reg: float,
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
    verbose: bool | int = False,
    log: bool = False,
    warn: bool = True,
    **kwargs: Any,
) -> Any:
    """Solve the entropic regularization optimal transport problem and return the transport cost.

    The cost is <P, M> = sum(P * M) of the regularized plan P of `sinkhorn`,
    as POT's ``sinkhorn2`` returns it. With PyTorch tensors that require
    gradients it is differentiable with respect to ``M``, ``a`` and ``b`` by
    the envelope theorem of the regularized problem, as POT's envelope mode:
    the gradients are those of the regularized optimal value
    OT_reg(a, b, M) = max <alpha, a> + <beta, b> - reg * sum(P): ``P`` for
    ``M``, and the dual potentials, centred to sum to zero, for ``a`` and
    ``b`` (the weights move within equal totals). No iteration is unrolled.

    Parameters
    ----------
    a, b, M, reg, method, tol, max_iter, x0, density, shift, sparsity_pattern_cycle,
    candidate_sinkhorn_iter, epsilon_scaling, verbose, log, warn, **kwargs
        As in `sinkhorn`.

    Returns
    -------
    cost : float or torch.Tensor
        <P, M>: a Python float for NumPy input, a 0-d tensor of M's dtype on
        M's device for tensors.
    log : dict
        Only with ``log=True``; as in `sinkhorn`.

    Examples
    --------
    >>> import numpy as np
    >>> import nimbrel_cuda
    >>> M = np.array([[0.0, 1.0], [1.0, 0.0]])
    >>> round(nimbrel_cuda.sinkhorn2([0.5, 0.5], [0.5, 0.5], M, 0.1), 6)
    4.5e-05

    References
    ----------
    .. [1] M. Cuturi. Sinkhorn distances: lightspeed computation of optimal
       transport. NeurIPS 2013.
    .. [2] J. J. Moré and D. J. Thuente. Line search algorithms with
       guaranteed sufficient decrease. ACM TOMS 20(3), 1994.
    .. [3] C. Wang and Y. Qiu. The sparse-plus-low-rank quasi-Newton method
       for entropic-regularized optimal transport. ICML 2025.
    """
    options = dict(density=density, shift=shift, sparsity_pattern_cycle=sparsity_pattern_cycle,
                   candidate_sinkhorn_iter=candidate_sinkhorn_iter)

    def solve(a_, b_, M_, stacklevel=5):
        return _solve(a_, b_, M_, reg, method, tol, max_iter, x0, verbose, warn, epsilon_scaling, options, kwargs,
                      stacklevel=stacklevel)

    if _is_tensor(M):
        cost, info = _envelope_cost(a, b, M, solve)
    else:
        plan, info, M_used = solve(a, b, M, stacklevel=4)
        cost = float((plan * M_used).sum())
    return (cost, info) if log else cost
