"""The PyTorch front end: conversions in and out, argument errors, and results
equal to those of the NumPy front end on the same problem."""
import numpy as np
import pytest
import torch

from conftest import SAME_PATH_ATOL, SAME_PATH_RTOL, assert_meets_tolerance, make_problem, same_path
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

M_2D = "M must be a 2D tensor"
AB_1D = "a and b must be 1D tensors"
SHAPE = "Shape mismatch: M is [n x m], a should be length n, b should be length m"
X0 = "x0 must be a 1D tensor of length n + m"
EMPTY = "M must not be empty"
TOO_LARGE = "M is too large: n * m and n + m must not exceed 2^31 - 1"

SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]


def tensors(*arrays):
    return [torch.from_numpy(np.array(x)) for x in arrays]


@pytest.fixture
def problem():
    """A rectangular problem both solvers finish in a few dozen iterations."""
    return make_problem(9, 6, seed=7)


def solve_both(solver, M, a, b, reg, **kwargs):
    """The NumPy front end's result on float64 copies of the inputs, and the
    tensor front end's on the tensors as given."""
    to_array = lambda x: x.detach().to(torch.float64).numpy() if isinstance(x, torch.Tensor) else x
    array_kwargs = {k: to_array(v) for k, v in kwargs.items()}
    expected = getattr(array_front_end, solver)(to_array(M), to_array(a), to_array(b), reg, **array_kwargs)
    result = getattr(tensor_front_end, solver)(M, a, b, reg, **kwargs)
    return result, expected


def assert_matches(solver, result, expected, a, b, tol, dtype=torch.float64):
    """The NumPy front end's iteration count, plan and dual, converted to
    `dtype` as the tensor front end converts them, where both take the same
    path (conftest.same_path); elsewhere each solve meets its tolerance, the
    tensor front end's to the rounding of `dtype`."""
    assert list(result) == ["niter", "plan", "dual"]
    assert type(result["niter"]) is int
    for key in ("plan", "dual"):
        out = result[key]
        assert isinstance(out, torch.Tensor)
        assert out.dtype == dtype and out.device.type == "cpu" and out.is_contiguous()
        assert not out.requires_grad and out.grad_fn is None
    if same_path(solver):
        assert result["niter"] == expected["niter"]
        for key in ("plan", "dual"):
            want = torch.from_numpy(expected[key]).to(dtype)
            torch.testing.assert_close(result[key], want, rtol=SAME_PATH_RTOL, atol=SAME_PATH_ATOL)
        return
    assert_meets_tolerance(expected["plan"], a, b, tol)
    if dtype == torch.float64:
        assert_meets_tolerance(result["plan"], a, b, tol)
    else:
        # the other dtype's rounding is far above the tolerance: compared at it
        torch.testing.assert_close(result["plan"], torch.from_numpy(expected["plan"]).to(dtype),
                                   atol=1 if not dtype.is_floating_point else None,
                                   rtol=0 if not dtype.is_floating_point else None)


@pytest.mark.parametrize("solver", SOLVERS)
def test_results_equal_the_numpy_front_end(solver, problem):
    M, a, b = tensors(*problem)
    result, expected = solve_both(solver, M, a, b, 0.05, tol=1e-8)
    assert 3 < result["niter"] < 1000
    assert result["plan"].shape == (9, 6) and result["dual"].shape == (15,)
    assert_matches(solver, result, expected, a, b, 1e-8)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.int64, torch.int32, torch.float16])
def test_outputs_come_back_in_the_dtype_of_M(solver, dtype):
    """Integer costs, so that every dtype holds the same matrix; a and b stay
    float64 and do not decide the output dtype."""
    M, a, b = make_problem(7, 5, seed=2)
    M = torch.from_numpy(np.rint(M * 8)).to(dtype)
    a, b = tensors(a, b)
    # large plan entries, so that the integer dtypes keep something of them
    result, expected = solve_both(solver, M, a * 100, b * 100, 4.0)
    assert_matches(solver, result, expected, a * 100, b * 100, 1e-6, dtype)


def test_output_dtype_follows_M_not_the_weights(problem):
    M, a, b = tensors(*problem)
    # b of ones: a integer dtype that holds the weights exactly; a scaled to the same total
    a, b = (a * 6).to(torch.float32), b.to(torch.int64) + 1
    result, expected = solve_both("sinkhorn_bcd", M, a, b, 0.5)
    assert_matches("sinkhorn_bcd", result, expected, a.double(), b.double(), 1e-6)


def non_contiguous(x, kind):
    """A view with the values of x whose memory layout is not C order."""
    if kind == "transposed":
        return x.T.contiguous().T
    if kind == "strided":
        return x.repeat_interleave(3, dim=-1)[..., 1::3]
    if kind == "expanded":  # every row the same: stride 0 along the rows
        return x[:1].expand(x.shape[0], -1)
    raise ValueError(kind)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "changes",
    [{"M": "transposed"}, {"M": "expanded"}, {"a": "strided", "x0": "strided"}, {"M": "strided", "b": "strided"}],
    ids=["M-transposed", "M-expanded", "a-and-x0-strided", "M-and-b-strided"],
)
def test_non_contiguous_inputs_match_contiguous_copies(solver, changes):
    n, m = 7, 5
    generator = torch.Generator().manual_seed(3)
    weights = lambda size: torch.nn.functional.normalize(
        torch.rand(size, generator=generator, dtype=torch.float64) + 0.5, p=1, dim=0
    )
    args = {
        "M": torch.rand(n, m, generator=generator, dtype=torch.float64),
        "a": weights(n),
        "b": weights(m),
        "x0": torch.randn(n + m, generator=generator, dtype=torch.float64) * 0.1,
    }
    if changes.get("M") == "expanded":  # the expanded view must hold the same values
        args["M"] = args["M"][:1].repeat(n, 1)
    for name, kind in changes.items():
        view = non_contiguous(args[name], kind)
        assert not view.is_contiguous()
        assert torch.equal(view, args[name])
        args[name] = view
    solve = getattr(tensor_front_end, solver)
    result = solve(args["M"], args["a"], args["b"], 0.3, 1e-9, 50, x0=args["x0"])
    expected = solve(*(args[k].contiguous() for k in "Mab"), 0.3, 1e-9, 50, x0=args["x0"].contiguous())
    if same_path(solver):
        assert result["niter"] == expected["niter"]
        torch.testing.assert_close(result["plan"], expected["plan"], rtol=SAME_PATH_RTOL, atol=SAME_PATH_ATOL)
        torch.testing.assert_close(result["dual"], expected["dual"], rtol=SAME_PATH_RTOL, atol=SAME_PATH_ATOL)
    else:
        for plan in (result["plan"], expected["plan"]):
            assert_meets_tolerance(plan, args["a"], args["b"], 1e-9)


@pytest.mark.parametrize("solver", SOLVERS)
def test_inputs_that_require_gradients(solver, problem):
    """Accepted; the outputs carry no autograd history; the inputs are left
    as they were."""
    M, a, b = (t.requires_grad_() for t in tensors(*problem))
    x0 = torch.full((15,), 0.01, requires_grad=True)
    before = [t.detach().clone() for t in (M, a, b, x0)]
    with torch.enable_grad():
        result, expected = solve_both(solver, M, a, b, 0.2, x0=x0)
    assert_matches(solver, result, expected, a.detach(), b.detach(), 1e-6)
    for t, kept in zip((M, a, b, x0), before):
        assert torch.equal(t.detach(), kept) and t.grad is None


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.int64, torch.float64])
def test_x0_tensor_of_any_dtype_is_converted(solver, problem, dtype):
    M, a, b = tensors(*problem)
    x0 = (torch.arange(15) % 3 - 1).to(dtype)  # -1, 0, 1: held exactly by every dtype
    result, expected = solve_both(solver, M, a, b, 0.5, x0=x0)
    assert_matches(solver, result, expected, a, b, 1e-6)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("x0", [np.zeros(5), [0.0] * 5, 0.0, None], ids=["ndarray", "list", "float", "None"])
def test_x0_that_is_not_a_tensor_is_refused_with_the_cast_error(solver, x0):
    M, a, b = tensors(np.ones((2, 3)), np.full(2, 0.5), np.full(3, 1 / 3))
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type .* to C\+\+ type 'at::Tensor'"):
        getattr(tensor_front_end, solver)(M, a, b, 1.0, x0=x0)


M23, A2, B3 = tensors(np.ones((2, 3)), np.full(2, 0.5), np.full(3, 1 / 3))


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "M, a, b, kwargs, message",
    [
        (torch.ones(3), A2, B3, {}, M_2D),
        (torch.ones(2, 3, 1), A2, B3, {}, M_2D),
        (torch.tensor(1.0), A2, B3, {}, M_2D),
        # checks run in order: a bad M wins over a bad a, a bad shape over a bad x0
        (torch.ones(3), torch.ones(2, 1), B3, {}, M_2D),
        (M23, A2.reshape(2, 1), B3, {}, AB_1D),
        (M23, A2, torch.tensor(1.0), {}, AB_1D),
        (M23, A2, B3.reshape(1, 3), {"x0": torch.ones(1)}, AB_1D),
        (M23, torch.ones(3), B3, {}, SHAPE),
        (M23, A2, torch.ones(2), {}, SHAPE),
        (M23, B3, A2, {}, SHAPE),
        (M23, A2, torch.ones(4), {"x0": torch.ones(1)}, SHAPE),
        (M23, A2, B3, {"x0": torch.zeros(4)}, X0),
        (M23, A2, B3, {"x0": torch.zeros(6)}, X0),
        (M23, A2, B3, {"x0": torch.zeros(1, 5)}, X0),
        (M23, A2, B3, {"x0": torch.tensor(0.0)}, X0),
        (torch.ones(0, 3), torch.ones(0), B3, {}, EMPTY),
        (torch.ones(2, 0), A2, torch.ones(0), {}, EMPTY),
        (torch.ones(0, 3), A2, B3, {}, SHAPE),
    ],
    ids=[
        "M-1d", "M-3d", "M-0d", "M-1d-and-a-2d", "a-column", "b-0d", "b-2d-and-bad-x0", "a-length",
        "b-length", "a-b-swapped", "shape-and-bad-x0", "x0-short", "x0-long", "x0-row", "x0-scalar",
        "M-no-rows", "M-no-columns", "empty-M-shape-mismatch",
    ],
)
def test_argument_errors(solver, M, a, b, kwargs, message):
    with pytest.raises(RuntimeError) as excinfo:
        getattr(tensor_front_end, solver)(M, a, b, 1.0, **kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "n, m",
    [(65536, 32769), (2**31 - 1, 2), (2**31, 1), (1, 2**31)],
    ids=["n*m-just-over", "n*m-far-over", "n-over-int", "m-over-int"],
)
def test_oversized_problem_is_refused_before_any_conversion(solver, n, m):
    """Expanded float32 views of one element: a conversion would need
    gigabytes, so the check must come first."""
    one = torch.ones(1, dtype=torch.float32)
    M, a, b = one.view(1, 1).expand(n, m), one.expand(n), one.expand(m)
    with pytest.raises(RuntimeError) as excinfo:
        getattr(tensor_front_end, solver)(M, a, b, 1.0)
    assert str(excinfo.value) == TOO_LARGE


def test_splr_size_limit_and_options_are_those_of_the_numpy_front_end():
    one = torch.ones(1, dtype=torch.float32)
    M = one.view(1, 1).expand(2, 46340)
    with pytest.raises(RuntimeError) as excinfo:
        tensor_front_end.sinkhorn_splr(M, one.expand(2) * 23170, one.expand(46340), 0.1)
    assert str(excinfo.value) == "Problem too large for sinkhorn_splr: n + m - 1 must not exceed 46340"

    M, a, b = tensors(*make_problem(4, 3, seed=1))
    for options, message in [
        ({"sparsity_pattern_cycle": 0}, "sparsity_pattern_cycle must not be 0"),
        ({"sparsity_pattern_cycle": 30.0}, "Unable to cast Python instance of type <class 'float'> to C++ type 'int'"),
        ({"density": "dense"}, "Unable to cast Python instance of type <class 'str'> to C++ type 'double'"),
    ]:
        with pytest.raises(RuntimeError) as excinfo:
            tensor_front_end.sinkhorn_splr(M, a, b, 0.1, **options)
        assert str(excinfo.value) == message


def test_splr_keyword_options_reach_the_solver(problem):
    M, a, b = tensors(*problem)
    options = {"density": 0.2, "shift": 0.01, "sparsity_pattern_cycle": 2, "candidate_sinkhorn_iter": 0}
    result, expected = solve_both("sinkhorn_splr", M, a, b, 0.01, tol=1e-8, **options)
    assert_matches("sinkhorn_splr", result, expected, a, b, 1e-8)
    default = tensor_front_end.sinkhorn_splr(M, a, b, 0.01, 1e-8)
    assert default["niter"] != result["niter"] or not torch.equal(default["dual"], result["dual"])


@pytest.mark.parametrize(
    "args",
    [
        (np.ones((2, 3)), np.full(2, 0.5), np.full(3, 1 / 3), 1.0),
        ([[1.0, 2.0]], A2[:1], torch.ones(2), 1.0),
        (M23, A2, B3, "1.0"),
        (M23, A2, B3, 1.0, 1e-6, 10.0),
    ],
    ids=["numpy-arrays", "nested-list", "string-reg", "float-max_iter"],
)
@pytest.mark.parametrize("solver", SOLVERS)
def test_non_tensors_are_refused_by_the_binding_layer(solver, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(tensor_front_end, solver)(*args)


def test_sparse_M_is_refused_with_pytorchs_error(problem):
    M, a, b = tensors(*problem)
    with pytest.raises(RuntimeError):
        tensor_front_end.sinkhorn_bcd(M.to_sparse(), a, b, 0.5)


@pytest.mark.parametrize("solver", SOLVERS)
def test_verbose_report_names_the_tensor_function(solver, problem, capfd):
    M, a, b = tensors(*problem)
    result = getattr(tensor_front_end, solver)(M, a, b, 0.5, 1e-6, 2, 1)
    lines = capfd.readouterr().out.splitlines()
    report = lines[lines.index(f"torch_{solver} (CUDA implementation) completed"):]
    assert report == [
        f"torch_{solver} (CUDA implementation) completed",
        "Input shape: [9 x 6]",
        "Regularization parameter: 0.5",
        "Tolerance: 1e-06",
        "Max iterations: 2",
        f"Actual iterations: {result['niter']}",
    ] + (["Warning: Maximum iterations reached without convergence"] if result["niter"] == 2 else [])


def test_float64_outputs_are_new_tensors_each_call(problem):
    M, a, b = tensors(*problem)
    first = tensor_front_end.sinkhorn_bcd(M, a, b, 0.5)
    kept = first["plan"].clone()
    second = tensor_front_end.sinkhorn_bcd(M * 2, a, b, 0.5)
    assert first["plan"].data_ptr() != second["plan"].data_ptr()
    assert first["plan"].data_ptr() != M.data_ptr()
    assert torch.equal(first["plan"], kept)
