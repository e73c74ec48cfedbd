"""The build backend asks for cuDSS only when it builds the cuda flavor, and
builds the flavor it resolved the requirements for: chosen by the config
setting, by CMake arguments in the environment, or by a visible GPU."""
import importlib.util
import stat
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CUDSS = "nvidia-cudss-cu13==1.0.0.35"


@pytest.fixture
def backend(monkeypatch, tmp_path):
    """The backend module, with no CMake arguments in the environment and a
    PATH whose nvidia-smi (if any) is the test's."""
    spec = importlib.util.spec_from_file_location("nimbrel_build_backend",
                                                  ROOT / "build_backend" / "nimbrel_build_backend.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for variable in ("SKBUILD_CMAKE_DEFINE", "SKBUILD_CMAKE_ARGS", "CMAKE_ARGS"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.chdir(ROOT)  # scikit-build-core reads pyproject.toml from the working directory
    return module


def fake_nvidia_smi(directory, listing, status=0):
    script = directory / "nvidia-smi"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' '{listing}'\nexit {status}\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)


GPU = "GPU 0: NVIDIA A100-SXM4-40GB (UUID: GPU-0)"

# (id, config settings, environment, nvidia-smi listing (None: none on PATH) and exit status, flavor)
CASES = [
    ("no GPU, nothing said", {}, {}, None, "cpu"),
    ("a GPU listed", {}, {}, (GPU, 0), "cuda"),
    ("nvidia-smi without a GPU", {}, {}, ("No devices were found", 6), "cpu"),
    ("setting cpu beats a GPU", {"cmake.define.NIMBREL_BACKEND": "cpu"}, {}, (GPU, 0), "cpu"),
    ("setting cuda without a GPU", {"cmake.define.NIMBREL_BACKEND": "cuda"}, {}, None, "cuda"),
    ("setting given twice, last wins", {"cmake.define.NIMBREL_BACKEND": ["cuda", "cpu"]}, {}, None, "cpu"),
    ("cmake.args", {"cmake.args": ["-G", "Ninja", "-DNIMBREL_BACKEND:STRING=cuda"]}, {}, None, "cuda"),
    ("CMAKE_ARGS", {}, {"CMAKE_ARGS": "-DFOO=1 -DNIMBREL_BACKEND=cpu"}, (GPU, 0), "cpu"),
    ("SKBUILD_CMAKE_DEFINE", {}, {"SKBUILD_CMAKE_DEFINE": "A=1;NIMBREL_BACKEND=cuda"}, None, "cuda"),
    ("setting beats the environment", {"cmake.define.NIMBREL_BACKEND": "cpu"}, {"CMAKE_ARGS": "-DNIMBREL_BACKEND=cuda"},
     None, "cpu"),
]


@pytest.mark.parametrize("settings, environment, smi, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_cudss_is_required_for_the_cuda_flavor_only(backend, monkeypatch, tmp_path, settings, environment, smi,
                                                    expected):
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    if smi is not None:
        fake_nvidia_smi(tmp_path, *smi)
    assert backend.flavor(settings) == expected
    for hook in (backend.get_requires_for_build_wheel, backend.get_requires_for_build_editable):
        requires = hook(settings)
        assert (CUDSS in requires) == (expected == "cuda")
        assert not any(r.startswith("nvidia-cudss") for r in requires if r != CUDSS)


@pytest.mark.parametrize("hook", ["build_wheel", "build_editable"])
def test_the_build_gets_the_flavor_its_requirements_were_resolved_for(backend, monkeypatch, tmp_path, hook):
    """A GPU that appears between resolving and building changes nothing, and
    the caller's settings are passed on untouched."""
    seen = []
    monkeypatch.setattr(backend._scikit_build, hook, lambda directory, settings, metadata: seen.append(settings))
    given = {"build-dir": "build/x"}
    getattr(backend, hook)("dist", given)
    fake_nvidia_smi(tmp_path, GPU)
    getattr(backend, hook)("dist", {"cmake.define.NIMBREL_BACKEND": "cpu"})
    assert seen == [{"build-dir": "build/x", "cmake.define.NIMBREL_BACKEND": "cpu"},
                    {"cmake.define.NIMBREL_BACKEND": "cpu"}]
    assert given == {"build-dir": "build/x"}


def test_pyproject_leaves_cudss_to_the_backend():
    import tomllib

    system = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]
    assert system["build-backend"] == "nimbrel_build_backend" and system["backend-path"] == ["build_backend"]
    assert not any("cudss" in r for r in system["requires"])
