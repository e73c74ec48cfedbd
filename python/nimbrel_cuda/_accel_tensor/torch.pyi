"""PyTorch interface."""

from collections.abc import Callable
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict

import numpy as np
import torch
from numpy.typing import NDArray
from typing_extensions import Unpack

class SolveResult(TypedDict):
    """What a solve returns: the iterations run, the plan (n x m) and the dual
    vector (alpha then beta, length n + m; -inf on rows and columns of zero
    weight), both in the dtype, on the device and in the layout of M."""

    niter: int
    plan: torch.Tensor
    dual: torch.Tensor

class BcdOptions(TypedDict, total=False):
    """Keyword options of sinkhorn_bcd."""

    x0: torch.Tensor
    """Initial dual vector, alpha then beta (1-D, length n + m)."""
    callback: Callable[[int, float, float], object] | None
    """Called as callback(iteration, error, objective) after every iteration
    (objective is NaN for BCD); a true return value stops the solve, an
    exception it raises stops the solve and is raised."""

class BatchResult(TypedDict):
    """What a batched solve returns, problem by problem along the first axis:
    the iterations each ran (B,), the plans (B, n, m), the dual vectors
    (B, n + m) and every iteration's error of each problem (relative to its
    total mass)."""

    niter: NDArray[np.int32]
    plan: torch.Tensor
    dual: torch.Tensor
    err: list[list[float]]

class BatchOptions(TypedDict, total=False):
    """Keyword options of sinkhorn_bcd_batch."""

    x0: torch.Tensor
    """Initial dual vectors, alpha then beta, one per problem (B, n + m)."""

class SplrOptions(BcdOptions, total=False):
    """Keyword options of sinkhorn_splr."""

    density: float
    """Largest fraction of plan entries kept in the Hessian, clamped to
    [0, 1]; default min(1, 10 / min(n, m))."""
    shift: float
    """Cap of the Hessian's diagonal shift; default 0.001."""
    sparsity_pattern_cycle: int
    """Iterations between rebuilds of the Hessian pattern, not 0; default 30."""
    candidate_sinkhorn_iter: int
    """Background Sinkhorn sweeps per rebuild: 0 off, k > 0, or negative for
    "until the factorization needs the device"; default 3."""

def sinkhorn_bcd(
    M: torch.Tensor,
    a: torch.Tensor,
    b: torch.Tensor,
    reg: SupportsFloat | SupportsIndex,
    tol: SupportsFloat | SupportsIndex = 1e-06,
    max_iter: SupportsIndex = 1000,
    verbose: SupportsIndex = 0,
    **kwargs: Unpack[BcdOptions],
) -> SolveResult:
    """Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)"""

def sinkhorn_bcd_batch(
    M: torch.Tensor,
    a: torch.Tensor,
    b: torch.Tensor,
    reg: SupportsFloat | SupportsIndex,
    tol: SupportsFloat | SupportsIndex = 1e-06,
    max_iter: SupportsIndex = 1000,
    verbose: SupportsIndex = 0,
    **kwargs: Unpack[BatchOptions],
) -> BatchResult:
    """Sinkhorn Block Coordinate Descent on a batch of problems of one shape (CUDA implementation with PyTorch interface)"""

def sinkhorn_splr(
    M: torch.Tensor,
    a: torch.Tensor,
    b: torch.Tensor,
    reg: SupportsFloat | SupportsIndex,
    tol: SupportsFloat | SupportsIndex = 1e-06,
    max_iter: SupportsIndex = 1000,
    verbose: SupportsIndex = 0,
    **kwargs: Unpack[SplrOptions],
) -> SolveResult:
    """Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)"""

class HessianSolveResult(TypedDict):
    """What a solve with the dual Hessian returns: the iterations run (products
    with H), the solution (length n + m - 1, in the dtype and on the device of
    P), the relative residual |H y - rhs| / |rhs| reached, and whether the
    sparse Cholesky preconditioner was built."""

    niter: int
    solution: torch.Tensor
    residual: float
    factorized: bool

def dual_hessian_solve(
    P: torch.Tensor,
    rhs: torch.Tensor,
    tol: SupportsFloat | SupportsIndex = 1e-10,
    max_iter: SupportsIndex = 1000,
    preconditioner: Literal["auto", "cholesky", "jacobi", "none"] = "auto",
    density: SupportsFloat | SupportsIndex | None = None,
    callback: Callable[[int, float, float], object] | None = None,
) -> HessianSolveResult:
    """Solve with the dual Hessian at a transport plan by preconditioned conjugate gradients"""
