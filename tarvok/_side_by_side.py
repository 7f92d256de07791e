"""Fits of many tarvok MLPs with the stochastic solvers, trained side by side.

Each member goes through its own fit's steps (checks, initialisation, dropout
seeds, shuffles, stopping rules) in its own estimator, and draws its dropout
masks from generators of its own, whichever thread trains it; only the epochs'
training is shared: the first epoch of each member traces its graph as its own
fit would; then the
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
from functools import partial
from typing import Any, TypeVar

import scipy.sparse as sp

import tarvok_core as tc
from tarvok._stochastic_run import STOCHASTIC_SOLVERS, SharedRows, StochasticRun, same_array

__all__ = ["PROGRESS_EPOCHS", "Prefit", "Progress", "fit_side_by_side", "groupable"]

_T = TypeVar("_T")


# The steps of an MLP's own fit that a group runs its own way: it calls the fit's
# parts itself and trains the epochs after the first without ``_run_epoch``.
_FIT_STEPS = ("fit", "_fit", "_fit_stochastic", "_run_epoch")
# Where tarvok's own MLPs define those steps.
_OWN_MODULES = ("tarvok._mlp_base", "tarvok.mlp")


def fits_as_tarvok_does(estimator: Any) -> bool:
    """Whether the estimator's fit is tarvok's own, step for step; a subclass that
    overrides a step a group replaces (its ``fit``, to train on transformed targets
    say) is fitted by its own code instead, whatever the thread count."""
    for name in _FIT_STEPS:
        owner = next((cls for cls in type(estimator).__mro__ if name in vars(cls)), None)
        if owner is None or owner.__module__ not in _OWN_MODULES:
            return False
    return True


def groupable(estimator: Any, X: Any) -> bool:
    """Whether `estimator` may be fitted on X in a side-by-side group: a tarvok MLP
    with a stochastic solver and tarvok's own fit (see ``fits_as_tarvok_does``), on
    data that is not a sparse matrix. Sparse rows are densified one part at a time
    while a fit trains, which a group does not do; input that only its validation
    makes sparse (a DataFrame of sparse columns) is told apart by the group, on the
    validated rows."""
    from tarvok._mlp_base import _BaseMLP

    return (
        isinstance(estimator, _BaseMLP)
        and getattr(estimator, "solver", None) in STOCHASTIC_SOLVERS
        and fits_as_tarvok_does(estimator)
        and not sp.issparse(X)
    )


class _Member:
    def __init__(self, estimator: Any) -> None:
        self.estimator = estimator
        self.run: StochasticRun | None = None
        self.error: BaseException | None = None

    @property
    def running(self) -> bool:
        return self.error is None and self.run is not None and self.run.running

    def live_run(self) -> StochasticRun | None:
        """The member's run while it is running, else None."""
        return self.run if self.running else None

    def fail(self, error: BaseException) -> None:
        self.error = error
        if self.run is not None:
            self.run.running = False


def _natively_run(members: list[_Member]) -> list[tuple[_Member, StochasticRun]]:
    """The members whose remaining epochs can run natively, with their runs.
    Members drawing from one shared generator (``random_state=None``, or one
    RandomState object) take their draws in turn, epoch by epoch, so they stay on
    the epoch-by-epoch path."""
    owners: dict[int, int] = {}
    for member in members:
        run = member.live_run()
        if run is not None:
            owners[id(run.batch_rng)] = owners.get(id(run.batch_rng), 0) + 1
    chosen = []
    for member in members:
        run = member.live_run()
        if run is not None and run.native and owners[id(run.batch_rng)] == 1:
            chosen.append((member, run))
    return chosen


Lockstep = list[tuple[_Member, StochasticRun]]


def lockstep_groups(members: list[tuple[_Member, StochasticRun]]) -> list[Lockstep]:
    """The members in groups that read the same rows in the same order (see
    ``StochasticRun.shares_rows``), in the members' order: the candidates of one
    fold of a search, say, or an ensemble that shares its batches. A group trains
    in lockstep; a member that shares its rows with no other is a group of one."""
    groups: list[Lockstep] = []
    for member, run in members:
        for group in groups:
            if group[0][1].shares_rows(run):
                group.append((member, run))
                break
        else:
            groups.append([(member, run)])
    return groups


def _own_loaders(runs: Sequence[StochasticRun]) -> None:
    """Gives every run after the first that reads a loader an earlier one reads a
    loader of its own (runs on the same rows were handed one)."""
    seen: set[int] = set()
    for run in runs:
        if run.indexed is None:
            continue
        if id(run.indexed) in seen:
            run.own_loader()
        seen.add(id(run.indexed))


def spread_over_threads(groups: list[Lockstep], threads: int) -> list[Lockstep]:
    """The groups cut so that there are at least as many as threads where members
    allow: the engine trains each group on one thread, so one large group (an
    ensemble sharing its batches) would leave the other threads idle. The largest
    group is halved until there are enough; each half reads its own lead's loader."""
    groups = [list(group) for group in groups]
    while len(groups) < threads:
        largest = max(groups, key=len, default=[])
        if len(largest) < 2:
            break
        groups.remove(largest)
        half = (len(largest) + 1) // 2
        groups += [largest[:half], largest[half:]]
    return groups


def grouping_line(groups: Sequence[Sequence[Any]], others: int) -> str:
    """How a group's fits were grouped, for its progress lines."""
    shared = sorted((len(g) for g in groups if len(g) > 1), reverse=True)
    alone = sum(1 for g in groups if len(g) == 1) + others
    parts = []
    if shared:
        sizes = ", ".join(str(n) for n in shared)
        parts.append(f"{sum(shared)} in lockstep groups sharing their batches ({sizes})")
    if alone:
        parts.append(f"{alone} on their own")
    return "fits trained: " + "; ".join(parts) if parts else "no fits left to train"


def _group_call(members: Sequence[_Member], call: Callable[[], _T]) -> tuple[_T | None, bool]:
    """Makes one of the engine's group calls for `members` (SideBySideTrainer's or
    StochasticEpochs.run_side_by_side, which run their members in one pool):
    returns what it returned (None when it raised) and whether Ctrl-C interrupted
    it. The pool raises Ctrl-C only once every member has ended, and keeps each
    member's own failure for its raise_failure; whatever else such a call raises
    is a refusal of the whole group, made before anything trained: a fault of the
    group's making, which each member still running reports as its own failure."""
    try:
        return call(), False
    except KeyboardInterrupt:
        return None, True
    except Exception as error:
        for member in members:
            if member.running:
                member.fail(error)
        return None, False


def _run_natively(
    groups: list[Lockstep], progress: Progress | None = None, everyone: Sequence[_Member] = ()
) -> bool:
    """Runs the groups' remaining epochs natively, each group in lockstep, and books
    them in their estimators; returns whether Ctrl-C interrupted them. With
    `progress`, the epochs run PROGRESS_EPOCHS at a time, with a line after each
    block (`everyone` being the members the line counts)."""
    interrupted = False
    epoch = 1  # the first was each member's own
    while groups and not interrupted:
        # Each group, on a thread of its own, reads its lead's loader.
        _own_loaders([group[0][1] for group in groups])
        runs: list[list[tuple[_Member, StochasticRun, tc.StochasticEpochs]]] = []
        for group in groups:
            lead = group[0][1]
            live = []
            for member, run in group:
                try:
                    live.append((member, run, run.native_epochs(shared_with=lead)))
                except Exception as error:
                    member.fail(error)
            if live:
                runs.append(live)
        # Blocks end where the epoch-by-epoch lines fall: at every PROGRESS_EPOCHS-th.
        block = 0 if progress is None else PROGRESS_EPOCHS - epoch % PROGRESS_EPOCHS
        _, interrupted = _group_call(
            [member for live in runs for member, _, _ in live],
            partial(
                tc.StochasticEpochs.run_in_lockstep,
                [[epochs for _, _, epochs in live] for live in runs],
                block,
            ),
        )
        for live in runs:
            for member, run, epochs in live:
                if not member.running:  # the group was refused
                    continue
                try:
                    # An interrupted member keeps the epochs it completed.
                    run.end_native(epochs)
                    epochs.raise_failure()
                except Exception as error:
                    member.fail(error)
        groups = [[(m, r) for m, r in g if m.running] for g in groups]
        groups = [g for g in groups if g]
        if progress is not None and not interrupted:
            epoch = max(m.estimator.n_iter_ for live in runs for m, _, _ in live)
            still = sum(m.running for m in everyone)
            line = f"epoch {epoch}: {still} of {len(everyone)} fits still training"
            progress(line, _share_done(everyone), still == 0)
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
    one_by_one = len(members) == 1
    rows = SharedRows()
    interrupted = False
    for done, (member, (X, y, sample_weight)) in enumerate(zip(members, data), start=1):
        est = member.estimator
        try:
            if one_by_one or not groupable(est, X):
                est.fit(X, y, sample_weight=sample_weight)
            else:
                X, y, sample_weight = est._start_fit(X, y, sample_weight, False)
                if sp.issparse(X):
                    # Decided on the validated rows, which may be sparse where the
                    # input was not (a DataFrame of sparse columns): the member goes
                    # on with its own fit's remaining steps, alone.
                    est._fit_stochastic(X, y, sample_weight, False)
                    est._require_finite_weights()
                else:
                    member.run = run = StochasticRun(est, X, y, sample_weight, False, rows)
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
    native = _natively_run(running)
    groups = spread_over_threads(lockstep_groups(native), tc.get_num_threads())
    if progress is not None and not one_by_one:
        progress(grouping_line(groups, len(running) - len(native)), _share_done(members), False)
    if not interrupted:
        # What needs nothing from Python between epochs runs natively, fits that read
        # the same rows in lockstep; the rest goes on epoch by epoch.
        interrupted = _run_natively(groups, progress, members)
        running = [m for m in running if m.running]
    if not interrupted:
        if tc.get_num_threads() == 1:
            # On one thread the fits have nothing to share out; their epochs taken
            # in turn would only evict each other's rows from the caches.
            for member in running:
                interrupted = interrupted or _train_epoch_by_epoch([member], total, progress)
        else:
            interrupted = _train_epoch_by_epoch(running, total, progress)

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


def _train_epoch_by_epoch(running: list[_Member], total: int, progress: Progress | None) -> bool:
    """Trains the running members' remaining epochs one group epoch at a time, each
    member until its own fit ends; returns whether Ctrl-C interrupted them. A member
    that fails anywhere, in Python or in the engine, keeps its failure and leaves
    the group; the others go on."""
    if not running:
        return False
    # The trainer runs each member on a thread of its own, from a loader of its own.
    _own_loaders([m.run for m in running if m.run is not None])
    trainer, interrupted = _group_call(
        running, lambda: tc.SideBySideTrainer([m.estimator._graph for m in running])
    )
    if trainer is None:
        return interrupted
    epoch = 1  # the first was each member's own
    while any(m.running for m in running):
        plans: list[list[Any]] = []
        for member in running:
            plan: list[Any] = []
            run = member.live_run()
            if run is not None:
                try:
                    plan = run.epoch_plan()
                except Exception as error:
                    member.fail(error)
            plans.append(plan)
        parts = [[(loader, rows) for loader, rows, _ in plan] for plan in plans]
        results, interrupted = _group_call(
            running, partial(trainer.train_epoch, parts, keep_failures=True)
        )
        if interrupted:
            return True
        for position, (member, plan) in enumerate(zip(running, plans)):
            run = member.live_run()
            # Nothing of a refused epoch is booked: every member reports the refusal.
            if not plan or run is None or results is None:
                continue
            try:
                trainer.raise_failure(position)
                run.end_epoch(_epoch_loss(plan, results[position]))
            except Exception as error:
                member.fail(error)
        epoch += 1
        still = sum(m.running for m in running)
        if progress is not None and (epoch % PROGRESS_EPOCHS == 0 or still == 0):
            line = f"epoch {epoch}: {still} of {total} fits still training"
            progress(line, _share_done(running), still == 0)
    return False


def _same_value(a: Any, b: Any) -> bool:
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    try:
        return bool(a == b)
    except Exception:  # arrays and other values without a plain truth value
        return False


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
            and same_array(X, self.X)
            and same_array(y, self.y)
            and (sample_weight is None) == (self.sample_weight is None)
            and (sample_weight is None or same_array(sample_weight, self.sample_weight))
        )
