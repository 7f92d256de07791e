"""GridSearchCV and RandomizedSearchCV whose tarvok MLP fits train side by side.

They are scikit-learn's searches (same parameters, attributes, ``cv_results_``,
refit, scorers, error handling and verbose output); only the evaluation of the
candidates differs: the candidate x fold fits of tarvok MLPs with a stochastic
solver are trained in groups, one per joblib worker (see ``_grouped``), and every
other fit runs as scikit-learn runs it. Each grouped fit is bit for bit the one
``clone(estimator).set_params(**params).fit(X_train, y_train)`` gives, so the
results equal scikit-learn's search over the same estimator.
"""

from __future__ import annotations

import time
from collections import defaultdict
from contextlib import nullcontext
from inspect import signature
from itertools import product
from typing import Any

from sklearn import model_selection as sk_model_selection
from sklearn.base import _fit_context, clone, is_classifier
from sklearn.metrics._scorer import _MultimetricScorer
from sklearn.model_selection import check_cv
from sklearn.model_selection._validation import (
    _insert_error_scores,
    _warn_or_raise_about_fit_failures,
)
from sklearn.utils import indexable
from sklearn.utils._metadata_requests import _routing_enabled
from sklearn.utils.parallel import Parallel
from sklearn.utils.validation import _check_method_params

from tarvok.model_selection._grouped import Task, evaluate_tasks

__all__ = ["GridSearchCV", "RandomizedSearchCV"]


class _GroupedSearch:
    """The fit of scikit-learn's BaseSearchCV with the candidates evaluated in
    groups. Mixed in before the scikit-learn search it stands in for."""

    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X: Any, y: Any = None, **params: Any) -> Any:
        """Run fit with all sets of parameters (see scikit-learn's search of the
        same name); the tarvok MLP fits among them train side by side."""
        if _routing_enabled():
            # Metadata routing is scikit-learn's to do; its own search runs then.
            return super().fit(X, y, **params)  # type: ignore[misc]
        search: Any = self
        scorers, refit_metric = search._get_scorers()
        X, y = indexable(X, y)
        params = _check_method_params(X, params=params)
        routed_params = search._get_routed_params_for_fit(params)
        search._checked_cv_orig = check_cv(search.cv, y, classifier=is_classifier(search.estimator))
        if hasattr(search, "_check_input_parameters"):
            search._check_input_parameters(X=X, y=y, split_params=routed_params.splitter.split)
        search.n_splits_ = search._checked_cv_orig.get_n_splits(
            X, y, **routed_params.splitter.split
        )
        # scikit-learn 1.9's fit callbacks: a root context, and one for the refit.
        metadata = {"sample_weight": params["sample_weight"]} if "sample_weight" in params else None
        root_context = None
        if hasattr(search, "_init_callback_context"):
            root_context = search._init_callback_context(
                max_subtasks=1 + (search.refit is not False)
            ).call_on_fit_task_begin(estimator=search, X=X, y=y, metadata=metadata)
        base_estimator = clone(search.estimator)
        parallel = Parallel(n_jobs=search.n_jobs, pre_dispatch=search.pre_dispatch)
        score_kwargs = dict(
            scorer=scorers,
            fit_params=routed_params.estimator.fit,
            score_params=routed_params.scorer.score,
            return_train_score=search.return_train_score,
            return_n_test_samples=True,
            return_times=True,
            return_parameters=False,
            error_score=search.error_score,
            verbose=search.verbose,
        )
        results: dict[str, Any] = {}
        with parallel:
            all_candidate_params: list[dict[str, Any]] = []
            all_out: list[dict[str, Any]] = []
            all_more_results: dict[str, list[Any]] = defaultdict(list)

            def evaluate_candidates(
                candidate_params: Any, cv: Any = None, more_results: Any = None, **_: Any
            ) -> dict[str, Any]:
                cv = cv or search._checked_cv_orig
                candidate_params = list(candidate_params)
                n_candidates = len(candidate_params)
                n_splits = search.n_splits_
                cv_splits = list(cv.split(X, y, **routed_params.splitter.split))
                if len(cv_splits) != n_splits:
                    raise ValueError(
                        "cv.split and cv.get_n_splits return inconsistent results. "
                        f"Expected {n_splits} splits, got {len(cv_splits)}"
                    )
                if search.verbose > 0:
                    print(
                        f"Fitting {n_splits} folds for each of {n_candidates} candidates,"
                        f" totalling {n_candidates * n_splits} fits"
                    )
                tasks = [
                    Task(
                        clone(base_estimator),
                        train,
                        test,
                        parameters,
                        (split_idx, n_splits),
                        (cand_idx, n_candidates),
                    )
                    for (cand_idx, parameters), (split_idx, (train, test)) in product(
                        enumerate(candidate_params), enumerate(cv_splits)
                    )
                ]
                out = evaluate_tasks(tasks, X, y, score_kwargs, parallel)
                if len(out) < 1:
                    raise ValueError(
                        "No fits were performed. "
                        "Was the CV iterator empty? "
                        "Were there no candidates?"
                    )
                _warn_or_raise_about_fit_failures(out, search.error_score)
                if callable(search.scoring):
                    _insert_error_scores(out, search.error_score)
                all_candidate_params.extend(candidate_params)
                all_out.extend(out)
                if more_results is not None:
                    for key, value in more_results.items():
                        all_more_results[key].extend(value)
                nonlocal results
                formatted: dict[str, Any] = search._format_results(
                    all_candidate_params, n_splits, all_out, all_more_results
                )
                results = formatted
                return formatted

            if "callback_ctx" in signature(search._run_search).parameters:
                search._run_search(evaluate_candidates, callback_ctx=root_context)
            else:
                search._run_search(evaluate_candidates)
            first_test_score = all_out[0]["test_scores"]
            search.multimetric_ = isinstance(first_test_score, dict)
            if callable(search.scoring) and search.multimetric_:
                search._check_refit_for_multimetric(first_test_score)
                refit_metric = search.refit

        if search.refit or not search.multimetric_:
            search.best_index_ = search._select_best_index(search.refit, refit_metric, results)
            if not callable(search.refit):
                search.best_score_ = results[f"mean_test_{refit_metric}"][search.best_index_]
            search.best_params_ = results["params"][search.best_index_]

        if search.refit:
            # The parameters are cloned too: they may be estimators (a pipeline's steps).
            search.best_estimator_ = clone(base_estimator).set_params(
                **clone(search.best_params_, safe=False)
            )
            refit_context = (
                root_context.subcontext(task_name="refit-with-best-params")
                if root_context is not None
                else None
            )
            with (
                refit_context.propagate_callback_context(search.best_estimator_)
                if refit_context is not None
                else nullcontext()
            ):
                if refit_context is not None:
                    refit_context.call_on_fit_task_begin(
                        estimator=search, X=X, y=y, metadata=metadata
                    )
                refit_start_time = time.time()
                if y is not None:
                    search.best_estimator_.fit(X, y, **routed_params.estimator.fit)
                else:
                    search.best_estimator_.fit(X, **routed_params.estimator.fit)
                search.refit_time_ = time.time() - refit_start_time
            if hasattr(search.best_estimator_, "feature_names_in_"):
                search.feature_names_in_ = search.best_estimator_.feature_names_in_
            if refit_context is not None:
                refit_context.call_on_fit_task_end(estimator=search, X=X, y=y, metadata=metadata)

        # The only scorer is kept as itself, not in a dict, for single-metric scoring.
        search.scorer_ = scorers._scorers if isinstance(scorers, _MultimetricScorer) else scorers
        search.cv_results_ = results
        if root_context is not None:
            root_context.call_on_fit_task_end(estimator=search, X=X, y=y, metadata=metadata)
        return search


class GridSearchCV(_GroupedSearch, sk_model_selection.GridSearchCV):
    """Exhaustive search over a parameter grid: scikit-learn's GridSearchCV, with
    the fits of tarvok MLPs (stochastic solvers) trained side by side."""


class RandomizedSearchCV(_GroupedSearch, sk_model_selection.RandomizedSearchCV):
    """Randomized search over parameter settings: scikit-learn's
    RandomizedSearchCV, with the fits of tarvok MLPs (stochastic solvers) trained
    side by side."""
