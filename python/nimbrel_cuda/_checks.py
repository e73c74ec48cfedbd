"""The public layer's refusals: ValueError (or TypeError) naming the argument
with the shapes and values it got, raised before anything is solved. The raw
solvers check the same rules again and raise RuntimeError, which a call that
passed these checks never meets."""
from __future__ import annotations

import math
import operator
from typing import Any

import numpy as np

from ._backend import is_tensor

__all__ = ["check_reg", "check_tol", "check_max_iter", "check_matrix", "check_weight_shapes", "check_cost", "check_weights",
           "check_totals", "check_start"]

# The relative difference of the totals of a and b the raw solvers accept:
# enough for weights normalized in float32.
MASS_TOLERANCE = 1e-6


def _float(name: str, value: Any) -> float:
    try:
        return float(value.detach() if is_tensor(value) else value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {value!r}") from None


def check_reg(reg: Any) -> float:
    """reg as a float (a 0-d tensor's value)."""
    if getattr(reg, "ndim", 0) != 0:
        raise ValueError(f"reg must be a scalar, got shape {tuple(reg.shape)}")
    value = _float("reg", reg)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"reg must be positive and finite, got {value!r}")
    return value


def check_tol(tol: Any) -> float:
    value = _float("tol", tol)
    if not value >= 0:
        raise ValueError(f"tol must not be negative or NaN, got {value!r}")
    return value


def check_max_iter(max_iter: Any) -> int:
    try:
        value = operator.index(max_iter)
    except TypeError:
        raise TypeError(f"max_iter must be an integer, got {max_iter!r}") from None
    if value < 0:
        raise ValueError(f"max_iter must not be negative, got {value}")
    return value


def _shape(x: Any) -> tuple:
    return tuple(x.shape)


def check_matrix(M: Any) -> tuple:
    """M 2-D and not empty; its shape (n, m)."""
    if M.ndim != 2:
        raise ValueError(f"M must be a 2-D array, got shape {_shape(M)}")
    if M.shape[0] == 0 or M.shape[1] == 0:
        raise ValueError(f"M must not be empty, got shape {_shape(M)}")
    return int(M.shape[0]), int(M.shape[1])


def check_weight_shapes(M: Any, a: Any, b: Any) -> int:
    """a (n,) or (n, 1), b (m,) or (m, k) against M (n, m); the number k of
    target histograms, 0 for a vector b (POT's n_hists). a and b are
    converted weights (None or empty ones already uniform)."""
    n, m = M.shape
    if not (a.ndim == 1 and a.shape[0] == n or a.ndim == 2 and _shape(a) == (n, 1)):
        raise ValueError(f"a must have shape ({n},) (or ({n}, 1)) to match M of shape {_shape(M)}, "
                         f"got shape {_shape(a)}")
    if b.ndim == 1 and b.shape[0] == m:
        return 0
    if b.ndim == 2 and b.shape[0] == m and b.shape[1] > 0:
        return int(b.shape[1])
    raise ValueError(f"b must have shape ({m},), or ({m}, k) for k target histograms, to match M of shape "
                     f"{_shape(M)}, got shape {_shape(b)}")


def _xp(x: Any) -> Any:
    """The array namespace of x: torch for tensors (checked on their device,
    only the verdict comes back to the host), NumPy otherwise."""
    if is_tensor(x):
        import torch

        return torch
    return np


def _first(mask: Any) -> tuple:
    """The index of the first true entry of a mask."""
    return tuple(int(i) for i in (mask.nonzero()[0] if is_tensor(mask) else np.argwhere(mask)[0]))


def _item(x: Any, index: tuple) -> float:
    return float(x[index])


# Rows of M are scanned in blocks of about this many entries, so that the
# scan's temporaries stay small beside M however large it is.
SCAN_BLOCK = 1 << 20


def check_cost(M: Any) -> float:
    """M (as solved, float64) without NaN or -inf (+inf, a pair that may not
    carry mass, is fine); the range max - min of its finite entries (0 when
    it has none)."""
    xp = _xp(M)
    low, high = math.inf, -math.inf
    rows = max(1, SCAN_BLOCK // M.shape[1])
    for start in range(0, M.shape[0], rows):
        block = M[start:start + rows]
        bad = xp.isnan(block) | (block == -math.inf)
        if bool(bad.any()):
            i, j = _first(bad)
            raise ValueError(f"M must not contain NaN or -inf, got M[{start + i}, {j}] = {_item(block, (i, j))!r}")
        finite = xp.isfinite(block)
        if bool(finite.all()):
            low, high = min(low, float(block.min())), max(high, float(block.max()))
        elif bool(finite.any()):
            low = min(low, float(xp.where(finite, block, math.inf).min()))
            high = max(high, float(xp.where(finite, block, -math.inf).max()))
    return high - low if high >= low else 0.0


def check_weights(name: str, w: Any) -> Any:
    """Finite, non-negative, at least one positive (in each column of a 2-D
    b); the total (of each column)."""
    xp = _xp(w)
    if xp is not np:
        w = w.detach()
    bad = ~xp.isfinite(w) | (w < 0)
    if bool(bad.any()):
        index = _first(bad)
        where = ", ".join(map(str, index))
        raise ValueError(f"{name} must have finite, non-negative entries, got {name}[{where}] = {_item(w, index)!r}")
    positive = (w > 0).any(0)
    if not bool(positive.all()):
        if w.ndim == 1:
            raise ValueError(f"{name} must have at least one positive entry")
        column = _first(~positive)[0]
        raise ValueError(f"{name} must have at least one positive entry in every column, got none in column {column}")
    return w.sum(0)


def check_totals(total_a: Any, total_b: Any) -> None:
    """Equal totals (of each column of b against a) to a relative
    MASS_TOLERANCE; written so that a NaN comparison refuses too."""
    total_a = float(total_a)
    totals = [float(t) for t in (total_b.reshape(-1) if hasattr(total_b, "reshape") else [total_b])]
    for column, total in enumerate(totals):
        if not abs(total_a - total) <= MASS_TOLERANCE * max(total_a, total):
            which = "sum(b)" if len(totals) == 1 and getattr(total_b, "ndim", 0) == 0 else f"sum(b[:, {column}])"
            raise ValueError(f"a and b must have the same total mass: sum(a) = {total_a!r} and {which} = "
                             f"{total!r} differ by more than {MASS_TOLERANCE:g} relative")


def check_start(x0: Any, a: Any, b: Any, name: str) -> None:
    """A start point of length n + m, finite where the weights are positive
    (a returned dual, -inf at zero weights, is a fine start)."""
    n, m = a.shape[0], b.shape[0]
    if x0.ndim != 1 or x0.shape[0] != n + m:
        raise ValueError(f"{name} must hold n + m = {n + m} values (alpha then beta), got shape {_shape(x0)}")
    xp = _xp(x0)
    weights = np.concatenate([a, b]) if xp is np else xp.cat([a, b])
    bad = ~xp.isfinite(x0) & (weights > 0)
    if bool(bad.any()):
        (index,) = _first(bad)
        raise ValueError(f"{name} must be finite for the rows of positive a and the columns of positive b, got "
                         f"{name}[{index}] = {_item(x0, (index,))!r}")
