"""Nimbrel-CUDA: entropy-regularized optimal transport on NVIDIA GPUs.

`_accel_array.numpy` solves on NumPy arrays. `_accel_tensor.torch` solves on
PyTorch tensors; it loads PyTorch, so it is imported only when asked for
(`from nimbrel_cuda import _accel_tensor`).
"""

from . import _accel_array

__all__ = ["_accel_array"]
