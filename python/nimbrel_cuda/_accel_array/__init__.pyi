"""CUDA-accelerated Nimbrel (Nimbrel-CUDA)

The extension module holds its submodules as attributes: reach them as
``_accel_array.numpy`` and ``_accel_array.tests`` (or ``from
nimbrel_cuda._accel_array import numpy``); ``import
nimbrel_cuda._accel_array.numpy`` fails at run time.
"""

from . import numpy as numpy
from . import tests as tests

def release_solve_contexts() -> int:
    """Release what SPLR keeps after a solve for the next solve of the same size
    (device memory, streams, the sparse solver); the number of kept contexts
    released. The module's own solves only."""
    ...
