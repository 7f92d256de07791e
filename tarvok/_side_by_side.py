"""Fits of many tarvok MLPs with the stochastic solvers, trained side by side.

Each member goes through its own fit's steps (checks, initialisation, shuffles,
stopping rules) in its own estimator; only the epochs' training is shared: the
first epoch of each member traces its graph as its own fit would; then the
members' remaining epochs go to the engine in one call, which spreads the members
over the allowed threads and runs each to its end, booking every epoch as the
estimator would. Members that need Python between epochs (validation scores,
progress lines) go to the engine one epoch at a time instead, and a member that
stops is left out of the following epochs while the rest go on. So every member
ends bit for bit as ``estimator.fit(X, y, sample_weight=...)`` leaves it,
attributes and warnings included; what a group saves is the per-fit and
per-epoch work in Python and the idle cores.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import tarvok_core as tc
from tarvok._stochastic_run import StochasticRun

__all__ = ["PROGRESS_EPOCHS", "Prefit", "Progress", "fit_side_by_side", "groupable"]

_STOCHASTIC_SOLVERS = ("sgd", "adam")


def groupable(estimator: Any, X: Any) -> bool:
    """Whether `estimator` can be fitted on X in a side-by-side group: a tarvok MLP
    with a stochastic solver, on dense data (sparse rows are densified one part at
    a time while a fit trains, which a group does not do)."""
    from tarvok._mlp_base import _BaseMLP

    return (
        isinstance(estimator, _BaseMLP)
        and getattr(estimator, "solver", None) in _STOCHASTIC_SOLVERS
        and not hasattr(X, "tocsr")
    )


class _Member:
    def __init__(self, estimator: Any) -> None:
        self.estimator = estimator
        self.run: StochasticRun | None = None
        self.error: BaseException | None = None

    @property
    def running(self) -> bool:
        return self.error is None and self.run is not None and self.run.running

    def fail(self, error: BaseException) -> None:
        self.error = error
        if self.run is not None:
            self.run.running = False


def _natively_run(members: list[_Member]) -> list[_Member]:
    """The members whose remaining epochs can run natively. Members drawing from
    one shared generator (``random_state=None``, or one RandomState object) take
    their draws in turn, epoch by epoch, so they stay on the epoch-by-epoch path."""
    owners: dict[int, int] = {}
    for member in members:
        key = id(member.estimator._random_state)
        owners[key] = owners.get(key, 0) + 1
    chosen = []
    for member in members:
        assert member.run is not None
        if member.run.native and owners[id(member.estimator._random_state)] == 1:
            chosen.append(member)
    return chosen


def _run_natively(members: list[_Member]) -> bool:
    """Runs the members' remaining epochs natively, side by side, and books them in
    their estimators; returns whether Ctrl-C interrupted them."""
    runs = []
    for member in members:
        assert member.run is not None
        try:
            runs.append((member, member.run.native_epochs()))
        except Exception as error:
            member.fail(error)
    interrupted = False
    try:
        tc.StochasticEpochs.run_side_by_side([epochs for _, epochs in runs])
    except KeyboardInterrupt:
        interrupted = True
    for member, epochs in runs:
        assert member.run is not None
        try:
            # An interrupted member keeps the epochs it completed.
            member.run.end_native(epochs)
            epochs.raise_failure()
        except Exception as error:
            member.fail(error)
    return interrupted


def _epoch_loss(plan: list[Any], results: list[tuple[float, int]]) -> float:
    # The estimator's own sum: each part's mean batch loss weighted by its rows.
    accumulated = 0.0
    for (_, _, rows), (total, batches) in zip(plan, results):
        accumulated += total * rows / batches
    return accumulated


# A group reports its progress after every this many epochs, and when it ends.
PROGRESS_EPOCHS = 10

# Receives a progress line, the share of the group's work done (0 to 1) and
# whether the line is the group's last.
Progress = Callable[[str, float, bool], None]


def _share_done(members: Sequence[_Member]) -> float:
    """How far a group is: epochs run over the epochs its fits may run at most,
    a fit that has ended counting whole."""
    done = most = 0
    for member in members:
        est = member.estimator
        most += est.max_iter
        done += min(est.n_iter_, est.max_iter) if member.running else est.max_iter
    return done / most if most else 1.0


def fit_side_by_side(
    estimators: Sequence[Any],
    data: Sequence[tuple[Any, Any, Any]],
    progress: Progress | None = None,
) -> list[BaseException | None]:
    """Fits estimators[i] on data[i] = (X, y, sample_weight) as
    ``estimators[i].fit(X, y, sample_weight=sample_weight)`` would, and returns, per
    member, the exception its fit raised (None for a fit that succeeded). Members
    that cannot train in a group (see ``groupable``) are fitted on their own.
    `progress`, when given, hears how far the group is."""
    members = [_Member(est) for est in estimators]
    total = len(members)
    # On one thread a group has nothing to share out; its members' epochs taken in
    # turn only evict each other's rows from the caches, so the fits run one after
    # the other instead.
    one_by_one = tc.get_num_threads() == 1 or len(members) == 1
    interrupted = False
    for done, (member, (X, y, sample_weight)) in enumerate(zip(members, data), start=1):
        est = member.estimator
        try:
            if one_by_one or not groupable(est, X):
                est.fit(X, y, sample_weight=sample_weight)
            else:
                X, y, sample_weight = est._start_fit(X, y, sample_weight, False)
                member.run = run = StochasticRun(est, X, y, sample_weight, False)
                if not interrupted:
                    # Traces the member's graph on its first batch, as its own fit does.
                    run.end_epoch(est._run_epoch(run.epoch_loaders()))
        except KeyboardInterrupt:
            interrupted = True
        except Exception as error:  # the member's own failure; the others go on
            member.fail(error)
        if progress is not None and one_by_one:
            progress(f"{done} of {total} fits done", done / total, done == total)

    running = [m for m in members if m.running]
    if progress is None and not interrupted:
        # What needs nothing from Python between epochs runs natively to its end;
        # the rest (and a group that reports its epochs) goes on epoch by epoch.
        native = _natively_run(running)
        interrupted = _run_natively(native)
        running = [m for m in running if m.running]
    trainer = tc.SideBySideTrainer([m.estimator._graph for m in running]) if running else None
    epoch = 1  # the first was each member's own
    while trainer is not None and not interrupted and any(m.running for m in running):
        plans: list[list[Any]] = []
        for member in running:
            plan: list[Any] = []
            if member.running:
                assert member.run is not None
                try:
                    plan = member.run.epoch_plan()
                except Exception as error:
                    member.fail(error)
            plans.append(plan)
        try:
            parts = [[(loader, rows) for loader, rows, _ in plan] for plan in plans]
            results = trainer.train_epoch(parts)
        except KeyboardInterrupt:
            interrupted = True
            break
        for member, plan, result in zip(running, plans, results):
            if not plan or not member.running:
                continue
            assert member.run is not None
            try:
                member.run.end_epoch(_epoch_loss(plan, result))
            except Exception as error:
                member.fail(error)
        epoch += 1
        still = sum(m.running for m in running)
        if progress is not None and (epoch % PROGRESS_EPOCHS == 0 or still == 0):
            line = f"epoch {epoch}: {still} of {total} fits still training"
            progress(line, _share_done(running), still == 0)

    if interrupted:
        warnings.warn("Training interrupted by user.", stacklevel=2)
    for member in members:
        if member.run is None or member.error is not None:
            continue
        try:
            member.run.finish()
            member.estimator._require_finite_weights()
        except Exception as error:
            member.fail(error)
    return [m.error for m in members]


def _same_value(a: Any, b: Any) -> bool:
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    try:
        return bool(a == b)
    except Exception:  # arrays and other values without a plain truth value
        return False


def _same_array(a: Any, b: Any) -> bool:
    if a is b:
        return True
    if a is None or b is None:
        return False
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and bool(np.array_equal(a, b))


class Prefit:
    """A fit already done in a group, handed to the estimator's next ``fit``.

    A search fits its candidates side by side, then lets scikit-learn's own
    fit-and-score code score them; that code calls ``fit`` once more, with the same
    parameters and rows. The estimator then takes this in place of training again,
    but only when the parameters and the data are exactly those the group trained
    with; otherwise the fit trains as usual.
    """

    def __init__(
        self, estimator: Any, X: Any, y: Any, sample_weight: Any, error: BaseException | None
    ) -> None:
        self.params = estimator.get_params(deep=False)
        self.X, self.y, self.sample_weight = X, y, sample_weight
        self.error = error

    def matches(self, estimator: Any, X: Any, y: Any, sample_weight: Any) -> bool:
        params = estimator.get_params(deep=False)
        return (
            params.keys() == self.params.keys()
            and all(_same_value(params[k], self.params[k]) for k in params)
            and _same_array(X, self.X)
            and _same_array(y, self.y)
            and (sample_weight is None) == (self.sample_weight is None)
            and (sample_weight is None or _same_array(sample_weight, self.sample_weight))
        )
