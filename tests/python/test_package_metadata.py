"""Distribution metadata and typing: the version's single source, the stubs of
the extension modules against the modules themselves, what the wheel installs,
and what a type checker makes of code using the raw modules."""
import ast
import importlib
import importlib.metadata
import importlib.machinery
import importlib.util
import os
import re
import runpy
import shutil
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import torch

import nimbrel_cuda

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "nimbrel_cuda"
DISTRIBUTION = "nimbrel-cuda"

# (extension module, submodule): the stub of each submodule is
# python/nimbrel_cuda/<module>/<submodule>.pyi.
SUBMODULES = [("_accel_array", "numpy"), ("_accel_array", "tests"), ("_accel_tensor", "torch")]
EXTENSION_MODULES = sorted({module for module, _ in SUBMODULES})


def source_version():
    tree = ast.parse((PACKAGE / "_version.py").read_text())
    [value] = [ast.literal_eval(node.value) for node in tree.body
               if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__version__"]]
    return value


def test_installed_version_is_the_one_in_version_py():
    version = source_version()
    assert importlib.metadata.version(DISTRIBUTION) == version
    assert nimbrel_cuda.__version__ == version


def test_build_takes_the_version_from_version_py(tmp_path, monkeypatch):
    """The metadata the build backend writes follows _version.py, whatever
    version it holds."""
    from scikit_build_core import build

    shutil.copy(ROOT / "pyproject.toml", tmp_path)
    shutil.copy(ROOT / "README.md", tmp_path)
    version_py = tmp_path / "python" / "nimbrel_cuda" / "_version.py"
    version_py.parent.mkdir(parents=True)
    version_py.write_text((PACKAGE / "_version.py").read_text().replace(source_version(), "7.3.1rc2"))
    monkeypatch.chdir(tmp_path)
    info = build.prepare_metadata_for_build_wheel(str(tmp_path))
    metadata = (tmp_path / info / "METADATA").read_text()
    assert re.search(r"^Name: nimbrel-cuda$", metadata, re.MULTILINE)
    assert re.search(r"^Version: 7\.3\.1rc2$", metadata, re.MULTILINE)


# --- stubs against the runtime modules ---------------------------------------

def stub_tree(*parts):
    return ast.parse(PACKAGE.joinpath(*parts).read_text())


def literal(text_or_node):
    """A default value with its type, so that 1000 and 1000.0 differ."""
    try:
        value = ast.literal_eval(text_or_node)
    except ValueError:
        return ("expression", ast.unparse(text_or_node) if isinstance(text_or_node, ast.AST) else text_or_node)
    return (type(value).__name__, value)


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + [current.strip()] if current.strip() else parts


def runtime_parameters(function):
    """The parameters from the signature line pybind11 puts first in __doc__:
    (name, default) pairs, "*name"/"**name" for variadics, "/" and "*" markers."""
    line = function.__doc__.partition("\n")[0]
    inner = line[line.index("(") + 1:line.rindex(") -> ")]
    parameters = []
    for part in split_top_level(inner):
        if part in ("/", "*") or part.startswith("*"):
            parameters.append(part)
            continue
        head, equals, default = part.partition(" = ")
        parameters.append((head.partition(":")[0].strip(), literal(default) if equals else None))
    return parameters


def stub_parameters(function):
    """The same list for a function of a stub."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + [literal(d) for d in arguments.defaults]
    parameters = []
    for index, (argument, default) in enumerate(zip(positional, defaults)):
        parameters.append((argument.arg, default))
        if index + 1 == len(arguments.posonlyargs):
            parameters.append("/")
    if arguments.vararg:
        parameters.append("*" + arguments.vararg.arg)
    elif arguments.kwonlyargs:
        parameters.append("*")
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        parameters.append((argument.arg, None if default is None else literal(default)))
    if arguments.kwarg:
        parameters.append("**" + arguments.kwarg.arg)
    return parameters


def stub_functions(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def typed_dict_fields(tree, name):
    """Field name -> annotation text of a TypedDict of the stub, bases included."""
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    fields = {}
    for base in classes[name].bases:
        if isinstance(base, ast.Name) and base.id in classes:
            fields.update(typed_dict_fields(tree, base.id))
    for node in classes[name].body:
        if isinstance(node, ast.AnnAssign):
            fields[node.target.id] = ast.unparse(node.annotation)
    return fields


@pytest.mark.parametrize("module_name", EXTENSION_MODULES)
def test_package_stub_declares_the_submodules_of_the_module(module_name):
    module = importlib.import_module(f"nimbrel_cuda.{module_name}")
    tree = stub_tree(module_name, "__init__.pyi")
    declared = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom) and node.module is None
                for alias in node.names if alias.asname == alias.name}
    runtime = {name for name, value in vars(module).items() if isinstance(value, types.ModuleType)}
    assert declared == runtime == {sub for mod, sub in SUBMODULES if mod == module_name}
    assert ast.get_docstring(tree).partition("\n")[0] == module.__doc__


@pytest.mark.parametrize("module_name, submodule", SUBMODULES)
def test_stub_functions_have_the_runtime_parameters_defaults_and_docstrings(module_name, submodule):
    runtime = getattr(importlib.import_module(f"nimbrel_cuda.{module_name}"), submodule)
    tree = stub_tree(module_name, f"{submodule}.pyi")
    assert ast.get_docstring(tree) == runtime.__doc__
    functions = stub_functions(tree)
    assert sorted(functions) == sorted(name for name in dir(runtime) if not name.startswith("_"))
    for name, node in functions.items():
        function = getattr(runtime, name)
        assert stub_parameters(node) == runtime_parameters(function), name
        assert ast.get_docstring(node) == function.__doc__.partition("\n")[2].strip(), name


# Checks of a runtime value against the annotations the stubs use.
VALUE_CHECKS = {
    "int": lambda value: type(value) is int,
    "float": lambda value: type(value) is float,
    "NDArray[np.float64]": lambda value: isinstance(value, np.ndarray) and value.dtype == np.float64,
    "NDArray[np.intc]": lambda value: isinstance(value, np.ndarray) and value.dtype == np.intc,
    "torch.Tensor": lambda value: isinstance(value, torch.Tensor),
    "bool": lambda value: type(value) is bool,
}

M = np.array([[0.0, 1.0, 0.5], [1.0, 0.0, 0.25]])
A = np.array([0.5, 0.5])
B = np.array([0.25, 0.25, 0.5])
TENSORS = tuple(torch.from_numpy(x) for x in (M, A, B))

CALLS = [
    ("_accel_array", "numpy", "sinkhorn_bcd", (M, A, B, 0.5)),
    ("_accel_array", "numpy", "sinkhorn_splr", (M, A, B, 0.5)),
    ("_accel_array", "tests", "test_T_computation_sparsify", (np.zeros(2), np.zeros(3), M, A, B, 0.5, 1e-3, 2)),
    ("_accel_array", "tests", "test_sparse_cholesky_solve", ([4.0, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0])),
    ("_accel_tensor", "torch", "sinkhorn_bcd", TENSORS + (0.5,)),
    ("_accel_tensor", "torch", "sinkhorn_splr", TENSORS + (0.5,)),
    ("_accel_tensor", "torch", "dual_hessian_solve", (torch.from_numpy(M + 0.5), torch.ones(4, dtype=torch.float64))),
]


@pytest.mark.parametrize("module_name, submodule, name, args", CALLS, ids=[f"{c[1]}.{c[2]}" for c in CALLS])
def test_results_have_the_stub_return_types(module_name, submodule, name, args):
    runtime = getattr(importlib.import_module(f"nimbrel_cuda.{module_name}"), submodule)
    tree = stub_tree(module_name, f"{submodule}.pyi")
    returns = ast.unparse(stub_functions(tree)[name].returns)
    result = getattr(runtime, name)(*args)
    if returns in VALUE_CHECKS:
        assert VALUE_CHECKS[returns](result), (returns, result)
        return
    fields = typed_dict_fields(tree, returns)
    assert type(result) is dict and sorted(result) == sorted(fields)
    for key, annotation in fields.items():
        assert VALUE_CHECKS[annotation](result[key]), (key, annotation, result[key])


SOLVERS = [(module, sub, name, args) for module, sub, name, args in CALLS if name.startswith("sinkhorn_")]


@pytest.mark.parametrize("module_name, submodule, name, args", SOLVERS, ids=[f"{c[1]}.{c[2]}" for c in SOLVERS])
def test_stub_keyword_options_are_the_ones_each_solver_reads(module_name, submodule, name, args):
    """Every option the stub gives a solver is read by it (a value of no usable
    type is refused); the options the stub gives only the other solver are
    ignored, as unknown keywords are."""
    runtime = getattr(importlib.import_module(f"nimbrel_cuda.{module_name}"), submodule)
    tree = stub_tree(module_name, f"{submodule}.pyi")
    functions = stub_functions(tree)

    def options(function):
        annotation = function.args.kwarg.annotation
        assert isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "Unpack"
        return set(typed_dict_fields(tree, ast.unparse(annotation.slice)))

    own = options(functions[name])
    every = set().union(*(options(f) for n, f in functions.items() if n.startswith("sinkhorn_")))
    assert {"x0", "callback"} <= own
    solver = getattr(runtime, name)
    for option in sorted(every):
        if option in own:
            with pytest.raises((TypeError, RuntimeError)):
                solver(*args, **{option: object()})
        else:
            assert solver(*args, **{option: object()})["niter"] > 0, option


def test_wheel_installs_py_typed_and_every_stub():
    expected = ({"nimbrel_cuda/py.typed"} | {f"nimbrel_cuda/{module}/__init__.pyi" for module in EXTENSION_MODULES}
                | {f"nimbrel_cuda/{module}/{submodule}.pyi" for module, submodule in SUBMODULES})
    in_source = {str(path.relative_to(PACKAGE.parent)) for path in PACKAGE.rglob("*")
                 if path.name == "py.typed" or path.suffix == ".pyi"}
    assert in_source == expected
    installed = {str(path) for path in importlib.metadata.files(DISTRIBUTION)}
    assert expected <= installed, expected - installed
    # the stub directories beside the extension modules do not hide them
    for module_name in EXTENSION_MODULES:
        origin = importlib.util.find_spec(f"nimbrel_cuda.{module_name}").origin
        assert origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), origin


# --- a type checker on code using the raw modules ------------------------------

PRELUDE = """\
import numpy as np
import torch
from nimbrel_cuda import _accel_array, _accel_tensor

M = np.array([[0.0, 1.0], [1.0, 0.0]])
a = np.array([0.5, 0.5])
t = torch.from_numpy(a)
"""

ACCEPTED = PRELUDE + """\
from typing import assert_type

from numpy.typing import NDArray

from nimbrel_cuda._accel_array import numpy as array_solvers


def stop_early(iteration: int, error: float, objective: float) -> bool:
    return iteration >= 2


result = _accel_array.numpy.sinkhorn_splr(
    M, a, a, 0.5, tol=1e-9, max_iter=50, verbose=0, density=0.5, shift=1e-3, sparsity_pattern_cycle=10,
    candidate_sinkhorn_iter=0, callback=stop_early)
assert_type(result["niter"], int)
assert_type(result["plan"], NDArray[np.float64])
assert_type(result["dual"], NDArray[np.float64])
warm = array_solvers.sinkhorn_bcd([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], a, 1, 0, np.int64(20), x0=result["dual"],
                                  callback=None)
assert_type(warm["niter"], int)
T = _accel_array.tests.test_T_computation_sparsify(np.zeros(2), np.zeros(2), M, a, a, 0.5, 1e-3, 2)
assert_type(T["K_actual"], int)
assert_type(T["gnorm"], float)
assert_type(T["csr_rowptr"], NDArray[np.intc])
x = _accel_array.tests.test_sparse_cholesky_solve([4.0, 1.0, 3.0], [0, 0, 1], [0, 1, 3], [1.0, 2.0])
assert_type(x, NDArray[np.float64])
tensor_result = _accel_tensor.torch.sinkhorn_splr(
    torch.from_numpy(M), t, t, 0.5, x0=torch.zeros(4), density=0.5, callback=lambda i, e, o: i > 3)
assert_type(tensor_result["niter"], int)
assert_type(tensor_result["plan"], torch.Tensor)
hessian = _accel_tensor.torch.dual_hessian_solve(tensor_result["plan"], torch.ones(3), 1e-12, preconditioner="jacobi")
assert_type(hessian["solution"], torch.Tensor)
assert_type(hessian["factorized"], bool)
"""

# (case, last line of the snippet, the one error code it must draw)
REJECTED = [
    ("misspelt-option", "_accel_array.numpy.sinkhorn_splr(M, a, a, 0.5, densty=0.5)", "call-arg"),
    ("splr-option-to-bcd", "_accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5, shift=0.01)", "call-arg"),
    ("splr-option-to-tensor-bcd", "_accel_tensor.torch.sinkhorn_bcd(t, t, t, 0.5, density=0.5)", "call-arg"),
    ("reg-missing", "_accel_array.numpy.sinkhorn_bcd(M, a, a)", "call-arg"),
    ("float-max-iter", "_accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5, max_iter=10.0)", "arg-type"),
    ("density-as-text", "_accel_array.numpy.sinkhorn_splr(M, a, a, 0.5, density='0.5')", "arg-type"),
    ("callback-arity", "_accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5, callback=len)", "arg-type"),
    ("unknown-result-key", "_accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5)['iterations']", "typeddict-item"),
    ("niter-as-text", "text: str = _accel_array.numpy.sinkhorn_bcd(M, a, a, 0.5)['niter']", "assignment"),
    ("K-missing", "_accel_array.tests.test_T_computation_sparsify(a, a, M, a, a, 0.5, 1e-3)", "call-arg"),
    ("no-torch-in-array", "_accel_array.torch", "attr-defined"),
    ("no-numpy-in-tensor", "_accel_tensor.numpy", "attr-defined"),
    ("unknown-preconditioner", "_accel_tensor.torch.dual_hessian_solve(t, t, preconditioner='ilu')", "arg-type"),
]

MYPY_CONFIG = """\
[mypy]
strict = True
# PyTorch's own annotations take mypy several times as long as the rest;
# torch's names are Any here, the stubs' structure is checked all the same.
[mypy-torch.*]
follow_imports = skip
"""


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run over every snippet, against the installed package: file
    name -> [(line, error code)]."""
    directory = tmp_path_factory.mktemp("typing")
    (directory / "accepted.py").write_text(ACCEPTED)
    for case, line, _ in REJECTED:
        (directory / f"rejected_{case.replace('-', '_')}.py").write_text(PRELUDE + line + "\n")
    (directory / "mypy.ini").write_text(MYPY_CONFIG)
    # The installed package as a user's checker finds it: no search path of a
    # test run against another copy, no sanitizer runtime meant for our modules.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "LD_PRELOAD")}
    files = sorted(path.name for path in directory.glob("*.py"))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(directory / "cache"),
         "--no-pretty", "--no-error-summary", "--show-error-codes", *files],
        cwd=directory, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {name: [] for name in files}
    for match in re.finditer(r"^([\w.]+):(\d+): error: .*\[([\w-]+)\]$", done.stdout, re.MULTILINE):
        errors[match[1]].append((int(match[2]), match[3]))
    return errors, done.stdout, directory


def test_type_checker_accepts_typical_use_and_it_runs(mypy_errors):
    errors, output, directory = mypy_errors
    assert errors["accepted.py"] == [], output
    runpy.run_path(str(directory / "accepted.py"))


@pytest.mark.parametrize("case, line, code", REJECTED, ids=[case for case, _, _ in REJECTED])
def test_type_checker_rejects_misuse(mypy_errors, case, line, code):
    errors, output, _ = mypy_errors
    assert errors[f"rejected_{case.replace('-', '_')}.py"] == [(PRELUDE.count("\n") + 1, code)], output
