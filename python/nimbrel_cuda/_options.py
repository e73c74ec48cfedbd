"""Options of the public solvers, as small frozen dataclasses."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass

__all__ = ["ImplicitDiff"]

PRECONDITIONERS = ("auto", "cholesky", "jacobi", "none")


@dataclass(frozen=True)
class ImplicitDiff:
    """How the gradients of a solution are computed.

    A vector-Jacobian product of the plan takes one solve with the dual
    Hessian H = [[diag(P 1), P], [P^T, diag(P^T 1)]] (the last column of the
    coupling blocks held out by the gauge), by conjugate gradients with
    products with P and P^T only, on the solver's device in double precision.

    Parameters
    ----------
    tol : float, default 1e-10
        Relative residual |H y - r| / |r| at which the solve stops.
    max_iter : int, default 1000
        Most products with H.
    preconditioner : {"auto", "cholesky", "jacobi", "none"}, default "auto"
        ``"cholesky"``: the sparse Cholesky factor of H with only its largest
        couplings (as the SPLR solver builds it); ``"jacobi"``: the diagonal
        of H; ``"auto"``: Jacobi for a few iterations, then the factor when
        Jacobi's rate would need many more (large problems beyond the
        factor's size limit, n + m - 1 > 46340, stay with Jacobi).
    density : float, optional
        Fraction of the n (m - 1) couplings the factor keeps; default
        min(1, 10 / min(n, m)), as SPLR.

    Examples
    --------
    >>> from nimbrel_cuda import ImplicitDiff
    >>> ImplicitDiff().replace(tol=1e-12)
    ImplicitDiff(tol=1e-12, max_iter=1000, preconditioner='auto', density=None)
    """

    tol: float = 1e-10
    max_iter: int = 1000
    preconditioner: str = "auto"
    density: float | None = None

    def __post_init__(self) -> None:
        if self.preconditioner not in PRECONDITIONERS:
            raise ValueError(f"preconditioner must be one of {PRECONDITIONERS}, got {self.preconditioner!r}")
        if not self.tol >= 0:
            raise ValueError(f"tol must not be negative or NaN, got {self.tol!r}")
        if self.max_iter < 0:
            raise ValueError(f"max_iter must not be negative, got {self.max_iter!r}")

    def replace(self, **changes: object) -> ImplicitDiff:
        """A copy with the given fields changed."""
        return dataclasses.replace(self, **changes)
