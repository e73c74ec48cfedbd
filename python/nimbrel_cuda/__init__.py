"""Nimbrel-CUDA: entropy-regularized optimal transport on NVIDIA GPUs."""

from . import _accel_array

__all__ = ["_accel_array"]
