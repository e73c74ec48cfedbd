"""CUDA-accelerated Nimbrel (Nimbrel-CUDA)

Importing the extension module imports PyTorch. Its submodule is an attribute:
reach it as ``_accel_tensor.torch`` (or ``from nimbrel_cuda._accel_tensor
import torch``); ``import nimbrel_cuda._accel_tensor.torch`` fails at run time.
"""

from . import torch as torch
