"""What a POT user's call means here: POT's Sinkhorn method names, its names
for our options, its keywords that have no meaning for our solvers, and its
log keys."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ._warnings import warn_user

__all__ = ["METHODS", "POT_METHODS", "IGNORED_KEYWORDS", "Method", "method_of", "take_keywords", "add_pot_keys"]

# Our solvers, and "auto" (the rule of _auto.choose_method).
METHODS = ("auto", "splr", "bcd")

# POT's Sinkhorn family, by the method name ot.sinkhorn takes (compared in
# lower case, as POT does). Each is an algorithm whose iterates are Sinkhorn's
# (alternate exact updates of the two scalings), so it maps to BCD, which makes
# the same updates in the log domain: numItermax and stopThr keep their
# meaning, and the log-domain form is stable where POT's "sinkhorn" and
# "greenkhorn" overflow ("sinkhorn_stabilized" absorbs the scalings into the
# potentials to the same end, "sinkhorn_log" is the same algorithm).
# Greenkhorn's greedy one-row-at-a-time updates would leave a GPU idle; the
# full sweep reaches the same solution. "sinkhorn_epsilon_scaling" asks for
# the ladder of regularizations, which we run with the solver "auto" picks
# (SPLR at the small reg where a ladder is needed).
POT_METHODS: dict[str, tuple[str, bool | None]] = {
    "sinkhorn": ("bcd", None),
    "sinkhorn_log": ("bcd", None),
    "sinkhorn_stabilized": ("bcd", None),
    "greenkhorn": ("bcd", None),
    "sinkhorn_epsilon_scaling": ("auto", True),
}

# Keywords of POT's Sinkhorn family that tune what its algorithms do and have
# no meaning for ours: accepted, and named in one warning.
IGNORED_KEYWORDS = (
    "tau",  # sinkhorn_stabilized: the threshold of absorbing the scalings
    "print_period",  # verbose: a line per period (our verbose output throttles itself)
    "epsilon0",  # sinkhorn_epsilon_scaling: the first reg of its ladder
    "numInnerItermax",  # sinkhorn_epsilon_scaling: the iterations of each rung (ours: max_iter)
    "stopInnerThr",  # inner tolerance of POT's nested solvers (ours: tol)
)


@dataclass(frozen=True)
class Method:
    """The solver asked for ("auto", "splr" or "bcd") and the epsilon
    scaling it implies (None: not implied)."""

    solver: str
    epsilon_scaling: bool | None = None


def method_of(method: Any) -> Method:
    if isinstance(method, str):
        if method in METHODS:
            return Method(method)
        if method.lower() in POT_METHODS:
            return Method(*POT_METHODS[method.lower()])
    raise ValueError(f"method must be one of {METHODS} or POT's {tuple(POT_METHODS)}, got {method!r}")


def _refuse_both(name: str, pot_name: str, ours: Any, pots: Any) -> None:
    if ours is not None and pots is not None:
        raise TypeError(f"got both {name!r} and its POT name {pot_name!r}")


def take_keywords(function: str, kwargs: dict, tol: Any, max_iter: Any, x0: Any, stopThr: Any, numItermax: Any,
                  warmstart: Any) -> tuple:
    """Our options from ours and POT's names (tol/stopThr, max_iter/
    numItermax, x0/warmstart): tol, max_iter (None where neither was
    given), x0 and POT's warm start (log u, log v) or None. Warns once about
    POT's keywords that mean nothing here; any other keyword in kwargs is a
    TypeError naming `function`."""
    _refuse_both("tol", "stopThr", tol, stopThr)
    _refuse_both("max_iter", "numItermax", max_iter, numItermax)
    _refuse_both("x0", "warmstart", x0, warmstart)
    unknown = sorted(key for key in kwargs if key not in IGNORED_KEYWORDS)
    if unknown:
        raise TypeError(f"{function}() got unexpected keyword arguments: {', '.join(map(repr, unknown))}")
    ignored = [key for key in IGNORED_KEYWORDS if key in kwargs]
    if ignored:
        warn_user(f"{function}() ignores POT's {', '.join(map(repr, ignored))}: "
                  f"{'it tunes' if len(ignored) == 1 else 'they tune'} POT's algorithms and "
                  f"{'has' if len(ignored) == 1 else 'have'} no meaning for ours")
    return (stopThr if tol is None else tol), (numItermax if max_iter is None else max_iter), x0, warmstart


def add_pot_keys(log: dict, backend: Any) -> dict:
    """POT's scalings u = exp(log_u), v = exp(log_v) beside our potentials
    (inf where they overflow, as in POT; 0 at zero weights)."""
    log["u"] = backend.exp(log["log_u"])
    log["v"] = backend.exp(log["log_v"])
    return log
