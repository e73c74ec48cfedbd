"""Collections of optimal transport problems on Dask, for collections larger
than one machine.

`sinkhorn2` takes a collection held in Dask (or NumPy) arrays, in the forms of
a batched `nimbrel_cuda.sinkhorn2`: M (B, n, m), or (n, m) shared by every
problem, with a (B, n) or (n,) and b (B, m) or (m,); it returns the B costs as
a Dask array. `sinkhorn2_bag` takes a Dask bag whose elements are problems,
(a, b, M), or point clouds (x, y) or (x, y, a, b) with a cost function, of
any sizes; it returns a bag of their costs in the same order. Each block of
the arrays (each partition of the bag, a batch per size of problem in it) is
one batched call of `nimbrel_cuda.sinkhorn2` on a worker, so nothing is
computed until the result is (``.compute()``, ``dask.compute``), and the
collection never has to fit on one machine.

Workers. A solve holds the GIL from start to end and keeps its device busy
(in the ``cpu`` flavor, every core), so give each worker process a single
thread: ``distributed.LocalCluster(n_workers=..., threads_per_worker=1)``
on one machine. On GPUs, dask-cuda's ``LocalCUDACluster()`` starts one worker
per GPU, each seeing only its own GPU (as CUDA device 0, where its calls run);
on a cluster, ``dask-cuda-worker`` does the same on each machine.

Imported on request (``import nimbrel_cuda.dask``): nothing else in
nimbrel_cuda imports Dask. Needs the extra: ``pip install "nimbrel-cuda[dask]"``.
"""
from __future__ import annotations

import math
import numbers
from typing import Any, Callable, Iterable

import dask.array as da
import dask.bag as db
from dask.array.core import normalize_chunks
import numpy as np

from ._sinkhorn import sinkhorn2 as _sinkhorn2

__all__ = ["sinkhorn2", "sinkhorn2_bag"]

# The per-problem numbers of log=True, after the cost in a block's records.
LOG_NUMBERS = ("niter", "converged", "row_error", "col_error")
# Entries of a batch's log that hold one value for every problem.
SHARED_LOG_KEYS = ("method", "epsilon_scaling")


def _shape(x: Any) -> Any:
    return None if x is None else tuple(x.shape)


def _as_dask(x: Any) -> Any:
    if x is None or isinstance(x, da.Array):
        return x
    return da.asarray(np.asarray(x))


def _check_batch_size(batch_size: Any) -> int | None:
    """batch_size as an int (None: not given); a positive integer, NumPy's
    too, but not a bool."""
    if batch_size is None:
        return None
    if isinstance(batch_size, bool) or not isinstance(batch_size, numbers.Integral) or batch_size <= 0:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    return int(batch_size)


def _result_dtype(M: Any) -> np.dtype:
    """M's dtype, or float64 for integer M (as nimbrel_cuda.sinkhorn2)."""
    return M.dtype if np.issubdtype(M.dtype, np.floating) else np.dtype(np.float64)


def sinkhorn2(a: Any, b: Any, M: Any, reg: float, *, batch_size: int | None = None, log: bool = False,
              **options: Any) -> Any:
    """The transport cost <P, M> of every problem of a collection, as a Dask array.

    Parameters
    ----------
    a : dask or NumPy array, shape (B, n) or (n,), or None
        Source weights, one row per problem or one vector shared by all;
        None means uniform.
    b : dask or NumPy array, shape (B, m) or (m,), or None
        Target weights, likewise.
    M : dask or NumPy array, shape (B, n, m) or (n, m)
        Cost matrices, one per problem or one shared by all (then a or b
        says how many problems there are). At least one of a, b and M has
        the batch dimension B.
    reg : float
        Entropic regularization, shared by every problem.
    batch_size : int, optional
        Problems per batched call (per task). Default: the chunks of the
        first input with a batch dimension along it. The other dimensions are
        made whole (a problem is never split).
    log : bool, default False
        Also return a dict of Dask arrays (B,): ``niter``, ``converged``,
        ``row_error``, ``col_error`` of each problem, computed with the
        costs by the same tasks.
    **options
        Keywords of `nimbrel_cuda.sinkhorn2` (``method``, ``tol``,
        ``max_iter``, ``epsilon_scaling``, ``warn``, ...), the same for
        every batch. ``method="auto"`` decides per batch.

    Returns
    -------
    costs : dask array, shape (B,)
        In M's dtype (float64 for integer M), chunked as the batches.
    log : dict of dask arrays
        Only with ``log=True``.

    Raises
    ------
    ValueError
        Shapes that do not fit (at once); bad values of a block (when it is
        computed: the message names the problems of the block).

    Examples
    --------
    A thousand problems of 8 x 8 with uniform weights, four batched calls of
    250 (the chunks of M):

    >>> import numpy as np
    >>> import dask.array as da
    >>> import nimbrel_cuda.dask
    >>> rng = np.random.default_rng(0)
    >>> M = da.from_array(rng.uniform(size=(1000, 8, 8)), chunks=(250, 8, 8))
    >>> costs = nimbrel_cuda.dask.sinkhorn2(None, None, M, 0.1)
    >>> costs.shape, costs.chunks
    ((1000,), ((250, 250, 250, 250),))
    >>> bool((costs.compute() > 0).all())
    True
    """
    M, a, b = _as_dask(M), _as_dask(a), _as_dask(b)
    if M is None or M.ndim not in (2, 3):
        raise ValueError(f"M must have shape (B, n, m), or (n, m) shared by every problem, got {_shape(M)}")
    n, m = M.shape[-2:]
    batched = [x for x, per_problem in ((M, 3), (a, 2), (b, 2)) if x is not None and x.ndim == per_problem]
    if not batched:
        raise ValueError(f"a collection needs a batch dimension: M (B, n, m), a (B, n) or b (B, m), got shapes "
                         f"a {_shape(a)}, b {_shape(b)}, M {_shape(M)}")
    count = batched[0].shape[0]
    if math.isnan(count):
        raise ValueError("the number of problems must be known: call compute_chunk_sizes() on the inputs first")
    for name, x, length in (("a", a, n), ("b", b, m)):
        if x is not None and _shape(x) not in ((length,), (count, length)):
            raise ValueError(f"{name} must have shape ({length},) or ({count}, {length}) to match the collection of "
                             f"{count} problems of {n} x {m}, got shape {_shape(x)}")
    if M.ndim == 3 and M.shape[0] != count:
        raise ValueError(f"M must have shape ({count}, {n}, {m}) to match the weights, got shape {_shape(M)}")
    batch_size = _check_batch_size(batch_size)
    chunks = normalize_chunks((batch_size,), (count,))[0] if batch_size else batched[0].chunks[0]

    def whole(x: Any, per_problem: int) -> Any:
        """x in blocks of whole problems along the batch dimension, or in
        one block when it is shared, and its index for `da.blockwise`
        (None, None for no x)."""
        if x is None:
            return None, None
        if x.ndim == per_problem:
            return x.rechunk((chunks,) + x.shape[1:]), "bij"[:per_problem]
        return x.rechunk(x.shape), "bij"[1:per_problem]

    (M_blocks, M_index), (a_blocks, a_index) = whole(M, 3), whole(a, 2)
    b_blocks, b_index = whole(b, 2)
    if b_index is not None:
        b_index = b_index.replace("i", "j")
    indices = da.arange(count, chunks=(chunks,))
    records = da.blockwise(_solve_block, "bk", indices, "b", M_blocks, M_index, a_blocks, a_index, b_blocks, b_index,
                           new_axes={"k": 1 + len(LOG_NUMBERS)}, dtype=np.float64, concatenate=True, reg=reg,
                           options=options, meta=np.empty((0, 0)))
    costs = records[:, 0].astype(_result_dtype(M))
    if not log:
        return costs
    types = {"niter": np.int64, "converged": bool, "row_error": np.float64, "col_error": np.float64}
    return costs, {key: records[:, 1 + i].astype(types[key]) for i, key in enumerate(LOG_NUMBERS)}


def _solve_block(indices: Any, M: Any, a: Any, b: Any, reg: float, options: dict) -> Any:
    """One block of problems solved by one batched call: records (count, 5)
    of each problem's cost and log numbers."""
    count = len(indices)
    if M.ndim == 2:
        M = np.broadcast_to(M, (count,) + M.shape)  # a view: M is stored once
    try:
        costs, log = _sinkhorn2(a, b, M, reg, log=True, **options)
    except ValueError as error:
        raise ValueError(f"in problems {indices[0]} to {indices[-1]} of the collection (M[k] is problem "
                         f"{indices[0]} + k): {error}") from error
    return np.stack([np.asarray(costs, dtype=np.float64)] + [np.asarray(log[key], dtype=np.float64)
                                                            for key in LOG_NUMBERS], axis=1)


def sinkhorn2_bag(problems: Any, reg: float, *, cost: Callable[[Any, Any], Any] | None = None,
                  batch_size: int | None = None, log: bool = False, **options: Any) -> Any:
    """The transport cost <P, M> of every problem of a Dask bag, as a bag.

    Parameters
    ----------
    problems : dask.bag.Bag
        Problems of any sizes, each ``(a, b, M)`` (POT's order; weights None
        or empty mean uniform), or with `cost` point clouds ``(x, y)``
        (uniform weights) or ``(x, y, a, b)`` (POT's ``solve_sample``
        order).
    reg : float
        Entropic regularization, shared by every problem.
    cost : callable, optional
        ``cost(x, y)`` -> the cost matrix (n, m) of point clouds x (n, d) and
        y (m, d), e.g. ``ot.dist`` or
        ``lambda x, y: ((x[:, None] - y[None]) ** 2).sum(-1)``; run on the
        workers (it must pickle, as Dask's cloudpickle does lambdas).
    batch_size : int, optional
        Most problems per batched call. Each partition solves its problems
        of each size as one batch (or several of at most batch_size).
    log : bool, default False
        Each element becomes ``(cost, log)``, the log of its problem as
        `nimbrel_cuda.sinkhorn2` gives it for one problem.
    **options
        Keywords of `nimbrel_cuda.sinkhorn2`, the same for every batch.

    Returns
    -------
    dask.bag.Bag
        The costs (NumPy scalars), in the order of the problems.

    Raises
    ------
    TypeError
        `problems` not a bag (at once).
    ValueError
        `batch_size` not a positive integer (at once); an element that is
        not a problem, shapes that do not fit or bad values (when its
        partition is computed).

    Examples
    --------
    Point clouds of two sizes, with the squared Euclidean cost:

    >>> import numpy as np
    >>> import dask.bag as db
    >>> import nimbrel_cuda.dask
    >>> rng = np.random.default_rng(0)
    >>> clouds = [(rng.normal(size=(n, 2)), rng.normal(size=(n + 1, 2))) for n in (5, 8) * 10]
    >>> squared = lambda x, y: ((x[:, None] - y[None]) ** 2).sum(-1)
    >>> costs = nimbrel_cuda.dask.sinkhorn2_bag(db.from_sequence(clouds, npartitions=2), 1.0, cost=squared)
    >>> len(costs.compute())
    20
    """
    if not isinstance(problems, db.Bag):
        raise TypeError(f"problems must be a dask.bag.Bag, got {type(problems).__name__}")
    batch_size = _check_batch_size(batch_size)
    return problems.map_partitions(_solve_partition, reg=reg, cost=cost, batch_size=batch_size, log=log,
                                   options=options)


def _weights(w: Any, length: int) -> Any:
    if w is None or np.size(w) == 0:
        return np.full(length, 1.0 / length)
    return np.asarray(w, dtype=np.float64)


def _problem(element: Any, cost: Callable[[Any, Any], Any] | None) -> tuple:
    """(a, b, M) of an element of the bag, as NumPy arrays."""
    if cost is None:
        if not (isinstance(element, (tuple, list)) and len(element) == 3):
            raise ValueError(f"each problem must be (a, b, M), got {element!r:.80}")
        a, b, M = element
    else:
        if not (isinstance(element, (tuple, list)) and len(element) in (2, 4)):
            raise ValueError(f"with a cost function each problem must be point clouds (x, y) or (x, y, a, b), "
                             f"got {element!r:.80}")
        x, y, a, b = tuple(element) + (None, None) if len(element) == 2 else element
        M = cost(x, y)
    M = np.asarray(M)
    if M.ndim != 2:
        raise ValueError(f"each problem's M must be a 2-D array, got shape {M.shape}")
    weights = _weights(a, M.shape[0]), _weights(b, M.shape[1])
    for name, w, length in zip("ab", weights, M.shape):
        if w.shape != (length,):
            raise ValueError(f"each problem's {name} must have shape ({length},) to match its M of shape {M.shape}, "
                             f"got shape {w.shape}")
    return weights + (M,)


def _problem_log(log: dict, index: int) -> dict:
    """The log of one problem of a batch's."""
    return {key: value if key in SHARED_LOG_KEYS else value[index] for key, value in log.items()}


def _solve_partition(elements: Iterable, reg: float, cost: Callable[[Any, Any], Any] | None, batch_size: int | None,
                     log: bool, options: dict) -> list:
    """A partition's problems, a batch per size (of at most batch_size)."""
    problems = [_problem(element, cost) for element in elements]
    by_size: dict = {}
    for index, (_, _, M) in enumerate(problems):
        by_size.setdefault(M.shape, []).append(index)
    results: list = [None] * len(problems)
    for (n, m), members in by_size.items():
        step = batch_size or len(members)
        for start in range(0, len(members), step):
            batch = members[start:start + step]
            a, b, M = (np.stack([problems[i][part] for i in batch]) for part in range(3))
            try:
                costs, batch_log = _sinkhorn2(a, b, M, reg, log=True, **options)
            except ValueError as error:
                raise ValueError(f"in the partition's problems of {n} x {m} (M[k] is problem {start} + k of this "
                                 f"size in the partition): {error}") from error
            for position, index in enumerate(batch):
                results[index] = (costs[position], _problem_log(batch_log, position)) if log else costs[position]
    return results
