"""cross_validate whose tarvok MLP folds train side by side."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn import model_selection as sk_model_selection
from sklearn.base import clone, is_classifier
from sklearn.metrics import check_scoring
from sklearn.model_selection import check_cv
from sklearn.model_selection._validation import (
    _aggregate_score_dicts,
    _insert_error_scores,
    _normalize_score_results,
    _warn_or_raise_about_fit_failures,
)
from sklearn.utils import indexable
from sklearn.utils._metadata_requests import _routing_enabled
from sklearn.utils.parallel import Parallel

from tarvok.model_selection._grouped import Task, evaluate_tasks

__all__ = ["cross_validate"]


def cross_validate(
    estimator: Any,
    X: Any,
    y: Any = None,
    *,
    groups: Any = None,
    scoring: Any = None,
    cv: Any = None,
    n_jobs: int | None = None,
    verbose: int = 0,
    params: dict[str, Any] | None = None,
    pre_dispatch: Any = "2*n_jobs",
    return_train_score: bool = False,
    return_estimator: bool = False,
    return_indices: bool = False,
    error_score: Any = np.nan,
) -> dict[str, Any]:
    """Evaluate metric(s) by cross-validation and also record fit/score times:
    scikit-learn's ``cross_validate``, with the folds of a tarvok MLP (stochastic
    solvers) trained side by side. Takes the same arguments and returns the same
    dictionary."""
    if _routing_enabled():
        # Metadata routing is scikit-learn's to do; its own function runs then.
        return sk_model_selection.cross_validate(  # type: ignore[no-any-return]
            estimator,
            X,
            y,
            groups=groups,
            scoring=scoring,
            cv=cv,
            n_jobs=n_jobs,
            verbose=verbose,
            params=params,
            pre_dispatch=pre_dispatch,
            return_train_score=return_train_score,
            return_estimator=return_estimator,
            return_indices=return_indices,
            error_score=error_score,
        )
    X, y = indexable(X, y)
    params = {} if params is None else params
    cv = check_cv(cv, y, classifier=is_classifier(estimator))
    scorers = check_scoring(estimator, scoring=scoring, raise_exc=(error_score == "raise"))
    indices = list(cv.split(X, y, groups=groups))
    tasks = [Task(clone(estimator), train, test) for train, test in indices]
    score_kwargs = dict(
        scorer=scorers,
        verbose=verbose,
        fit_params=params,
        score_params={},
        return_train_score=return_train_score,
        return_times=True,
        return_estimator=return_estimator,
        error_score=error_score,
    )
    parallel = Parallel(n_jobs=n_jobs, verbose=verbose, pre_dispatch=pre_dispatch)
    results = evaluate_tasks(tasks, X, y, score_kwargs, parallel)
    _warn_or_raise_about_fit_failures(results, error_score)
    if callable(scoring):
        _insert_error_scores(results, error_score)
    aggregated = _aggregate_score_dicts(results)

    ret: dict[str, Any] = {
        "fit_time": aggregated["fit_time"],
        "score_time": aggregated["score_time"],
    }
    if return_estimator:
        ret["estimator"] = aggregated["estimator"]
    if return_indices:
        ret["indices"] = {}
        ret["indices"]["train"], ret["indices"]["test"] = zip(*indices)
    test_scores = _normalize_score_results(aggregated["test_scores"])
    train_scores = (
        _normalize_score_results(aggregated["train_scores"]) if return_train_score else {}
    )
    for name in test_scores:
        ret[f"test_{name}"] = test_scores[name]
        if return_train_score:
            ret[f"train_{name}"] = train_scores[name]
    return ret
