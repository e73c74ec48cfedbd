"""What a solve shows while it runs, fed by the raw solvers' per-iteration
callback: `verbose` lines at a readable rate, with a header for each
regularization of an epsilon-scaling ladder, and a tqdm bar of iterations
and error (``progress=True``; ``tqdm.auto`` picks the terminal's bar or
Jupyter's widget)."""
from __future__ import annotations

import math
import sys
import time
from typing import Any, Callable

__all__ = ["Progress", "bar_factory"]

# Every iteration of a rung is printed up to this one: a short solve is shown
# whole.
EVERY_ITERATION_UP_TO = 20
# After that, at most one line per this many seconds (and the rung's last
# iteration): a long solve stays readable, however fast it iterates.
LINE_INTERVAL = 0.5


def bar_factory() -> Callable[..., Any]:
    """tqdm.auto's bar: Jupyter's widget in a notebook, text on the standard
    error elsewhere."""
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return tqdm


class Progress:
    """The callback of one public call's raw solves, and what it shows.

    `verbose` prints to sys.stdout as it is when a line is printed (so that
    contextlib.redirect_stdout and Jupyter see it); `bar` is a factory of
    tqdm-like bars (one per rung), or None. `clock` gives seconds."""

    def __init__(self, verbose: bool, bar: Callable[..., Any] | None, title: str, max_iter: int, rungs: list[float],
                 tol: float, clock: Callable[[], float] = time.monotonic):
        self.verbose = verbose
        self.bar_factory = bar
        self.max_iter = max_iter
        self.rungs = rungs
        self.tol = tol
        self.clock = clock
        self.bar: Any = None
        self.start = clock()
        self.last_line = -math.inf
        self.pending: tuple | None = None  # the latest iteration not printed
        self.rung_index = -1
        if verbose:
            scaling = f", epsilon scaling over {len(rungs)} regularizations" if len(rungs) > 1 else ""
            self._print(f"{title}, tol {tol:g}, max_iter {max_iter}{scaling}")

    def _print(self, line: str) -> None:
        print(line, file=sys.stdout, flush=True)

    def rung(self, reg: float, tol: float) -> None:
        """A new regularization starts (every solve has one)."""
        self.rung_index += 1
        label = f"reg {reg:g}"
        if len(self.rungs) > 1:
            label = f"rung {self.rung_index + 1} of {len(self.rungs)}: {label}, tol {tol:g}"
        if self.verbose:
            if len(self.rungs) > 1:
                self._print(label)
            self._print(f"{'iteration':>10} {'error':>12} {'time [s]':>10}")
            self.pending = None
        if self.bar_factory is not None:
            self.bar = self.bar_factory(total=self.max_iter, desc=label, unit="it", leave=True)

    def __call__(self, iteration: int, error: float, objective: float) -> bool:
        now = self.clock()
        if self.verbose:
            if iteration <= EVERY_ITERATION_UP_TO or now - self.last_line >= LINE_INTERVAL:
                self._line(iteration, error, now)
            else:
                self.pending = (iteration, error, now)
        if self.bar is not None:
            self.bar.update(1)
            self.bar.set_postfix_str(f"error {error:.3e}", refresh=False)
        return False

    def _line(self, iteration: int, error: float, now: float) -> None:
        self._print(f"{iteration:>10d} {error:>12.4e} {now - self.start:>10.3f}")
        self.last_line = now
        self.pending = None

    def end_rung(self, converged: bool) -> None:
        """The rung's solve ended (returned, or raised)."""
        if self.verbose and self.pending is not None:
            self._line(*self.pending)
        if self.bar is not None:
            if converged:
                # A converged solve fills its bar: the iteration budget is not the goal.
                self.bar.total = self.bar.n
            self.bar.refresh()
            self.bar.close()
            self.bar = None

    def close(self, niter: int, converged: bool, row_error: float, col_error: float) -> None:
        if self.verbose:
            state = "converged" if converged else "did not converge"
            self._print(f"{state} after {niter} iterations: |P 1 - a| = {row_error:.3e}, "
                        f"|P^T 1 - b| = {col_error:.3e}, {self.clock() - self.start:.3f} s")
