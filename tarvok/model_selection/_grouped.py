"""Fit-and-score tasks evaluated as scikit-learn's model selection evaluates them,
with the tarvok MLPs among them trained side by side.

Each task is one estimator, one fold and one candidate's parameters. Tasks whose
estimator (or a pipeline's last step) is a tarvok MLP with a stochastic solver are
shared out into groups, one per joblib worker, the tasks of one fold kept together
(whose candidates then train in lockstep); a group fits its members together
(``tarvok._side_by_side``) and then has scikit-learn's own fit-and-score code
score each member, which finds the member fitted already and scores it exactly as
it would have after a fit of its own. Every other task is scikit-learn's own fit
and score. Results come back in the tasks' order, as scikit-learn's give them.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from importlib import import_module
from typing import Any

import numpy as np
import scipy.sparse as sp
from joblib import effective_n_jobs
from sklearn.base import clone
from sklearn.model_selection._validation import _fit_and_score
from sklearn.pipeline import Pipeline
from sklearn.utils.metaestimators import _safe_split
from sklearn.utils.parallel import Parallel, delayed
from sklearn.utils.validation import _check_method_params

from tarvok._side_by_side import Prefit, Progress, fit_side_by_side, groupable
from tarvok._threads import warn_if_workers_oversubscribe

__all__ = ["Task", "evaluate_tasks"]


@dataclass
class Task:
    """One fit and score: ``_fit_and_score``'s own arguments, per task."""

    estimator: Any
    train: Any
    test: Any
    parameters: dict[str, Any] | None = None
    split_progress: tuple[int, int] | None = None
    candidate_progress: tuple[int, int] | None = None


def _last_step(estimator: Any) -> Any:
    return estimator._final_estimator if isinstance(estimator, Pipeline) else estimator


def _with_parameters(task: Task) -> Any:
    # What _fit_and_score does first; done here too so the group sees the candidate.
    if task.parameters:
        return task.estimator.set_params(**clone(task.parameters, safe=False))
    return task.estimator


def _validates_sparse(X: Any) -> bool:
    """Whether scikit-learn's validation makes X a sparse matrix: X is one, or is a
    pandas DataFrame whose columns are all sparse (a DataFrame with only some
    sparse columns is densified)."""
    if sp.issparse(X):
        return True
    if not type(X).__module__.startswith("pandas") or not hasattr(X, "sparse"):
        return False
    sparse_dtype = import_module("pandas").SparseDtype  # imported already: X is pandas'
    dtypes = list(getattr(X, "dtypes", []))
    return bool(dtypes) and all(isinstance(dtype, sparse_dtype) for dtype in dtypes)


def _can_group(task: Task, X: Any, fit_params: dict[str, Any], sparse: bool) -> bool:
    """Whether the task trains in a group; `sparse` tells whether X validates into
    a sparse matrix, whose fits a group would only make one by one."""
    estimator = _with_parameters(task)
    if isinstance(estimator, Pipeline):
        # The earlier steps are fitted per member before the group trains; routing
        # fit parameters through a pipeline is left to scikit-learn's own path.
        return not fit_params and groupable(_last_step(estimator), [])
    return set(fit_params) <= {"sample_weight"} and not sparse and groupable(estimator, X)


def _training_rows(
    estimator: Any, X: Any, y: Any, train: Any, fit_params: dict[str, Any]
) -> tuple[Any, Any, Any]:
    """What the estimator's last step is fitted on: the fold's rows, through the
    pipeline's earlier steps (fitted here on the fold, as its fit will again)."""
    X_train, y_train = _safe_split(estimator, X, y, train)
    fold_params = _check_method_params(X, params=fit_params, indices=train)
    if isinstance(estimator, Pipeline):
        X_train = estimator[:-1].fit_transform(X_train, y_train)
    return X_train, y_train, fold_params.get("sample_weight")


# Cells of the progress bar drawn on a terminal.
BAR_WIDTH = 24


def progress_bar(share: float) -> str:
    """A text bar of BAR_WIDTH cells, filled to `share` (0 to 1), and the percentage."""
    share = min(max(share, 0.0), 1.0)
    filled = int(share * BAR_WIDTH)
    return f"[{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {share:4.0%}"


def _progress_printer(group: int, groups: int) -> Progress:
    """Prints a group's progress lines, one per epoch block, as scikit-learn's search
    prints a line per fit; on a terminal the group's line is a progress bar,
    rewritten in place."""
    terminal = sys.stdout.isatty()
    shown = 0  # the length of the line on the terminal, which the next overwrites

    def report(line: str, share: float, last: bool) -> None:
        nonlocal shown
        if terminal:
            text = f"[group {group}/{groups}] {progress_bar(share)} {line}"
            print("\r" + text.ljust(shown), end="\n" if last else "", flush=True)
            shown = len(text)
        else:
            print(f"[group {group}/{groups}] {line}", flush=True)

    return report


def _score_group(
    tasks: Sequence[tuple[int, Task]],
    X: Any,
    y: Any,
    score_kwargs: dict[str, Any],
    group: tuple[int, int] = (1, 1),
) -> list[tuple[int, dict[str, Any]]]:
    """Fits the group's members side by side, then scores each with scikit-learn's
    fit-and-score; a member whose preparation or fit failed fails there again, so
    error_score applies to it exactly as it would to a fit of its own."""
    fit_params = score_kwargs["fit_params"] or {}
    members, data, last_steps, positions = [], [], [], []
    # A fold's rows, split once for all its candidates: the group holds one copy of
    # them rather than one per fit (a pipeline's are its own, through its steps).
    folds: dict[bytes, tuple[Any, Any, Any]] = {}
    for position, (_, task) in enumerate(tasks):
        estimator = _with_parameters(task)
        fold = None if isinstance(estimator, Pipeline) else _fold_key(task)
        try:
            if fold is not None and fold in folds:
                rows = folds[fold]
            else:
                rows = _training_rows(estimator, X, y, task.train, fit_params)
        except Exception:
            continue  # the member's own fit-and-score raises this again
        if fold is not None:
            folds[fold] = rows
        members.append(estimator)
        last_steps.append(_last_step(estimator))
        data.append(rows)
        positions.append(position)
    started = time.perf_counter()
    progress = _progress_printer(*group) if score_kwargs.get("verbose", 0) > 0 else None
    errors = fit_side_by_side(last_steps, data, progress) if last_steps else []
    share = (time.perf_counter() - started) / max(1, len(last_steps))
    for step, (X_fit, y_fit, weights), error in zip(last_steps, data, errors):
        step._prefit = Prefit(step, X_fit, y_fit, weights, error)

    grouped = set(positions)
    scored = []
    for position, (index, task) in enumerate(tasks):
        result = _fit_and_score(
            task.estimator,
            X,
            y,
            train=task.train,
            test=task.test,
            parameters=task.parameters,
            split_progress=task.split_progress,
            candidate_progress=task.candidate_progress,
            **score_kwargs,
        )
        if position in grouped:
            _last_step(task.estimator).__dict__.pop("_prefit", None)
            if "fit_time" in result:
                result["fit_time"] += share  # the member's share of the group's training
        scored.append((index, result))
    return scored


def _score_one(
    index: int, task: Task, X: Any, y: Any, score_kwargs: dict[str, Any]
) -> list[tuple[int, dict[str, Any]]]:
    result = _fit_and_score(
        task.estimator,
        X,
        y,
        train=task.train,
        test=task.test,
        parameters=task.parameters,
        split_progress=task.split_progress,
        candidate_progress=task.candidate_progress,
        **score_kwargs,
    )
    return [(index, result)]


def _fold_key(task: Task) -> bytes:
    # With its dtype and shape: a boolean mask's bytes may equal an index array's.
    train = np.asarray(task.train)
    return f"{train.dtype.str}{train.shape}".encode() + train.tobytes()


def _share_out(grouped: list[tuple[int, Task]], workers: int) -> list[list[tuple[int, Task]]]:
    """The groupable tasks in `workers` groups of about equal size, the tasks of one
    fold kept together as far as that allows: a fold's candidates read the same rows
    in the same order when only their hyperparameters differ, and then train in
    lockstep within their worker's group."""
    if not grouped:
        return []
    first_seen: dict[bytes, int] = {}
    folds = []
    for position, (_, task) in enumerate(grouped):
        folds.append(first_seen.setdefault(_fold_key(task), position))
    by_fold = [item for _, item in sorted(zip(folds, grouped), key=lambda pair: pair[0])]
    bounds = [round(g * len(by_fold) / workers) for g in range(workers + 1)]
    return [by_fold[bounds[g] : bounds[g + 1]] for g in range(workers)]


def evaluate_tasks(
    tasks: Sequence[Task],
    X: Any,
    y: Any,
    score_kwargs: dict[str, Any],
    parallel: Parallel,
) -> list[dict[str, Any]]:
    """``_fit_and_score(task.estimator, X, y, ..., **score_kwargs)`` for every task,
    in order, through `parallel`; the groupable tasks in one group per worker."""
    fit_params = score_kwargs.get("fit_params") or {}
    sparse = _validates_sparse(X)
    grouped = [(i, t) for i, t in enumerate(tasks) if _can_group(t, X, fit_params, sparse)]
    grouped_indices = {i for i, _ in grouped}
    workers = max(1, min(effective_n_jobs(parallel.n_jobs), len(grouped)))
    groups = _share_out(grouped, workers)
    jobs = [
        delayed(_score_group)(group, X, y, score_kwargs, (g + 1, len(groups)))
        for g, group in enumerate(groups)
    ]
    jobs += [
        delayed(_score_one)(i, t, X, y, score_kwargs)
        for i, t in enumerate(tasks)
        if i not in grouped_indices
    ]
    warn_if_workers_oversubscribe(min(effective_n_jobs(parallel.n_jobs), len(jobs)))
    results: list[dict[str, Any] | None] = [None] * len(tasks)
    for scored in parallel(jobs):
        for index, result in scored:
            results[index] = result
    return [r for r in results if r is not None]
