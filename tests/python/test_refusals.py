"""Arguments that can only give nonsense are refused by both front ends and
both solvers, with a message that names the argument, before anything of the
problem's size is made or solved."""
import re
import tracemalloc

import numpy as np
import pytest
import torch

from conftest import make_problem
from nimbrel_cuda._accel_array import numpy as array_front_end
from nimbrel_cuda._accel_tensor import torch as tensor_front_end

FRONT_ENDS = ["numpy", "torch"]
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]

M, A, B = make_problem(5, 4, seed=3)


def call(front_end, solver, M, a, b, reg, *args, **kwargs):
    """The solver of one front end, arrays turned into tensors for PyTorch's."""
    if front_end == "torch":
        as_tensor = lambda x: torch.from_numpy(np.asarray(x)) if isinstance(x, (np.ndarray, list)) else x
        M, a, b = (as_tensor(x) for x in (M, a, b))
        kwargs = {k: as_tensor(v) for k, v in kwargs.items()}
        return getattr(tensor_front_end, solver)(M, a, b, reg, *args, **kwargs)
    return getattr(array_front_end, solver)(M, a, b, reg, *args, **kwargs)


def with_entry(x, index, value):
    x = np.array(x, dtype=np.float64)
    x[index] = value
    return x


def reg_message(text):
    return f"reg must be positive and finite, got {text}"


def entry_message(name, index, text):
    return f"{name} must have finite, non-negative entries, got {name}[{index}] = {text}"


X0_MESSAGE = "x0 must be finite for the rows of positive a and the columns of positive b, got x0[{}] = {}"


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "changes, message",
    [
        ({"reg": 0.0}, reg_message("0")),
        ({"reg": -0.5}, reg_message("-0.5")),  # would maximize the cost
        ({"reg": np.nan}, reg_message("nan")),
        ({"reg": np.inf}, reg_message("inf")),
        ({"reg": -np.inf}, reg_message("-inf")),
        ({"tol": -1e-6}, "tol must not be negative or NaN, got -9.9999999999999995e-07"),
        ({"tol": np.nan}, "tol must not be negative or NaN, got nan"),
        ({"a": with_entry(A, 2, -0.25)}, entry_message("a", 2, "-0.25")),
        ({"a": with_entry(A, 0, np.nan)}, entry_message("a", 0, "nan")),
        ({"a": with_entry(A, 4, np.inf)}, entry_message("a", 4, "inf")),
        ({"b": with_entry(B, 3, -np.inf)}, entry_message("b", 3, "-inf")),
        ({"b": with_entry(with_entry(B, 1, np.nan), 2, -1.0)}, entry_message("b", 1, "nan")),
        ({"a": np.zeros(5)}, "a must have at least one positive entry"),
        ({"b": np.zeros(4)}, "b must have at least one positive entry"),
        # -0.0 is no positive entry, but no negative one either
        ({"b": np.array([-0.0, 0.0, -0.0, 0.0])}, "b must have at least one positive entry"),
        ({"a": [0.5, 0.5, 0.0, 0.0, 0.0], "b": [0.6, 0.6, 0.0, 0.0]},
         "a and b must have the same total mass: sum(a) = 1 and sum(b) = 1.2 differ by more than 1e-06 relative"),
        # the sums overflow: no total can be compared
        ({"a": [1e308, 1e308, 0, 0, 0], "b": [1e308, 1e308, 0, 0]},
         "a and b must have the same total mass: sum(a) = inf and sum(b) = inf differ by more than 1e-06 relative"),
        # checks run in order: reg, tol, a, b, totals
        ({"reg": -1.0, "tol": np.nan, "a": np.zeros(5)}, reg_message("-1")),
        ({"tol": -1.0, "a": np.zeros(5)}, "tol must not be negative or NaN, got -1"),
        ({"a": np.zeros(5), "b": with_entry(B, 0, -1.0)}, "a must have at least one positive entry"),
        ({"b": with_entry(B * 3, 0, np.nan)}, entry_message("b", 0, "nan")),
    ],
    ids=[
        "reg-zero", "reg-negative", "reg-nan", "reg-inf", "reg-minus-inf", "tol-negative", "tol-nan",
        "a-negative", "a-nan", "a-inf", "b-minus-inf", "b-first-bad-entry-named", "a-all-zero", "b-all-zero",
        "b-negative-zeros", "totals-differ", "totals-overflow", "reg-first", "tol-before-a", "a-before-b",
        "entries-before-totals",
    ],
)
def test_nonsense_values_are_refused(front_end, solver, changes, message):
    args = {"M": M, "a": A, "b": B, "reg": 0.1, "tol": 1e-6, **changes}
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, args["M"], args["a"], args["b"], args["reg"], args["tol"], 50)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "changes, message",
    [
        ({"M": np.ones(3), "reg": -1.0}, "M must be a 2D"),
        ({"a": np.ones(4), "b": np.zeros(4)}, "Shape mismatch: M is [n x m], a should be length n, b should be length m"),
        ({"M": np.ones((0, 4)), "a": np.ones(0), "reg": np.nan}, "M must not be empty"),
    ],
    ids=["bad-M-before-reg", "shape-before-weights", "empty-before-reg"],
)
def test_shape_checks_come_first(front_end, solver, changes, message):
    args = {"M": M, "a": A, "b": B, "reg": 0.1, **changes}
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, args["M"], args["a"], args["b"], args["reg"])
    assert str(excinfo.value).startswith(message)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_totals_message_shows_every_digit(front_end, solver):
    """Totals that every summation order gets exactly: the printed ones must
    read back as the doubles that were compared."""
    a = np.array([0.75, 0.75, 0.75, 0.75, 0.0])
    b = np.array([0.75, 0.75, 0.75, 0.75 + 2.0**-17])
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, M, a, b, 0.1)
    totals = re.fullmatch(
        r"a and b must have the same total mass: sum\(a\) = (\S+) and sum\(b\) = (\S+) differ by more than 1e-06 "
        r"relative",
        str(excinfo.value),
    )
    assert totals, str(excinfo.value)
    assert float(totals.group(1)) == 3.0
    assert float(totals.group(2)) == 3.0 + 2.0**-17


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("relative_gap, refused", [(5e-7, False), (-5e-7, False), (2e-6, True), (-2e-6, True)])
def test_totals_may_differ_by_rounding_only(front_end, solver, relative_gap, refused):
    b = B * (1 + relative_gap)
    if refused:
        with pytest.raises(RuntimeError, match="^a and b must have the same total mass"):
            call(front_end, solver, M, A, b, 0.1)
    else:
        assert call(front_end, solver, M, A, b, 0.1, 1e-6, 5)["niter"] >= 1


@pytest.mark.parametrize("solver", SOLVERS)
def test_weights_normalized_in_float32_are_accepted(solver):
    """PyTorch users normalize in float32: the totals then differ in about the
    seventh digit, which is rounding, not a mismatch."""
    n, m = 20000, 3
    generator = torch.Generator().manual_seed(0)
    a = torch.rand(n, generator=generator, dtype=torch.float32) + 0.5
    a = a / a.sum()
    b = torch.tensor([0.2, 0.3, 0.5], dtype=torch.float32)
    assert a.double().sum().item() != b.double().sum().item()
    M = torch.rand(n, m, generator=generator, dtype=torch.float32)
    result = getattr(tensor_front_end, solver)(M, a, b, 0.5, 1e-6, 3)
    assert result["niter"] >= 1 and torch.isfinite(result["plan"]).all()


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "index, value", [(0, np.nan), (4, np.inf), (5, -np.inf), (8, np.nan)], ids=["alpha-0", "alpha-4", "beta-0", "beta-3"]
)
def test_initial_point_must_be_finite_on_the_support(front_end, solver, index, value):
    x0 = with_entry(np.zeros(9), index, value)
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, M, A, B, 0.1, x0=x0)
    assert str(excinfo.value) == X0_MESSAGE.format(index, str(value))


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_initial_point_shape_error_comes_before_its_values(front_end, solver):
    message = "x0 must be a 1D tensor of length n + m" if front_end == "torch" else "x0 must be a 1D array of length n + m"
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, M, A, B, 0.1, x0=np.full(8, np.nan))
    assert str(excinfo.value) == message


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "cycle, message", [(0, "sparsity_pattern_cycle must not be 0"), (-4, None), (-1, None)], ids=["0", "-4", "-1"]
)
def test_only_a_zero_sparsity_pattern_cycle_is_refused(front_end, cycle, message):
    """The solver takes the iteration count modulo the cycle: 0 would divide by
    zero, a negative cycle works with the signed remainder."""
    if message is not None:
        with pytest.raises(RuntimeError) as excinfo:
            call(front_end, "sinkhorn_splr", M, A, B, 0.05, 1e-8, 300, sparsity_pattern_cycle=cycle)
        assert str(excinfo.value) == message
        return
    result = call(front_end, "sinkhorn_splr", M, A, B, 0.05, 1e-8, 300, sparsity_pattern_cycle=cycle)
    assert 0 < result["niter"] < 300
    plan = np.asarray(result["plan"])
    np.testing.assert_allclose(plan.sum(axis=1), A, atol=1e-7)
    np.testing.assert_allclose(plan.sum(axis=0), B, atol=1e-7)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "a_change, b_change, reg",
    [(None, None, -1.0), ((0, -1.0), None, 0.1), (None, (7, np.nan), 0.1), (None, (0, 1.0), 0.1)],
    ids=["reg", "a-negative", "b-nan", "totals"],
)
def test_refused_before_anything_of_the_problems_size_is_made(solver, a_change, b_change, reg):
    """A zero-stride M of 36 million entries: its contiguous copy or the plan
    would take hundreds of megabytes, which NumPy reports to tracemalloc."""
    n = m = 6000
    M = np.lib.stride_tricks.as_strided(np.ones(1), shape=(n, m), strides=(0, 0))
    a = np.full(n, 1.0 / n)
    b = np.full(m, 1.0 / m)
    if a_change:
        a[a_change[0]] = a_change[1]
    if b_change:
        b[b_change[0]] += b_change[1]
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError):
            getattr(array_front_end, solver)(M, a, b, reg)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


def nan_message(i, j, text):
    return f"M must not be NaN or -inf where a and b are positive, got M[{i}, {j}] = {text}"


ROW_MESSAGE = ("M must have a finite entry in every row where a is positive (on the columns where b is positive), "
               "row {} has none")
COLUMN_MESSAGE = ("M must have a finite entry in every column where b is positive (on the rows where a is "
                  "positive), column {} has none")


def with_costs(changes):
    M_changed = M.copy()
    for index, value in changes:
        M_changed[index] = value
    return M_changed


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "costs, a, b, message",
    [
        # a plan entry exp((alpha + beta - M) / reg) of NaN or +inf
        ([((1, 2), np.nan)], A, B, nan_message(1, 2, "nan")),
        ([((4, 0), -np.inf)], A, B, nan_message(4, 0, "-inf")),
        # the first in row-major order is named
        ([((3, 1), np.nan), ((1, 3), -np.inf)], A, B, nan_message(1, 3, "-inf")),
        # a row or column that can carry none of its mass
        ([((2, slice(None)), np.inf)], A, B, ROW_MESSAGE.format(2)),
        ([((slice(None), 3), np.inf)], A, B, COLUMN_MESSAGE.format(3)),
        # only the support counts: row 2's one finite cost is in a column of zero weight
        ([((2, slice(None)), np.inf), ((2, 1), 0.5)], A, with_entry(B * 4 / 3, 1, 0.0) / (1 + 1e-16),
         ROW_MESSAGE.format(2)),
        # checks run in order: NaN anywhere on the support before a row of +inf
        ([((0, slice(None)), np.inf), ((4, 3), np.nan)], A, B, nan_message(4, 3, "nan")),
        ([((1, slice(None)), np.inf), ((slice(None), 0), np.inf)], A, B, ROW_MESSAGE.format(1)),
    ],
    ids=["nan", "minus-inf", "first-named", "row-all-inf", "column-all-inf", "row-all-inf-on-support",
         "nan-before-rows", "rows-before-columns"],
)
def test_costs_without_a_plan_are_refused(front_end, solver, costs, a, b, message):
    if isinstance(b, np.ndarray) and b[1] == 0.0:
        b = b * (A.sum() / b.sum())  # the same total as a
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, with_costs(costs), a, b, 0.1)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("zero_row", [1, None], ids=["nan-off-the-support", "all-weights-positive"])
def test_bad_costs_off_the_support_and_some_inf_are_accepted(front_end, solver, zero_row):
    """NaN where a row or column has no weight is never read; +inf forbids a
    pair and gives a zero plan entry, also where every weight is positive
    (the costs are then first checked as a whole)."""
    changes = [((0, 2), np.inf), ((3, 0), np.inf)]
    a = A
    if zero_row is not None:
        a = with_entry(A, zero_row, 0.0)
        a = a / a.sum()
        changes.append(((zero_row, slice(None)), np.nan))
    result = call(front_end, solver, with_costs(changes), a, B, 0.1, 1e-9, 500)
    plan = np.asarray(result["plan"])
    assert 0 < result["niter"] < 500
    assert plan[0, 2] == 0.0 and plan[3, 0] == 0.0
    if zero_row is not None:
        assert (plan[zero_row] == 0.0).all()
    np.testing.assert_allclose(plan.sum(axis=1), a, atol=1e-8)


NUMPY_DTYPES = ["datetime64[ns]", "timedelta64[s]", "complex128", "object", "<U32", "|S32"]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("dtype", NUMPY_DTYPES)
def test_costs_of_no_real_dtype_are_refused_by_the_numpy_front_end(solver, dtype):
    """A cast to float64 would read dates as counts and drop imaginary parts."""
    costs = (M * 100).astype(np.int64).astype(dtype)
    with pytest.raises(RuntimeError) as excinfo:
        call("numpy", solver, costs, A, B, 0.1)
    assert str(excinfo.value) == f"M must hold real numbers (bool, integer or floating point), got dtype {dtype}"


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128])
def test_complex_costs_are_refused_by_the_torch_front_end(solver, dtype):
    with pytest.raises(RuntimeError) as excinfo:
        call("torch", solver, torch.from_numpy(M).to(dtype), A, B, 0.1)
    assert str(excinfo.value) == f"M must hold real numbers (bool, integer or floating point), got dtype {dtype}"


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("solver", SOLVERS)
def test_boolean_and_integer_costs_are_real(front_end, solver):
    assert call(front_end, solver, (M > 0.5), A, B, 1.0, 1e-9, 200)["niter"] < 200
    assert call(front_end, solver, (M * 4).astype(np.int32), A, B, 1.0, 1e-9, 200)["niter"] < 200


LARGEST = np.finfo(np.float64).max


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    "costs, reg, a, b, message",
    [
        # the exponents' rounding, 2^-52 times the costs, is far above reg
        (M, 1e-300, A, B, f"reg = 1e-300 leaves no representable plan for costs up to {M.max():.17g} in magnitude"),
        (M + 1e6, 1e-12, A, B, "reg = 9.9999999999999998e-13 leaves no representable plan for costs up to"),
        # alpha + beta - M overflows
        (M * LARGEST, 0.1, A, B, f"M leaves no representable plan: its finite entries where a and b are positive "
                                 f"reach {M.max() * LARGEST:.17g} in magnitude"),
        (-M * 1e306, 1.0, A, B, "M leaves no representable plan"),
        # reg times a logarithm overflows
        (M, 1e306, A, B, "reg = 1e+306 leaves no representable plan"),
        # 1e-30 next to 1e300 is below the smallest double once the total is 1
        (M, 0.1, np.array([1e300, 1e-30, 0, 0, 0]), np.array([1e300, 0, 0, 1e-30]),
         "the weights span more than double precision holds: the smallest positive entry of a, 1.0000000000000001e-30, "
         "vanishes next to the total mass 1.0000000000000001e+300"),
    ],
    ids=["reg-1e-300", "costs-far-from-0", "costs-near-largest-double", "negative-costs-1e306", "reg-1e306",
         "weights-span"],
)
def test_no_representable_plan_is_refused(front_end, solver, costs, reg, a, b, message):
    with pytest.raises(RuntimeError) as excinfo:
        call(front_end, solver, costs, a, b, reg)
    assert str(excinfo.value).startswith(message), str(excinfo.value)
