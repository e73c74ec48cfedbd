"""CUDA-accelerated Nimbrel (Nimbrel-CUDA)

Importing the extension module imports PyTorch. Its submodule is an attribute:
reach it as ``_accel_tensor.torch`` (or ``from nimbrel_cuda._accel_tensor
import torch``); ``import nimbrel_cuda._accel_tensor.torch`` fails at run time.
"""

from . import torch as torch

def release_solve_contexts() -> int:
    """Release what SPLR keeps after a solve for the next solve of the same size
    (device memory, streams, the sparse solver); the number of kept contexts
    released. The module's own solves only."""
    ...
