"""Test functions."""

from typing import SupportsFloat, SupportsIndex, TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

class TComputation(TypedDict):
    """The plan's row and column sums, the dual objective, its gradient and
    norm, the plan entries with their flat Hessian indices, the sparsified
    Hessian in CSR form and the number of couplings kept."""

    Trowsums: NDArray[np.float64]
    Tcolsums: NDArray[np.float64]
    objfn: float
    grad: NDArray[np.float64]
    gnorm: float
    Tvalues: NDArray[np.float64]
    Tflatind: NDArray[np.intc]
    csr_val: NDArray[np.float64]
    csr_rowptr: NDArray[np.intc]
    csr_colind: NDArray[np.intc]
    K_actual: int

def test_T_computation_sparsify(
    alpha: ArrayLike,
    beta: ArrayLike,
    M: ArrayLike,
    a: ArrayLike,
    b: ArrayLike,
    reg: SupportsFloat | SupportsIndex,
    shift: SupportsFloat | SupportsIndex,
    K: SupportsIndex,
    nrun: SupportsIndex = 1,
) -> TComputation:
    """Test T computation and sparsification (CUDA implementation)"""

def test_sparse_cholesky_solve(
    values: ArrayLike,
    colind: ArrayLike,
    rowptr: ArrayLike,
    rhs: ArrayLike,
) -> NDArray[np.float64]:
    """Test sparse Cholesky solver using cuDSS (CUDA implementation)"""
