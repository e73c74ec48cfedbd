"""What a public solve shows while it runs: verbose lines (every iteration of
a short solve, throttled in a long one, a header for every rung of epsilon
scaling, a closing line) on sys.stdout, and tqdm bars with progress=True."""
import contextlib
import io
import re
import sys

import pytest

import nimbrel_cuda
from conftest import make_problem
from nimbrel_cuda import _progress
from nimbrel_cuda._progress import EVERY_ITERATION_UP_TO, LINE_INTERVAL, Progress

LINE = re.compile(r" +(\d+) +(\S+) +(\S+)")


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def iteration_lines(text):
    return [int(match.group(1)) for match in map(LINE.fullmatch, text.splitlines()) if match]


def printed(iterations, seconds):
    """The iterations a verbose Progress prints for a rung of `iterations`,
    iteration i taking seconds(i) on a fake clock."""
    clock = Clock()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        progress = Progress(True, None, "title", 100000, [0.1], 1e-9, clock=clock)
        progress.rung(0.1, 1e-9)
        for iteration in range(1, iterations + 1):
            clock.now += seconds(iteration)
            progress(iteration, 1.0 / iteration, float("nan"))
        progress.end_rung(True)
    return iteration_lines(out.getvalue())


def test_lines_every_iteration_then_at_most_one_per_interval():
    """200 iterations, 0.125 s each after the 50th (a binary fraction: no
    rounding in the clock): every one of the first EVERY_ITERATION_UP_TO,
    then one per LINE_INTERVAL, and the last."""
    steps = int(LINE_INTERVAL / 0.125 + 0.5)
    expected = list(range(1, EVERY_ITERATION_UP_TO + 1)) + list(range(50 + steps, 201, steps))
    if expected[-1] != 200:
        expected.append(200)
    assert printed(200, lambda i: 0.125 if i > 50 else 0.0) == expected


def test_a_fast_long_solve_is_not_printed_whole():
    lines = printed(10000, lambda i: 1e-4)  # one second in all
    assert lines[:EVERY_ITERATION_UP_TO] == list(range(1, EVERY_ITERATION_UP_TO + 1))
    assert len(lines) <= EVERY_ITERATION_UP_TO + 1 / LINE_INTERVAL + 1 and lines[-1] == 10000


@pytest.mark.parametrize("kind", ["numpy", "torch"])
def test_verbose_solve_with_epsilon_scaling(kind):
    """A cost range of about 20: reg 1e-4 is solved on three rungs (1e-2,
    1e-3, 1e-4), each with its header and its own iteration count."""
    M, a, b = make_problem(12, 9, seed=60)
    M = 20 * M
    if kind == "torch":
        import torch

        M, a, b = (torch.from_numpy(x) for x in (M, a, b))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        _, log = nimbrel_cuda.sinkhorn(a, b, M, 1e-4, verbose=True, log=True)
    text = out.getvalue()
    lines = text.splitlines()
    assert lines[0].startswith("sinkhorn: SPLR (method='auto'), 12 x 9, reg 0.0001, tol 1e-09, max_iter 1000, "
                               "epsilon scaling over 3 regularizations")
    headers = [line for line in lines if line.startswith("rung ")]
    assert [h.split(":")[0] for h in headers] == ["rung 1 of 3", "rung 2 of 3", "rung 3 of 3"]
    assert headers[-1] == "rung 3 of 3: reg 0.0001, tol 1e-09"
    # each rung counts from 1 again; a short rung is printed whole
    counts = iteration_lines(text)
    starts = [i for i, n in enumerate(counts) if n == 1]
    assert len(starts) == 3
    assert re.fullmatch(rf"converged after {log['niter']} iterations: \|P 1 - a\| = \S+, \|P\^T 1 - b\| = \S+, "
                        r"\S+ s", lines[-1])


def test_verbose_2_adds_the_solvers_own_report():
    M, a, b = make_problem(12, 9, seed=61)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        nimbrel_cuda.sinkhorn(a, b, M, 0.1, "bcd", verbose=2)
    assert "sinkhorn_bcd (CUDA implementation) completed" in out.getvalue()
    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        nimbrel_cuda.sinkhorn(a, b, M, 0.1, "bcd", verbose=1)
    assert "completed" not in quiet.getvalue() and "converged after" in quiet.getvalue()


def test_progress_bars_count_iterations_and_show_the_error(capsys):
    """One bar per rung on the standard error (tqdm's terminal bar), filled
    when the rung converged."""
    pytest.importorskip("tqdm")
    M, a, b = make_problem(12, 9, seed=62)
    _, log = nimbrel_cuda.sinkhorn(a, b, 20 * M, 1e-4, progress=True, log=True)
    err = capsys.readouterr().err
    finals = [line.strip() for line in re.split(r"[\r\n]", err) if line.strip()]
    # the last drawing of each bar
    bars = {}
    for line in finals:
        bars[line.split(":")[0]] = line
    assert list(bars) == ["rung 1 of 3", "rung 2 of 3", "rung 3 of 3"]
    total = 0
    for text in bars.values():
        done, of = map(int, re.search(r"\| *(\d+)/(\d+) ", text).groups())
        assert done == of  # converged: the bar is full
        assert re.search(r"error \d\.\d{3}e[-+]\d\d", text)
        total += done
    assert total == log["niter"]


def test_progress_uses_tqdm_auto():
    """tqdm.auto: the widget in Jupyter, the text bar elsewhere."""
    tqdm_auto = pytest.importorskip("tqdm.auto")
    assert _progress.bar_factory() is tqdm_auto.tqdm


def test_progress_without_tqdm_is_refused_before_solving(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # import tqdm.auto raises ImportError
    M, a, b = make_problem(6, 5, seed=63)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ImportError, match="progress=True needs tqdm"):
        nimbrel_cuda.sinkhorn(a, b, M, 0.1, progress=True, verbose=True)
    assert out.getvalue() == ""


def test_an_interrupted_solve_closes_its_bar(monkeypatch):
    """Ctrl-C during a solve (here from the bar's own update) leaves no bar
    open."""
    bars = []

    class Bar:
        def __init__(self, **settings):
            self.n, self.total, self.closed = 0, settings["total"], False
            bars.append(self)

        def update(self, k):
            self.n += k
            if self.n == 3:
                raise KeyboardInterrupt

        def set_postfix_str(self, text, refresh):
            pass

        def refresh(self):
            pass

        def close(self):
            self.closed = True

    monkeypatch.setattr(nimbrel_cuda._solve, "bar_factory", lambda: Bar)
    M, a, b = make_problem(12, 9, seed=64)
    with pytest.raises(KeyboardInterrupt):
        nimbrel_cuda.sinkhorn(a, b, M, 1e-3, progress=True)
    assert len(bars) == 1 and bars[0].closed and bars[0].n == 3
