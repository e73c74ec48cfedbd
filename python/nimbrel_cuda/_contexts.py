"""Releasing what solves keep on the device between calls."""

import sys


def release_solve_contexts():
    """Release the device resources SPLR keeps for the next solve of the same size.

    After a solve, SPLR keeps its device memory (up to two copies of an n x m
    matrix of doubles), streams, events and sparse solver, one set per device,
    so that the next solve of the same size on the same device (an
    epsilon-scaling rung, the next problem of a loop or a batch) does not set
    them up again. They are released when a solve of another size on that
    device replaces them, when memory runs out, and at interpreter exit; call
    this to give the memory back now, e.g. before handing the GPU to other
    work. Solves running meanwhile keep theirs.

    Returns
    -------
    released : int
        How many kept sets were released.

    Examples
    --------
    >>> import numpy as np, nimbrel_cuda
    >>> M = np.array([[0.0, 1.0], [1.0, 0.0]])
    >>> _ = nimbrel_cuda.sinkhorn2(None, None, M, 0.1, method="splr")
    >>> nimbrel_cuda.release_solve_contexts()
    1
    """
    from . import _accel_array

    released = _accel_array.release_solve_contexts()
    # The tensor module has its own; it is only loaded by a tensor solve.
    tensor_module = sys.modules.get(__package__ + "._accel_tensor")
    if tensor_module is not None:
        released += tensor_module.release_solve_contexts()
    return released
