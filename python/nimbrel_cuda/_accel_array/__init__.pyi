"""CUDA-accelerated Nimbrel (Nimbrel-CUDA)

The extension module holds its submodules as attributes: reach them as
``_accel_array.numpy`` and ``_accel_array.tests`` (or ``from
nimbrel_cuda._accel_array import numpy``); ``import
nimbrel_cuda._accel_array.numpy`` fails at run time.
"""

from . import numpy as numpy
from . import tests as tests
