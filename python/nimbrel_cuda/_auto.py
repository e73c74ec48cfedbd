"""method="auto": the solver, and whether to scale epsilon, from reg against
the range of the costs and the size of the problem. The thresholds are read
from the table bench/bench_auto.py prints (the fastest way to the default
tolerance of every size and reg/range measured)."""
from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Choice", "choose_method", "scaling_helps"]

# At reg above this fraction of the cost range Sinkhorn (BCD) converges in a
# few dozen sweeps, cheaper than SPLR's per-solve setup (sparsifying the
# Hessian, analysing its pattern).
BCD_ABOVE = 1e-2
# Below this fraction the plan's entries span more than e^(1 / SCALING_BELOW):
# SPLR started from zero spends most of its iterations in Sinkhorn sweeps
# before its Newton steps take hold, and a ladder of larger regularizations
# reaches reg sooner.
SCALING_BELOW = 1e-4


@dataclass(frozen=True)
class Choice:
    method: str  # "splr" or "bcd"
    epsilon_scaling: bool


def scaling_helps(reg: float, cost_range: float) -> bool:
    """Whether reg is small enough against the cost range for epsilon
    scaling to pay (and to be the remedy of a solve that stalls)."""
    return reg < SCALING_BELOW * cost_range


def choose_method(n: int, m: int, reg: float, cost_range: float) -> Choice:
    """The fastest solver for an n x m problem at reg whose finite costs
    span cost_range (0: all costs equal, any reg is large)."""
    if reg >= BCD_ABOVE * cost_range:
        return Choice("bcd", False)
    return Choice("splr", scaling_helps(reg, cost_range))
