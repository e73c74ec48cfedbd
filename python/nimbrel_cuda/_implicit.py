"""Gradients of a solution of the entropic problem, by implicit
differentiation of its first-order conditions, and the envelope gradients of
its regularized value.

At a solution the dual gradient (P 1 - a, P^T 1 - b) vanishes on the free
coordinates (alpha, and beta without its last entry, which the gauge holds at
0). Differentiating that condition gives the vector-Jacobian product of the
plan P = exp((alpha + beta - M) / reg) for an upstream gradient G:

    H y = ((G * P) 1, (G * P)^T 1)      with H = [[diag(P 1), P], [P^T, diag(P^T 1)]]
    dL/dM   = P * (y_alpha + y_beta - G) / reg
    dL/da   = y_alpha,  dL/db = y_beta  (y_beta's last entry 0)
    dL/dreg = sum(dL/dM * log P)

(H, the dual Hessian times reg, restricted to the free coordinates), one solve
with H on the solver's device. Rows and columns of zero weight are left out
of the solve, as the solver leaves them out; their plan entries stay 0, and the
gradient with respect to their weight is the one-sided derivative of giving
them a little mass, which flows to the others in proportion to
exp((beta - M) / reg) (rows) or exp((alpha - M) / reg) (columns).
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from ._options import ImplicitDiff
from ._warnings import warn_user

__all__ = ["Solution", "Solutions", "PlanGradients", "plan_vjp", "envelope_value", "envelope_gradients"]


@dataclass(frozen=True)
class Solution:
    """A solved problem as its gradients need it: float64 tensors on one
    device, the duals -inf on rows and columns of zero weight."""

    plan: Any  # (n, m)
    alpha: Any  # (n,)
    beta: Any  # (m,)
    M: Any  # (n, m)
    reg: float


@dataclass(frozen=True)
class Solutions:
    """The solutions of a batch of B problems, stacked (arrays or tensors
    alike); M is (B, n, m), or (n, m) shared by every problem, or None where
    it is not needed."""

    plan: Any  # (B, n, m)
    alpha: Any  # (B, n)
    beta: Any  # (B, m)
    M: Any
    reg: float

    def __len__(self) -> int:
        return len(self.plan)

    def __getitem__(self, index: int) -> Solution:
        M = self.M[index] if self.M is not None and self.M.ndim == 3 else self.M
        return Solution(self.plan[index], self.alpha[index], self.beta[index], M, self.reg)


@dataclass(frozen=True)
class PlanGradients:
    M: Any  # (n, m)
    a: Any  # (n,), centred
    b: Any  # (m,), centred
    reg: Any  # 0-d


def _solve_with_hessian(P: Any, rhs: Any, options: ImplicitDiff) -> Any:
    from ._accel_tensor import torch as raw

    result = raw.dual_hessian_solve(P, rhs, options.tol, options.max_iter, options.preconditioner, options.density)
    if not result["residual"] <= options.tol:
        warn_user(
            f"The implicit differentiation's solve with the dual Hessian stopped at a relative residual of "
            f"{result['residual']:.3g} after {result['niter']} iterations (tol {options.tol:g}): the gradient may "
            f"be inaccurate. You might want to increase ImplicitDiff(max_iter=...) or use "
            f"preconditioner='cholesky'."
        )
    return result["solution"]


def plan_vjp(G: Any, s: Solution, options: ImplicitDiff, needs: tuple = (True, True, True, True)) -> PlanGradients:
    """The gradients of L with respect to a, b, M and reg, for G = dL/dP;
    only those `needs` asks for (in that order), None for the others."""
    import torch

    need_a, need_b, need_M, need_reg = needs
    rows = torch.isfinite(s.alpha)
    cols = torch.isfinite(s.beta)
    whole_rows, whole_cols = bool(rows.all()), bool(cols.all())
    whole = whole_rows and whole_cols
    P = s.plan if whole else s.plan[rows][:, cols]
    G_s = G if whole else G[rows][:, cols]
    n = P.shape[0]

    W = G_s * P
    y = _solve_with_hessian(P, torch.cat([W.sum(1), W.sum(0)[:-1]]), options)
    y_alpha = y[:n]
    y_beta = torch.cat([y[n:], y.new_zeros(1)])

    grad_M = grad_reg = grad_a = grad_b = None
    if need_M or need_reg:
        residual = y_alpha[:, None] + y_beta[None, :] - G_s
        if need_reg:
            # P log P, 0 where the entry underflowed (its limit).
            grad_reg = (residual * torch.xlogy(P, P)).sum() / s.reg
        if need_M:
            grad_M_s = P * residual / s.reg
            if whole:
                grad_M = grad_M_s
            else:
                grad_M = torch.zeros_like(s.plan)
                grad_M[torch.outer(rows, cols)] = grad_M_s.reshape(-1)
    if need_a:
        grad_a = torch.empty_like(s.alpha)
        grad_a[rows] = y_alpha
        if not whole_rows:
            share = torch.softmax((s.beta[cols][None, :] - s.M[~rows][:, cols]) / s.reg, dim=1)
            grad_a[~rows] = (share * (G[~rows][:, cols] - y_beta[None, :])).sum(1)
        grad_a = grad_a - grad_a.mean()
    if need_b:
        grad_b = torch.empty_like(s.beta)
        grad_b[cols] = y_beta
        if not whole_cols:
            share = torch.softmax((s.alpha[rows][:, None] - s.M[rows][:, ~cols]) / s.reg, dim=0)
            grad_b[~cols] = (share * (G[rows][:, ~cols] - y_alpha[:, None])).sum(0)
        grad_b = grad_b - grad_b.mean()
    return PlanGradients(grad_M, grad_a, grad_b, grad_reg)


def envelope_value(s: Solution, a: Any, b: Any) -> Any:
    """The regularized optimal value <alpha, a> + <beta, b> - reg * sum(P) at
    the solution (the dual objective; equal to the primal
    <P, M> + reg * sum(P (log P - 1)) there), rows and columns of zero weight
    left out. Arrays or tensors alike."""
    rows = s.alpha > -math.inf
    cols = s.beta > -math.inf
    return (s.alpha[rows] * a[rows]).sum() + (s.beta[cols] * b[cols]).sum() - s.reg * s.plan.sum()


def _centred(dual: Any) -> Any:
    """dual minus the mean of its finite entries (those of positive weight)."""
    import torch

    finite = torch.isfinite(dual)
    return dual - dual[finite].mean() if bool(finite.any()) else dual


def envelope_gradients(s: Solution, need_reg: bool = True) -> PlanGradients:
    """The gradients of `envelope_value` by the envelope theorem: P for M,
    the centred duals for a and b (-inf at zero weights), sum(P (log P - 1))
    for reg (None unless asked for: it takes a pass over P)."""
    import torch

    grad_reg = torch.xlogy(s.plan, s.plan).sum() - s.plan.sum() if need_reg else None
    return PlanGradients(s.plan, _centred(s.alpha), _centred(s.beta), grad_reg)
