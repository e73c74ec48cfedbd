"""Nimbrel-CUDA: entropy-regularized optimal transport on NVIDIA GPUs.

`sinkhorn` returns the transport plan and `sinkhorn2` the transport cost,
with POT's signature (its method names, positional order, keywords, several
target histograms and log keys), on NumPy arrays or PyTorch tensors; with
tensors both are differentiable (implicit differentiation of the solution,
configured by `ImplicitDiff`). `choose_method` is the rule of
``method="auto"``. `release_solve_contexts` gives back the device memory a
solver keeps for the next solve of the same size. The raw solvers are
`_accel_array.numpy` (NumPy) and `_accel_tensor.torch` (PyTorch; it loads
PyTorch, so it is imported only when a tensor is solved or when asked for).
"""

from . import _accel_array
from ._auto import Choice, choose_method
from ._contexts import release_solve_contexts
from ._options import ImplicitDiff
from ._sinkhorn import sinkhorn, sinkhorn2
from ._version import __version__

__all__ = ["Choice", "ImplicitDiff", "__version__", "choose_method", "release_solve_contexts", "sinkhorn", "sinkhorn2"]
