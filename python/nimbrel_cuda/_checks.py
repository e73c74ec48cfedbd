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

__all__ = ["check_reg", "check_tol", "check_max_iter", "check_matrix", "check_weight_shapes", "check_batch_weight_shapes",
           "check_cost", "check_weights", "check_totals", "check_start"]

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
    """M 2-D (one problem) or 3-D (a batch of problems) and not empty; its
    shape (n, m) or (B, n, m)."""
    if M.ndim not in (2, 3):
        raise ValueError(f"M must be a 2-D array (n, m), or 3-D (B, n, m) for a batch of problems, got shape "
                         f"{_shape(M)}")
    if 0 in M.shape:
        raise ValueError(f"M must not be empty, got shape {_shape(M)}")
    return tuple(int(size) for size in M.shape)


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


def check_batch_weight_shapes(M: Any, a: Any, b: Any) -> None:
    """a (n,) shared or (B, n) one per problem, b (m,) or (B, m), against a
    batch M (B, n, m)."""
    count, n, m = M.shape
    for name, w, length in (("a", a, n), ("b", b, m)):
        if _shape(w) not in ((length,), (count, length)):
            raise ValueError(f"{name} must have shape ({length},), shared by every problem, or ({count}, {length}), "
                             f"one per problem, to match M of shape {_shape(M)}, got shape {_shape(w)}")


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


# M is scanned in blocks of about this many entries (whole problems of a
# batch, or rows of one problem), so that the scan's temporaries stay small
# beside M however large it is.
SCAN_BLOCK = 1 << 20


def _blocks(count: int, n: int, m: int) -> Any:
    """(first problem, last problem + 1, first row, last row + 1) of each
    block of the scan."""
    rows = max(1, SCAN_BLOCK // m)
    if rows >= n:
        problems = max(1, SCAN_BLOCK // (n * m))
        for first in range(0, count, problems):
            yield first, min(first + problems, count), 0, n
        return
    for problem in range(count):
        for first in range(0, n, rows):
            yield problem, problem + 1, first, min(first + rows, n)


def check_cost(M: Any) -> Any:
    """M (as solved, float64: (n, m), or (B, n, m) for a batch) without NaN
    or -inf (+inf, a pair that may not carry mass, is fine); the range
    max - min of its finite entries (0 when it has none): a float, or for a
    batch a list of each problem's."""
    xp = _xp(M)
    batch = M.ndim == 3
    problems = M if batch else M[None]
    count, n, m = problems.shape
    low, high = [math.inf] * count, [-math.inf] * count
    for first, last, top, bottom in _blocks(count, n, m):
        block = problems[first:last, top:bottom]
        entries = block.reshape(last - first, -1)
        # Two passes where every entry is finite, as costs mostly are: the
        # extremes carry any NaN and infinity along.
        lows, highs = xp.amin(entries, 1), xp.amax(entries, 1)
        if not (bool(xp.isfinite(lows).all()) and bool(xp.isfinite(highs).all())):
            bad = xp.isnan(block) | (block == -math.inf)
            if bool(bad.any()):
                p, i, j = _first(bad)
                index = (first + p, top + i, j) if batch else (top + i, j)
                raise ValueError(f"M must not contain NaN or -inf, got M[{', '.join(map(str, index))}] = "
                                 f"{_item(block, (p, i, j))!r}")
            finite = xp.isfinite(entries)
            lows = xp.amin(xp.where(finite, entries, math.inf), 1)
            highs = xp.amax(xp.where(finite, entries, -math.inf), 1)
        for p, (block_low, block_high) in enumerate(zip(lows.tolist(), highs.tolist())):
            low[first + p] = min(low[first + p], block_low)
            high[first + p] = max(high[first + p], block_high)
    ranges = [h - l if h >= l else 0.0 for l, h in zip(low, high)]
    return ranges if batch else ranges[0]


def check_weights(name: str, w: Any, batch: bool = False) -> Any:
    """Finite, non-negative, at least one positive in each histogram: the
    vector, each column of b (m, k) holding k targets, or each row of a
    batch's (B, n); the total of each."""
    xp = _xp(w)
    if xp is not np:
        w = w.detach()
    bad = ~xp.isfinite(w) | (w < 0)
    if bool(bad.any()):
        index = _first(bad)
        where = ", ".join(map(str, index))
        raise ValueError(f"{name} must have finite, non-negative entries, got {name}[{where}] = {_item(w, index)!r}")
    axis = 1 if batch and w.ndim == 2 else 0
    positive = (w > 0).any(axis)
    if not bool(positive.all()):
        if w.ndim == 1:
            raise ValueError(f"{name} must have at least one positive entry")
        index = _first(~positive)[0]
        if batch:
            raise ValueError(f"{name} must have at least one positive entry in every problem, got none in "
                             f"{name}[{index}]")
        raise ValueError(f"{name} must have at least one positive entry in every column, got none in column {index}")
    return w.sum(axis)


def _totals(total: Any) -> list:
    return [float(t) for t in (total.reshape(-1).tolist() if hasattr(total, "reshape") else [total])]


def check_totals(total_a: Any, total_b: Any, batch: bool = False) -> None:
    """Equal totals, problem by problem, to a relative MASS_TOLERANCE: a
    against each column of b, or in a batch the totals of a and b (one, or
    one per problem) of each problem; written so that a NaN comparison
    refuses too."""
    totals_a, totals_b = _totals(total_a), _totals(total_b)
    shared_a = getattr(total_a, "ndim", 0) == 0
    shared_b = getattr(total_b, "ndim", 0) == 0
    for index in range(max(len(totals_a), len(totals_b))):
        x, y = totals_a[0 if shared_a else index], totals_b[0 if shared_b else index]
        if not abs(x - y) <= MASS_TOLERANCE * max(x, y):
            which_a = "sum(a)" if shared_a else f"sum(a[{index}])"
            which_b = "sum(b)" if shared_b else f"sum(b[{index}])" if batch else f"sum(b[:, {index}])"
            raise ValueError(f"a and b must have the same total mass: {which_a} = {x!r} and {which_b} = "
                             f"{y!r} differ by more than {MASS_TOLERANCE:g} relative")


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
