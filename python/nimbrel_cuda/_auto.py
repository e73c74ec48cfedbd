"""method="auto": the solver, and whether to scale epsilon, from reg against
the range of the finite costs and the size of the problem. The thresholds
are read from the table bench/bench_auto.py prints (the time to the default
tolerance of BCD and SPLR, with and without epsilon scaling, on point clouds
and 1-D histograms of 64 to 1024 points, reg from 1e-1 to 1e-5 of the cost
range, on the cpu flavor). Between 64 and 1024 points the size did not move
the boundaries; it decides only where SPLR cannot run."""
from __future__ import annotations

from dataclasses import dataclass

from ._solve import SCALING_FACTOR, SCALING_START

__all__ = ["Choice", "choose_method", "scaling_helps"]

# From this fraction of the cost range up, Sinkhorn (BCD) converges in a few
# dozen to a few hundred sweeps, cheaper than SPLR's per-solve setup
# (sparsifying the Hessian, analysing its pattern): at 1e-1 and 1e-2 BCD was
# the fastest on every problem measured (by 1.2 to 4 times), at 5e-3 on five
# of six (SPLR by 1.5 times on the sixth). Below it BCD's rate collapses on
# some problems (point clouds: 3 s at 2e-3 for 64 points, no convergence in
# 100000 sweeps at 1e-3, where SPLR takes 0.03 to 1.3 s), while where BCD
# stays the fastest SPLR is at most 3 times slower.
BCD_ABOVE = 5e-3
# SPLR's sparse Cholesky factor is limited to n + m - 1 <= 46340 unknowns.
SPLR_MAX_UNKNOWNS = 46340
# Epsilon scaling pays wherever its ladder has a rung above reg (reg at most
# SCALING_START / SCALING_FACTOR = 1e-4 of the range): SPLR was 3 to 7 times
# faster with it at 1e-4 and 4 to 26 times at 1e-5, converged within the cap
# at 1024 points only with it, and BCD gained 1.3 to 3 times. Above, the
# ladder is reg alone and the option changes nothing.
SCALING_BELOW = SCALING_START / SCALING_FACTOR


@dataclass(frozen=True)
class Choice:
    method: str  # "splr" or "bcd"
    epsilon_scaling: bool


def scaling_helps(reg: float, cost_range: float) -> bool:
    """Whether reg is small enough against the cost range for epsilon
    scaling to pay (and to be the remedy of a solve that stalls)."""
    return reg <= SCALING_BELOW * cost_range


def choose_method(n: int, m: int, reg: float, cost_range: float) -> Choice:
    """The fastest way to solve an n x m problem at reg whose finite costs
    span cost_range (0 when they are all equal: any reg is then large)."""
    splr_fits = n + m - 1 <= SPLR_MAX_UNKNOWNS
    method = "splr" if splr_fits and reg < BCD_ABOVE * cost_range else "bcd"
    return Choice(method, scaling_helps(reg, cost_range))
