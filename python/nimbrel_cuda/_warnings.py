"""Warnings that point at the user's line, however deep in this package (or
in PyTorch's autograd, for a backward pass) they are raised."""
from __future__ import annotations

import os
import sys
import warnings

_PACKAGE = os.path.dirname(os.path.abspath(__file__))
_TORCH = os.path.join("torch", "")


def _internal(filename: str) -> bool:
    return filename.startswith(_PACKAGE) or _TORCH in filename


def warn_user(message: str) -> None:
    """A UserWarning attributed to the first frame outside this package and
    PyTorch."""
    # stacklevel 1 is this function, 2 its caller.
    level = 2
    frame = sys._getframe(1)
    while frame is not None and _internal(frame.f_code.co_filename):
        frame = frame.f_back
        level += 1
    warnings.warn(message, UserWarning, stacklevel=level)
