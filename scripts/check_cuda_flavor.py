#!/usr/bin/env python3
"""Checks the cuda flavor's extension module on a machine without a GPU.

Usage: check_cuda_flavor.py SITE_DIR

SITE_DIR holds the installed cuda flavor (nimbrel_cuda/_accel_array*.so and
nimbrel_cuda/_accel_tensor*.so), e.g. from `pip install --no-deps --target
SITE_DIR`; PyTorch comes from the running Python's environment. The checks:

  a. each module's device code is SASS for exactly sm_75, sm_80, sm_86, sm_89,
     sm_90, sm_100, sm_103 and sm_120, and there is no PTX (cuobjdump, from the
     Python package nvidia-cuda-cuobjdump);
     it needs the shared CUDA runtime and not the driver library, and its
     run path reaches PyPI's runtime (site-packages/nvidia/cu13/lib);
     the tensor module also needs PyTorch's libraries, CUDA parts included,
     and its run path reaches them (site-packages/torch/lib);
  b. `import nimbrel_cuda._accel_array` and `import nimbrel_cuda._accel_tensor`
     work, from SITE_DIR;
  c. a `sinkhorn_bcd` call of the numpy submodule, in a subprocess, ends with
     a line starting "CUDA Error at src/" on standard error and exit status 1,
     since there is no GPU (nor driver) here;
  d. a `sinkhorn_bcd` call of the torch submodule raises PyTorch's error for
     the missing device as a Python RuntimeError, and the process goes on.

Exits 0 when all hold; otherwise prints what failed and exits 1.
"""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

EXPECTED_SASS = {"sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_103", "sm_120"}
PYPI_RUNTIME_RPATH = "$ORIGIN/../nvidia/cu13/lib"
TORCH_RPATH = "$ORIGIN/../torch/lib"
TORCH_LIBRARIES = ["libc10.so", "libtorch.so", "libtorch_cpu.so", "libtorch_python.so", "libc10_cuda.so",
                   "libtorch_cuda.so"]
# Safety net against a hang, not a timing: the call fails at its first runtime call.
SUBPROCESS_TIMEOUT = 600

failures = []


def check(ok, what, detail=""):
    print(f"  [{'ok' if ok else 'FAILED'}] {what}")
    if not ok:
        if detail:
            print("        " + detail.replace("\n", "\n        "))
        failures.append(what)
    return ok


def find_cuobjdump():
    candidates = [Path(sysconfig.get_paths()["purelib"]) / "nvidia" / "cu13" / "bin" / "cuobjdump"]
    try:
        import nvidia.cu13  # namespace package shared by nvidia-cuda-cccl and nvidia-cuda-cuobjdump

        candidates += [Path(p) / "bin" / "cuobjdump" for p in nvidia.cu13.__path__]
    except ImportError:
        pass
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    sys.exit("check_cuda_flavor: cuobjdump not found; install the Python package nvidia-cuda-cuobjdump "
             "(requirements/cuda-tools.txt, installed by scripts/setup)")


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def check_device_code(module):
    cuobjdump = find_cuobjdump()
    print(f"(a) device code of {module.name} ({cuobjdump})")
    elf = run([str(cuobjdump), "--list-elf", str(module)])
    if not check(elf.returncode == 0, "cuobjdump --list-elf runs", elf.stdout + elf.stderr):
        return
    # "ELF file    1: _accel_array.cpython-311-x86_64-linux-gnu.1.sm_75.cubin"
    archs = re.findall(r"^ELF file\s+\d+: .*\.(sm_\w+)\.cubin$", elf.stdout, re.MULTILINE)
    counts = {a: archs.count(a) for a in sorted(set(archs))}
    check(set(archs) == EXPECTED_SASS,
          "SASS for exactly " + ", ".join(sorted(EXPECTED_SASS, key=lambda a: int(a[3:]))),
          f"found {counts or 'none'}:\n{elf.stdout}{elf.stderr}")
    # One image per architecture in each translation unit holding device code.
    check(len(set(counts.values())) <= 1, "every translation unit holds all eight images", str(counts))
    # -all: also the relocatable fat binaries, if any.
    ptx = run([str(cuobjdump), "--list-ptx", "-all", str(module)])
    listed = re.findall(r"^PTX file\s+\d+: .*$", ptx.stdout, re.MULTILINE)
    check(ptx.returncode == 0 and not listed, "no PTX", ptx.stdout + ptx.stderr)


def check_linkage(module, torch_libraries=()):
    print(f"(a) libraries and run path of {module.name}")
    dyn = run(["readelf", "--dynamic", str(module)])
    if not check(dyn.returncode == 0, "readelf --dynamic runs", dyn.stderr):
        return
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dyn.stdout)
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dyn.stdout)
    check(any(n.startswith("libcudart.so.") for n in needed), "links the shared CUDA runtime (libcudart.so)",
          f"NEEDED: {needed}")
    check(not any(n.startswith("libcuda.so") for n in needed), "does not link the driver library (libcuda.so)",
          f"NEEDED: {needed}")
    paths = [p for entry in runpath for p in entry.split(":")]
    check(PYPI_RUNTIME_RPATH in paths, f"run path holds {PYPI_RUNTIME_RPATH}", f"run path: {paths}")
    if torch_libraries:
        missing = [lib for lib in torch_libraries if lib not in needed]
        check(not missing, "links PyTorch's libraries: " + ", ".join(torch_libraries), f"NEEDED: {needed}")
        check(TORCH_RPATH in paths, f"run path holds {TORCH_RPATH}", f"run path: {paths}")


def python_in(site, code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(site)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return run([sys.executable, "-c", code], env=env, cwd=site, stdin=subprocess.DEVNULL, timeout=SUBPROCESS_TIMEOUT)


def check_import(site, name):
    print(f"(b) import nimbrel_cuda.{name}")
    code = (f"import nimbrel_cuda.{name} as m\n"
            "print(m.__file__)\n"
            "print(m.__doc__)\n")
    p = python_in(site, code)
    ok = check(p.returncode == 0, "imports", p.stdout + p.stderr)
    if ok:
        loaded = Path(p.stdout.splitlines()[0]).resolve()
        check(loaded.is_relative_to(site.resolve()), f"the module imported is the one in {site}", f"loaded {loaded}")
        print(f"        docstring: {p.stdout.splitlines()[1:]}")


def check_failing_call(site):
    print("(c) sinkhorn_bcd on a machine without a GPU")
    code = ("import numpy as np\n"
            "from nimbrel_cuda import _accel_array\n"
            "M = np.array([[0.0, 1.0], [1.0, 0.0]])\n"
            "a = np.array([0.5, 0.5])\n"
            "_accel_array.numpy.sinkhorn_bcd(M, a, a.copy(), 0.1)\n"
            "print('sinkhorn_bcd returned')\n")
    p = python_in(site, code)
    lines = [line for line in p.stderr.splitlines() if line.strip()]
    last = lines[-1] if lines else ""
    detail = f"exit status {p.returncode}\nstdout: {p.stdout!r}\nstderr: {p.stderr!r}"
    check(p.returncode == 1, "exit status 1", detail)
    check(re.fullmatch(r"CUDA Error at src/\w+:\d+: .+", last) is not None,
          'last line on standard error is "CUDA Error at src/<name>:<line>: <error string>"', detail)
    check("Traceback" not in p.stderr, "no Python traceback", detail)
    print(f"        standard error: {last}")


def check_tensor_call(site):
    print("(d) torch sinkhorn_bcd on a machine without a GPU")
    code = ("import torch\n"
            "from nimbrel_cuda import _accel_tensor\n"
            "M = torch.tensor([[0.0, 1.0], [1.0, 0.0]])\n"
            "a = torch.tensor([0.5, 0.5])\n"
            "try:\n"
            "    _accel_tensor.torch.sinkhorn_bcd(M, a, a.clone(), 0.1)\n"
            "except RuntimeError as error:\n"
            "    print(type(error).__name__, str(error).splitlines()[0])\n"
            "else:\n"
            "    print('returned')\n")
    p = python_in(site, code)
    detail = f"exit status {p.returncode}\nstdout: {p.stdout!r}\nstderr: {p.stderr!r}"
    check(p.returncode == 0, "the process goes on (exit status 0)", detail)
    check(p.stdout.strip() not in ("", "returned"), "raises a RuntimeError", detail)
    print(f"        raised: {p.stdout.strip()}")


def find_module(site, name):
    modules = sorted((site / "nimbrel_cuda").glob(f"{name}*.so"))
    if len(modules) != 1:
        sys.exit(f"check_cuda_flavor: expected one nimbrel_cuda/{name}*.so in {site}, found {modules}")
    return modules[0]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    site = Path(sys.argv[1]).resolve()
    array_module = find_module(site, "_accel_array")
    tensor_module = find_module(site, "_accel_tensor")
    for module in (array_module, tensor_module):
        check_device_code(module)
    check_linkage(array_module)
    check_linkage(tensor_module, TORCH_LIBRARIES)
    check_import(site, "_accel_array")
    check_import(site, "_accel_tensor")
    check_failing_call(site)
    check_tensor_call(site)
    if failures:
        print(f"check_cuda_flavor: {len(failures)} check(s) failed: " + "; ".join(failures), file=sys.stderr)
        sys.exit(1)
    print("check_cuda_flavor: all checks passed")


if __name__ == "__main__":
    main()
