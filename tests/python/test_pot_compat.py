"""A POT user's calls, unchanged: each call form of POT's ot.sinkhorn and
ot.sinkhorn2 (its method names, positional order, keywords, several target
histograms, column and empty weights, dtypes), on NumPy arrays and torch
tensors, run through POT and through nimbrel_cuda, must come back as the same
kind of thing (type, shape, dtype, device), with POT's log keys, and the same
numbers."""
import warnings

import numpy as np
import ot
import pytest
import torch

import nimbrel_cuda
from conftest import make_problem

REG = 0.1
# POT's log keys of its Sinkhorn family that ours carries too.
POT_LOG_KEYS = {"u", "v", "log_u", "log_v", "err", "niter"}


def problem(variant):
    """(a, b, M) as NumPy arrays for a variant of the inputs."""
    M, a, b = make_problem(8, 6, seed=31)
    if variant == "targets":
        rng = np.random.default_rng(5)
        others = rng.uniform(0.5, 1.5, size=(6, 2))
        b = np.column_stack([b, others / others.sum(0)])
    elif variant == "one target column":
        b = b[:, None]
    elif variant == "a column":
        a = a[:, None]
    elif variant == "empty weights":
        a, b = [], []
    elif variant == "float32":
        a, b, M = (x.astype(np.float32) for x in (a, b, M))
    elif variant == "integer costs":
        M = np.rint(10 * M).astype(np.int64)
    return a, b, M


# (id, function, variant, positional arguments after reg, keywords)
CALLS = [
    ("plan", "sinkhorn", "plain", (), {}),
    ("cost", "sinkhorn2", "plain", (), {}),
    ("plan, log", "sinkhorn", "plain", (), {"log": True}),
    ("cost, log", "sinkhorn2", "plain", (), {"log": True}),
    ("sinkhorn_log", "sinkhorn", "plain", ("sinkhorn_log",), {"log": True}),
    ("Sinkhorn_Log in capitals", "sinkhorn2", "plain", ("Sinkhorn_Log",), {}),
    ("sinkhorn_stabilized with tau", "sinkhorn", "plain", ("sinkhorn_stabilized",), {"tau": 1e3}),
    ("greenkhorn", "sinkhorn", "plain", ("greenkhorn",), {"log": True}),
    ("epsilon scaling", "sinkhorn", "plain", ("sinkhorn_epsilon_scaling",), {"print_period": 5}),
    ("POT's positional order", "sinkhorn", "plain", ("sinkhorn", 2000, 1e-11, False, True, False), {}),
    ("POT's keywords", "sinkhorn2", "plain", (), {"method": "sinkhorn", "numItermax": 2000, "stopThr": 1e-11,
                                                  "warn": False}),
    ("targets", "sinkhorn2", "targets", (), {}),
    ("targets, sinkhorn_log, log", "sinkhorn2", "targets", ("sinkhorn_log",), {"log": True}),
    ("targets from sinkhorn", "sinkhorn", "targets", (), {"log": True}),
    ("one target column", "sinkhorn2", "one target column", (), {}),
    ("a column", "sinkhorn", "a column", (), {}),
    ("empty weights", "sinkhorn", "empty weights", ("sinkhorn_log",), {}),
    ("float32 plan", "sinkhorn", "float32", (), {"log": True}),
    ("float32 cost", "sinkhorn2", "float32", (), {}),
    ("integer costs", "sinkhorn2", "integer costs", (), {"log": True}),
]
# POT itself fails on integer cost tensors (its einsum mixes dtypes): ours is
# compared with the float64 solve in test_public_api.py.
POT_FAILS = {("integer costs", "torch")}
# POT's keywords of its own algorithms: ours warns that it ignores them.
IGNORED = {"sinkhorn_stabilized with tau": "'tau'", "epsilon scaling": "'print_period'"}


def as_kind(x, kind):
    if kind == "torch" and not isinstance(x, list):
        return torch.from_numpy(np.ascontiguousarray(x))
    return x


def numpy_of(x):
    return x.detach().cpu().double().numpy() if isinstance(x, torch.Tensor) else np.asarray(x, dtype=np.float64)


def tolerance(result):
    """float32 results carry float32 rounding (POT computes in float32, we in
    float64 and round); float64 ones differ by the two solves' marginal
    errors (below 1e-9) times the plan's sensitivity at reg 0.1 (about 10)."""
    return 1e-5 if result.dtype in (np.float32, torch.float32) else 1e-7


def assert_same_kind(ours, pots):
    assert type(ours) is type(pots)
    assert ours.dtype == pots.dtype
    assert tuple(ours.shape) == tuple(pots.shape)
    if isinstance(pots, torch.Tensor):
        assert ours.device == pots.device
        assert not ours.requires_grad


def assert_same_logs(ours, pots, targets):
    common = POT_LOG_KEYS & set(pots)
    assert common <= set(ours), common - set(ours)
    # POT's potentials and ours differ by a constant shift (log u + c, log v - c):
    # compare the sums log u_i + log v_j, from which the plan is made.
    for log_u, log_v in (("log_u", "log_v"), ("u", "v")):
        if log_u not in common:
            continue
        for key in (log_u, log_v):
            assert_same_kind(ours[key], pots[key])
        take = np.log if log_u == "u" else (lambda x: x)
        ours_sum, pots_sum = ([take(numpy_of(log[log_u]))[:, None] + take(numpy_of(log[log_v]))[None, :]
                               for log in (ours, pots)])
        # log-domain differences of solutions whose marginals agree to 1e-9
        np.testing.assert_allclose(ours_sum, pots_sum, rtol=0, atol=1e-5 if ours[log_u].dtype in (
            np.float32, torch.float32) else 1e-6)
    if not targets:
        if "niter" in common:
            assert type(ours["niter"]) is type(pots["niter"]) is int
        if "err" in common:
            assert type(ours["err"]) is list and len(ours["err"]) == ours["niter"]


@pytest.mark.parametrize("kind", ["numpy", "torch"])
@pytest.mark.parametrize("name, function, variant, positional, keywords", CALLS, ids=[c[0] for c in CALLS])
def test_pot_call_forms_return_what_pot_returns(name, function, variant, positional, keywords, kind):
    if (name, kind) in POT_FAILS:
        pytest.skip("POT fails on this call")
    a, b, M = (as_kind(x, kind) for x in problem(variant))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pots = getattr(ot, function)(a, b, M, REG, *positional, **keywords)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ours = getattr(nimbrel_cuda, function)(a, b, M, REG, *positional, **keywords)
    messages = [str(w.message) for w in caught]
    if variant == "float32":
        # float32 weights have totals equal only to float32 rounding, so tol
        # 1e-9 cannot be met: POT warns too.
        messages = [m for m in messages if not m.startswith("Sinkhorn did not converge")]
    if name in IGNORED:
        assert len(messages) == 1 and IGNORED[name] in messages[0] and caught[0].filename == __file__
    else:
        assert messages == []
    with_log = keywords.get("log") or (len(positional) > 4 and positional[4])
    if with_log:
        (ours, our_log), (pots, pot_log) = ours, pots
    assert_same_kind(ours, pots)
    np.testing.assert_allclose(numpy_of(ours), numpy_of(pots), rtol=0, atol=tolerance(pots))
    if with_log:
        assert_same_logs(our_log, pot_log, targets=variant == "targets")
