"""The public solvers: `sinkhorn` (the plan) and `sinkhorn2` (the transport
cost), with POT's signature, on NumPy arrays or PyTorch tensors."""
from __future__ import annotations

from typing import Any

from ._call import Request, run
from ._options import ImplicitDiff

__all__ = ["sinkhorn", "sinkhorn2"]

SPLR_OPTIONS = ("density", "shift", "sparsity_pattern_cycle", "candidate_sinkhorn_iter")


def _run(function: str, returns: str, arguments: dict) -> Any:
    """The call of `function` with `arguments` (its parameters by name)."""
    request = Request(function, returns, options={key: arguments.pop(key) for key in SPLR_OPTIONS},
                      **{key: arguments.pop(key) for key in Request.__dataclass_fields__ if key in arguments})
    result, info = run(request, arguments["a"], arguments["b"], arguments["M"], arguments["reg"])
    return (result, info) if arguments["log"] else result


def sinkhorn(
    a: Any,
    b: Any,
    M: Any,
    reg: Any,
    method: str = "auto",
    numItermax: int | None = None,
    stopThr: float | None = None,
    verbose: bool | int = False,
    log: bool = False,
    warn: bool = True,
    warmstart: Any = None,
    *,
    tol: float | None = None,
    max_iter: int | None = None,
    x0: Any = None,
    epsilon_scaling: bool | None = None,
    progress: bool = False,
    density: float | None = None,
    shift: float | None = None,
    sparsity_pattern_cycle: int | None = None,
    candidate_sinkhorn_iter: int | None = None,
    grad: str = "implicit",
    implicit_diff: ImplicitDiff | None = None,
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
    a : array_like, shape (n,) or (n, 1)
        Source weights: finite, non-negative, at least one positive. None or
        empty means uniform. Rows of zero weight get zero plan rows.
    b : array_like, shape (m,) or (m, k)
        Target weights, with the same total as ``a`` (to a relative 1e-6).
        None or empty means uniform. A matrix holds k target histograms that
        share ``a`` and ``M``: as in POT, the call then returns their k
        costs <P_j, M> instead of a plan (each solved on its own, one after
        the other), and the log lists each one's entries.
    M : array_like or torch.Tensor, shape (n, m)
        Cost matrix, without NaN or -inf (+inf forbids a pair). A tensor
        selects the PyTorch path: the result is a tensor on M's device;
        weights on another device are used on M's.
    reg : float or 0-d torch.Tensor
        Entropic regularization, positive.
    method : str, default "auto"
        ``"auto"`` picks the fastest solver for the problem (see Notes);
        ``"splr"``, sparse-plus-low-rank quasi-Newton, stays fast at small
        ``reg``; ``"bcd"``, block-coordinate (log-domain) Sinkhorn, is cheapest
        per iteration and fastest at large ``reg``. POT's Sinkhorn family is
        accepted (in any case): ``"sinkhorn"``, ``"sinkhorn_log"``,
        ``"sinkhorn_stabilized"`` and ``"greenkhorn"`` are BCD, whose updates
        are Sinkhorn's (in the log domain, where POT's scalings would
        overflow); ``"sinkhorn_epsilon_scaling"`` is ``"auto"`` with
        ``epsilon_scaling=True``.
    numItermax, stopThr, warmstart
        POT's names of ``max_iter``, ``tol`` and ``x0``, in POT's positional
        order after ``method``: ``numItermax, stopThr, verbose, log, warn,
        warmstart``. Give one name of each, not both.
    verbose : bool or int, default False
        Print the progress of the solve to ``sys.stdout``: a header, every
        iteration's error for the first 20 iterations, then a line every half
        second, a header for each regularization of epsilon scaling, and a
        closing line. ``verbose >= 2`` adds the solver's own report
        (``verbose - 1`` of the raw solvers: a summary, SPLR's iterations and
        timings).
    log : bool, default False
        Also return a dict (see Returns).
    warn : bool, default True
        Warn (``UserWarning``) when the solve stops without converging (the
        warning says what helps), or when a backward pass's linear solve does.
    tol : float, default 1e-9 (POT: ``stopThr``)
        Stop when the solver's marginal error, relative to the total mass, is
        below ``tol``: the gradient norm of the dual for SPLR (row errors and
        all columns but the last), the row-marginal error for BCD (Euclidean
        norms).
    max_iter : int, default 1000 (POT: ``numItermax``)
        Iteration limit (of each regularization with ``epsilon_scaling``).
    x0 : array_like, shape (n + m,) or (n + m, k), optional
        Start point: alpha then beta, in cost units (a column per target).
        POT's ``warmstart`` ``(log_u, log_v)`` means ``reg * (log_u, log_v)``.
    epsilon_scaling : bool, optional
        Solve a ladder of regularizations 10^k reg, from about a thousandth of
        the cost range down to ``reg``, each started from the last one's
        solution: needed when ``reg`` is far below a thousandth of the cost
        range. Default: on where ``reg`` is at most 1e-4 of the range of the
        finite costs (where the ladder has more than one rung), whatever the
        method.
    progress : bool, default False
        Show a live bar of the iterations and the error (tqdm, which must be
        installed; ``tqdm.auto``: a widget in Jupyter, text on the terminal's
        standard error elsewhere), one per regularization.
    density, shift, sparsity_pattern_cycle, candidate_sinkhorn_iter : optional
        SPLR options (they select SPLR under ``method="auto"``): the largest
        fraction of plan entries kept in the Hessian (default
        min(1, 10 / min(n, m))), the cap of its diagonal shift (default 1e-3),
        the iterations between rebuilds of its pattern (default 30, not 0),
        and the background Sinkhorn sweeps per rebuild (default 3; 0 off,
        negative: until the factorization needs the device).
    grad : {"implicit", "detach"}, default "implicit"
        Tensors only: ``"implicit"`` makes the plan differentiable (the exact
        derivative of the returned plan, up to the accuracy of the solve),
        ``"detach"`` returns it without a gradient.
    implicit_diff : ImplicitDiff, optional
        How the backward pass solves with the dual Hessian (tolerance,
        iterations, preconditioner); default ``ImplicitDiff()``.
    **kwargs
        POT's Sinkhorn keywords that tune its own algorithms (``tau``,
        ``print_period``, ``epsilon0``, ``numInnerItermax``,
        ``stopInnerThr``) are ignored, with one ``UserWarning`` naming them;
        any other keyword raises ``TypeError``.

    Returns
    -------
    P : ndarray or torch.Tensor, shape (n, m)
        The transport plan, in M's dtype (float64 for integer M), a tensor on
        M's device for a tensor M. With k target histograms: their costs
        <P_j, M>, shape (k,), as POT returns them.
    log : dict
        Only with ``log=True``: ``niter`` (all iterations done), ``alpha``,
        ``beta`` (dual potentials in cost units, -inf at zero weights),
        ``log_u``, ``log_v`` (POT's scaled potentials ``alpha / reg`` and
        ``beta / reg``), ``u``, ``v`` (POT's scalings, their exponentials;
        they overflow to inf where POT's would), ``converged``, ``row_error``
        and ``col_error`` (Euclidean norms of ``P 1 - a`` and ``P^T 1 - b``)
        and ``err`` (the error of every iteration, as the solver measures it;
        BCD measures the change of its iterates until they settle below
        10 tol), ``method`` (the solver that ran, "splr" or "bcd") and
        ``epsilon_scaling`` (whether it did). With k targets the potentials
        and scalings are (n, k) and (m, k), and the per-problem entries
        lists of k.

    Notes
    -----
    ``method="auto"`` takes BCD where ``reg`` is at least 5e-3 of the range
    of the finite costs (Sinkhorn then converges in a few hundred sweeps,
    cheaper than SPLR's setup) or where the problem is too large for SPLR
    (n + m - 1 > 46340), and SPLR below; with epsilon scaling where ``reg``
    is at most 1e-4 of the range (`choose_method`; the measurements are
    ``bench/bench_auto.py``'s).

    With tensors, the gradients with respect to ``M`` and ``reg`` are exact
    derivatives of the returned plan (at the solution the solver reached). With respect to ``a``
    and ``b`` the plan is defined only for weights of equal totals, so their
    gradients are those along perturbations that keep each total fixed:
    centred to sum to zero. At a weight of zero the gradient is the one-sided
    derivative of giving that row or column a little mass.

    Raises
    ------
    TypeError
        Unknown keywords, an option given by both its names, SPLR options
        with ``method="bcd"``, array weights with a tensor ``M`` the other
        way round.
    ValueError
        An unknown method or grad; shapes that do not match (the message
        gives them); ``reg``, ``tol`` or ``max_iter`` out of range; weights
        negative, not finite, all zero or of unequal totals; NaN or -inf in
        ``M``.
    ImportError
        ``progress=True`` without tqdm.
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
    arguments = dict(locals())
    if grad == "envelope":
        raise ValueError("grad='envelope' gives the gradients of the regularized value: use sinkhorn2 for it")
    return _run("sinkhorn", "plan", arguments)


def sinkhorn2(
    a: Any,
    b: Any,
    M: Any,
    reg: Any,
    method: str = "auto",
    numItermax: int | None = None,
    stopThr: float | None = None,
    verbose: bool | int = False,
    log: bool = False,
    warn: bool = True,
    warmstart: Any = None,
    *,
    tol: float | None = None,
    max_iter: int | None = None,
    x0: Any = None,
    epsilon_scaling: bool | None = None,
    progress: bool = False,
    density: float | None = None,
    shift: float | None = None,
    sparsity_pattern_cycle: int | None = None,
    candidate_sinkhorn_iter: int | None = None,
    grad: str = "implicit",
    implicit_diff: ImplicitDiff | None = None,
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
    a, b, M, reg, method, numItermax, stopThr, verbose, log, warn, warmstart, tol, max_iter, x0,
    epsilon_scaling, progress, density, shift, sparsity_pattern_cycle, candidate_sinkhorn_iter,
    implicit_diff, **kwargs
        As in `sinkhorn` (``warn`` defaults to True here too, where POT's
        sinkhorn2 stays silent: an unconverged cost looks like any other).
    grad : {"implicit", "envelope", "detach"}, default "implicit"
        Which function is returned and differentiated: ``"implicit"``, the
        cost <P, M> with its exact gradients; ``"envelope"``, the regularized
        value OT_reg with its envelope gradients (also for NumPy input, where
        no gradient is taken); ``"detach"``, the cost without a gradient.

    Returns
    -------
    cost : NumPy scalar or torch.Tensor
        <P, M> (or OT_reg with ``grad="envelope"``), in M's dtype (float64
        for integer M): a NumPy scalar for NumPy input (``np.float64`` is a
        float), a 0-d tensor on M's device for tensors. With k target
        histograms (``b`` of shape (m, k)): the k costs, shape (k,), each
        differentiable with respect to its own column of ``b``.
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
    >>> round(float(nimbrel_cuda.sinkhorn2([0.5, 0.5], [0.5, 0.5], M, 0.1)), 6)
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
    arguments = dict(locals())
    return _run("sinkhorn2", "cost", arguments)
