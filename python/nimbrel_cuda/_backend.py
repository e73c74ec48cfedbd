"""NumPy arrays or PyTorch tensors: one backend chosen from all the inputs of
a call, with the result's dtype and device following M (as POT's
``type_as=M``)."""
from __future__ import annotations

import sys
import types
from typing import Any

import numpy as np

from . import _accel_array

__all__ = ["Backend", "is_tensor"]


def is_tensor(x: Any) -> bool:
    # PyTorch is never imported here: a tensor exists only if the caller did.
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(x, torch.Tensor)


class Backend:
    """What differs between NumPy arrays and PyTorch tensors. Tensors are
    solved in float64 on M's device, arrays in float64; weights given on
    another device than M are used on M's (the raw solver would read them
    there too, but the marginal errors and costs of the public layer combine
    them with the plan, which lives on M's device)."""

    def __init__(self, a: Any, b: Any, M: Any):
        self.torch = is_tensor(M)
        self.solvers: types.ModuleType
        if self.torch:
            from . import _accel_tensor

            self.solvers = _accel_tensor.torch
        else:
            if is_tensor(a) or is_tensor(b):
                raise TypeError("a and b may be tensors only when M is one: M is a NumPy array here")
            self.solvers = _accel_array.numpy

    def cost(self, M: Any) -> Any:
        """M as solved: float64, detached from any graph."""
        if self.torch:
            import torch

            return M.detach().to(torch.float64)
        return np.asarray(M, dtype=np.float64)

    def detached(self, x: Any) -> Any:
        """x without the caller's graph (a tensor's detach)."""
        return x.detach() if self.torch else x

    def linear_cost(self, M: Any) -> Any:
        """M with its +inf entries as 0, for <P, M>: a pair of infinite cost
        carries no mass (P is 0 there), and 0 * inf would make the sum, and
        its gradient, NaN."""
        if self.torch:
            import torch

            return torch.where(torch.isinf(M), torch.zeros_like(M), M) if M.is_floating_point() else M
        return np.where(np.isinf(M), 0.0, M)

    def result_dtype(self, M: Any) -> Any:
        """M's dtype, or float64 for integer (and boolean) M: the plan is
        never rounded to integers."""
        if self.torch:
            import torch

            return M.dtype if M.is_floating_point() else torch.float64
        dtype = np.asarray(M).dtype
        return dtype if np.issubdtype(dtype, np.floating) else np.dtype(np.float64)

    def weights(self, w: Any, length: int, M: Any) -> Any:
        """w as float64 like M (a tensor on M's device, keeping w's graph);
        uniform when None or empty, as in POT; a column (length, 1) is the
        vector."""
        if self.torch:
            import torch

            if w is None or (not isinstance(w, torch.Tensor) and np.size(w) == 0):
                return torch.full((length,), 1.0 / length, dtype=torch.float64, device=M.device)
            if not isinstance(w, torch.Tensor):
                w = torch.as_tensor(np.asarray(w, dtype=np.float64))
            if w.numel() == 0:
                return torch.full((length,), 1.0 / length, dtype=torch.float64, device=M.device)
            return w.to(device=M.device, dtype=torch.float64)
        if w is None:
            return np.full(length, 1.0 / length)
        w = np.asarray(w, dtype=np.float64)
        return np.full(length, 1.0 / length) if w.size == 0 else w

    def vector(self, x: Any, like: Any) -> Any:
        """A start point in the form the raw solver takes."""
        if self.torch:
            import torch

            return torch.as_tensor(x, dtype=torch.float64, device=like.device)
        return np.asarray(x, dtype=np.float64)

    def concatenate(self, u: Any, v: Any, like: Any) -> Any:
        """u then v as one float64 vector on like's device (POT's warm start
        may come in two pieces from anywhere)."""
        if self.torch:
            import torch

            return torch.cat([torch.as_tensor(x, dtype=torch.float64, device=like.device).reshape(-1) for x in (u, v)])
        return np.concatenate([np.asarray(u, dtype=np.float64).ravel(), np.asarray(v, dtype=np.float64).ravel()])

    def empty(self, shape: tuple, like: Any) -> Any:
        """An uninitialized array of `shape` in like's dtype (and device)."""
        if self.torch:
            import torch

            return torch.empty(shape, dtype=like.dtype, device=like.device)
        return np.empty(shape, dtype=like.dtype)

    def stack(self, items: list, axis: int = 0) -> Any:
        if self.torch:
            import torch

            return torch.stack(list(items), dim=axis)
        return np.stack(items, axis=axis)

    def exp(self, x: Any) -> Any:
        """exp, with overflow to inf allowed quietly (POT's scalings u and v
        overflow at small reg; the log keeps the exact log_u and log_v)."""
        if self.torch:
            return x.exp()
        with np.errstate(over="ignore"):
            return np.exp(x)

    def cast(self, x: Any, dtype: Any) -> Any:
        """x in the result dtype: a tensor's .to, an array's astype, a NumPy
        scalar of that dtype for a 0-d array."""
        if self.torch:
            return x.to(dtype)
        return dtype.type(x) if np.ndim(x) == 0 else np.asarray(x).astype(dtype, copy=False)

    @staticmethod
    def norms(x: Any) -> Any:
        """The Euclidean norm along the last axis: a float for a vector, a
        list of floats for a stack of them."""
        squares = (x * x).sum(-1).tolist()
        return squares ** 0.5 if isinstance(squares, float) else [s ** 0.5 for s in squares]
