"""The package's PEP 517 build backend: scikit-build-core's, with the build
requirements of the cuda flavor alone (cuDSS, about 800 MB) asked for only
when the cuda flavor is built.

The flavor is decided before the build requirements are resolved, from what
the front end passes to get_requires_for_build_wheel, in this order: the
config setting ``cmake.define.NIMBREL_BACKEND`` (``pip install . -C
cmake.define.NIMBREL_BACKEND=cpu``), ``-DNIMBREL_BACKEND=...`` in the config
setting ``cmake.args`` or in the environment variables SKBUILD_CMAKE_DEFINE,
SKBUILD_CMAKE_ARGS and CMAKE_ARGS (which scikit-build-core passes on to
CMake), and otherwise the rule of cmake/Flavor.cmake: cuda when
``nvidia-smi -L`` lists a GPU, else cpu. The build itself is then given that
flavor explicitly, so that CMake builds the flavor whose requirements were
installed."""
from __future__ import annotations

import os
import re
import shutil
import subprocess

from scikit_build_core import build as _scikit_build
from scikit_build_core.build import (  # noqa: F401  (the hooks this backend does not change)
    build_sdist,
    get_requires_for_build_sdist,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

__all__ = [
    "build_editable",
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_editable",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
    "prepare_metadata_for_build_editable",
    "prepare_metadata_for_build_wheel",
    "flavor",
]

# Needed by the cuda flavor only (the cpu flavor uses CHOLMOD): the headers
# and libcudss, found by cmake/FlavorCuda.cmake in site-packages/nvidia/cu13.
CUDA_REQUIRES = ["nvidia-cudss-cu13==1.0.0.35"]
SETTING = "cmake.define.NIMBREL_BACKEND"
DEFINE = re.compile(r"(?:^|[\s;])-?D?NIMBREL_BACKEND(?::[A-Za-z]+)?=([A-Za-z]+)")


def _from_text(text: str | list[str] | None) -> str | None:
    if not text:
        return None
    found = DEFINE.findall(" ".join(text) if isinstance(text, list) else text)
    return found[-1].lower() if found else None


def _gpu_visible() -> bool:
    smi = shutil.which("nvidia-smi")
    if smi is None:
        return False
    try:
        listed = subprocess.run([smi, "-L"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return False
    return listed.returncode == 0 and re.search(r"GPU [0-9]+", listed.stdout) is not None


def flavor(config_settings: dict | None = None) -> str:
    """"cuda" or "cpu": the flavor this build makes."""
    settings = config_settings or {}
    chosen = settings.get(SETTING)
    if isinstance(chosen, list):
        chosen = chosen[-1]
    for source in (chosen and f"NIMBREL_BACKEND={chosen}", settings.get("cmake.args"),
                   os.environ.get("SKBUILD_CMAKE_DEFINE"), os.environ.get("SKBUILD_CMAKE_ARGS"),
                   os.environ.get("CMAKE_ARGS")):
        found = _from_text(source)
        if found is not None:
            return found
    return "cuda" if _gpu_visible() else "cpu"


def _requires(flavor_name: str) -> list[str]:
    return list(CUDA_REQUIRES) if flavor_name == "cuda" else []


def _with_flavor(config_settings: dict | None) -> dict:
    """The settings with the flavor spelled out for CMake."""
    settings = dict(config_settings or {})
    settings.setdefault(SETTING, flavor(config_settings))
    return settings


def get_requires_for_build_wheel(config_settings: dict | None = None) -> list[str]:
    return _scikit_build.get_requires_for_build_wheel(config_settings) + _requires(flavor(config_settings))


def get_requires_for_build_editable(config_settings: dict | None = None) -> list[str]:
    return _scikit_build.get_requires_for_build_editable(config_settings) + _requires(flavor(config_settings))


def build_wheel(wheel_directory: str, config_settings: dict | None = None, metadata_directory: str | None = None) -> str:
    return _scikit_build.build_wheel(wheel_directory, _with_flavor(config_settings), metadata_directory)


def build_editable(wheel_directory: str, config_settings: dict | None = None,
                   metadata_directory: str | None = None) -> str:
    return _scikit_build.build_editable(wheel_directory, _with_flavor(config_settings), metadata_directory)
