"""Module layout, docstrings, defaults and the result dictionary."""
import importlib
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import make_problem


SOLVER_PARAMETERS = ["M", "a", "b", "reg", "tol", "max_iter", "verbose"]
SOLVER_DEFAULTS = r"tol: [^=]+ = 1e-06, max_iter: [^=]+ = 1000, verbose: [^=]+ = 0, \*\*kwargs\) -> dict$"


@pytest.mark.parametrize(
    "module_name, submodule, submodule_doc, function, doc",
    [
        ("_accel_array", "numpy", "Numpy interface.", "sinkhorn_bcd",
         "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)"),
        ("_accel_array", "numpy", "Numpy interface.", "sinkhorn_splr", "Sinkhorn SPLR algorithm (CUDA implementation)"),
        ("_accel_tensor", "torch", "PyTorch interface.", "sinkhorn_bcd",
         "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)"),
        ("_accel_tensor", "torch", "PyTorch interface.", "sinkhorn_splr",
         "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)"),
    ],
)
def test_solver_docstrings_and_signatures(module_name, submodule, submodule_doc, function, doc):
    module = importlib.import_module(f"nimbrel_cuda.{module_name}")
    assert module.__doc__ == "CUDA-accelerated Nimbrel (Nimbrel-CUDA)"
    assert getattr(module, submodule).__doc__ == submodule_doc
    signature, _, text = getattr(getattr(module, submodule), function).__doc__.partition("\n")
    assert text.strip() == doc
    assert signature.startswith(function + "(")
    # parameter names in order, defaults stored as float 1e-06 and ints 1000 and 0
    assert re.findall(r"(\w+):", signature) == SOLVER_PARAMETERS
    assert re.search(SOLVER_DEFAULTS, signature)
    array_type = "torch.Tensor" if module_name == "_accel_tensor" else "numpy.typing.ArrayLike, numpy.float64"
    assert signature.count(array_type) == 3


def test_each_module_offers_only_its_own_submodules():
    array = importlib.import_module("nimbrel_cuda._accel_array")
    tensor = importlib.import_module("nimbrel_cuda._accel_tensor")
    assert hasattr(array, "numpy") and hasattr(array, "tests") and not hasattr(array, "torch")
    assert hasattr(tensor, "torch") and not hasattr(tensor, "numpy") and not hasattr(tensor, "tests")
    # a second import reuses the module already made
    assert importlib.import_module("nimbrel_cuda._accel_tensor").torch is tensor.torch


def test_defaults_are_tol_1e6_max_iter_1000_quiet(sinkhorn_bcd, capfd):
    M, a, b = make_problem(12, 9, seed=4)
    result = sinkhorn_bcd(M, a, b, 0.05)
    explicit = sinkhorn_bcd(M, a, b, 0.05, 1e-06, 1000, 0)
    assert result["niter"] == explicit["niter"]
    np.testing.assert_array_equal(result["plan"], explicit["plan"])
    # the default tolerance decides the count: a neighbouring one would not
    assert sinkhorn_bcd(M, a, b, 0.05, 1e-05)["niter"] < result["niter"] < sinkhorn_bcd(M, a, b, 0.05, 1e-07)["niter"]
    # a problem far from converging stops at the default limit
    assert sinkhorn_bcd(M, a, b, 0.0005)["niter"] == 1000  # needs about 1500
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n, m", [(1, 1), (1, 5), (6, 1), (9, 4)])
def test_result_dictionary(sinkhorn_bcd, n, m):
    M, a, b = make_problem(n, m, seed=n * m)
    result = sinkhorn_bcd(M, a, b, 0.5)
    assert list(result) == ["niter", "plan", "dual"]
    assert type(result["niter"]) is int
    plan, dual = result["plan"], result["dual"]
    assert plan.dtype == np.float64 and plan.shape == (n, m)
    assert plan.flags.c_contiguous and plan.flags.writeable and plan.flags.owndata
    assert dual.dtype == np.float64 and dual.shape == (n + m,) and dual.flags.owndata
    # the plan is the one the returned duals imply
    alpha, beta = dual[:n], dual[n:]
    np.testing.assert_allclose(plan, np.exp(((alpha[:, None] + beta[None, :]) - M) / 0.5), rtol=1e-12)


def test_results_of_separate_calls_are_independent(sinkhorn_bcd, problem):
    M, a, b = problem
    first = sinkhorn_bcd(M, a, b, 0.5)
    kept = first["plan"].copy(), first["dual"].copy()
    second = sinkhorn_bcd(M * 2, a, b, 0.5)
    assert first["plan"] is not second["plan"]
    np.testing.assert_array_equal(first["plan"], kept[0])
    np.testing.assert_array_equal(first["dual"], kept[1])
    third = sinkhorn_bcd(M, a, b, 0.5)
    np.testing.assert_array_equal(third["plan"], kept[0])


@pytest.mark.parametrize(
    "imports",
    [
        ["nimbrel_cuda._accel_tensor", "nimbrel_cuda._accel_array"],
        ["torch", "nimbrel_cuda._accel_array", "nimbrel_cuda._accel_tensor"],
        ["nimbrel_cuda._accel_array", "torch", "nimbrel_cuda._accel_tensor"],
    ],
    ids=["tensor-first", "torch-first", "array-first"],
)
def test_both_modules_load_and_solve_in_one_fresh_process(imports):
    """A new interpreter: the tensor module brings PyTorch itself, and both
    modules fit into one process with PyTorch's libraries in any order."""
    code = "\n".join(
        [f"import {name}" for name in imports]
        + [
            "import numpy as np, torch",
            "from nimbrel_cuda import _accel_array, _accel_tensor",
            "M = np.array([[0.0, 1.0], [1.0, 0.0]]); a = np.array([0.5, 0.5])",
            "p = _accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5)['plan']",
            "t = _accel_tensor.torch.sinkhorn_bcd(torch.from_numpy(M), torch.from_numpy(a), torch.from_numpy(a), 0.5)",
            "assert np.array_equal(p, t['plan'].numpy())",
            "print('ok')",
        ]
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


@pytest.mark.parametrize(
    "setup",
    [
        "from nimbrel_cuda._accel_array import numpy as m",
        "import torch; from nimbrel_cuda._accel_tensor import torch as m; "
        "M, a, b = torch.from_numpy(M), torch.from_numpy(a), torch.from_numpy(b)",
    ],
    ids=["numpy", "torch"],
)
def test_kept_solve_contexts_end_with_the_interpreter(setup):
    """SPLR keeps its device resources for the next solve of the same size;
    Python's atexit hooks release them, and a solve after that (another
    thread's, at exit) leaves its own to the end of the process: every exit
    is clean."""
    code = "\n".join([
        "import atexit, numpy as np",
        "M = np.random.default_rng(0).random((30, 20)); a = np.full(30, 1 / 30); b = np.full(20, 1 / 20)",
        setup,
        "first = m.sinkhorn_splr(M, a, b, 0.1)",
        "atexit._run_exitfuncs()",
        "again = m.sinkhorn_splr(M, a, b, 0.1)",
        # The same solve twice: equal but for the last bits of sums that the
        # emulated kernels' varying thread order changes, as a GPU's does.
        "np.testing.assert_allclose(np.asarray(first['dual']), np.asarray(again['dual']), rtol=0, atol=1e-12)",
        "print('ok')",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "ok\n" and done.stderr == "", done.stderr


def test_release_solve_contexts_counts_each_modules_kept_set():
    """Each module keeps at most one set per device after an SPLR solve (BCD
    keeps none); the public function releases those of both modules, and the
    next solve makes its own again with the same result."""
    code = "\n".join([
        "import numpy as np, torch, nimbrel_cuda",
        "from nimbrel_cuda._accel_array import numpy as arrays",
        "M = np.random.default_rng(0).random((30, 20)); a = np.full(30, 1 / 30); b = np.full(20, 1 / 20)",
        "counts = [nimbrel_cuda.release_solve_contexts()]",
        "arrays.sinkhorn_bcd(M, a, b, 0.1)",
        "counts.append(nimbrel_cuda.release_solve_contexts())",
        "first = arrays.sinkhorn_splr(M, a, b, 0.1)",
        "arrays.sinkhorn_splr(M[:20], a[:20] * 1.5, b, 0.1)",  # another size replaces the kept set
        "counts.append(nimbrel_cuda.release_solve_contexts())",
        "counts.append(nimbrel_cuda.release_solve_contexts())",
        "again = arrays.sinkhorn_splr(M, a, b, 0.1)",
        "nimbrel_cuda.sinkhorn2(torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(M), 0.1, method='splr')",
        "counts.append(nimbrel_cuda.release_solve_contexts())",
        "np.testing.assert_allclose(first['dual'], again['dual'], rtol=0, atol=1e-12)",
        "print(counts)",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[0, 0, 1, 0, 2]\n"
