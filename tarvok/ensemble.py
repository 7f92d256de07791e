"""Ensembles of tarvok MLPs trained side by side.

``MLPEnsembleClassifier`` and ``MLPEnsembleRegressor`` fit ``n_estimators`` copies
of one MLP that differ in their random seed (initial weights, shuffles, validation
split, dropout masks) and, with ``bootstrap=True``, in the rows each is trained on (drawn with
replacement). With ``share_batches=True`` the members see the same batches in the
same order (one shuffle stream and one validation split for all), and so differ
in their initial weights and dropout masks only; such members train in lockstep.
The members train in one group (``tarvok._side_by_side``), each exactly as its
own ``fit`` would. Predictions are the members' mean; the spread
across members, an estimate of the model's uncertainty, comes with
``return_std=True``. Needs scikit-learn.
"""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING, Any, ClassVar

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from tarvok._side_by_side import fit_side_by_side
from tarvok.mlp import MLPClassifier, MLPRegressor

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["MLPEnsembleClassifier", "MLPEnsembleRegressor"]

# Seeds are drawn below this bound, as scikit-learn's ensembles draw theirs.
_MAX_SEED = np.iinfo(np.int32).max


class _MLPEnsemble(BaseEstimator):
    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "estimator": [HasMethods(["fit", "predict"]), None],
        "n_estimators": [Interval(numbers.Integral, 1, None, closed="left")],
        "bootstrap": ["boolean"],
        "share_batches": ["boolean"],
        "random_state": ["random_state"],
    }
    _default_member: ClassVar[type[BaseEstimator]]

    estimators_: list[Any]

    def __init__(
        self,
        estimator: Any = None,
        *,
        n_estimators: int = 5,
        bootstrap: bool = False,
        share_batches: bool = False,
        random_state: Any = None,
    ) -> None:
        self.estimator = estimator
        self.n_estimators = n_estimators
        self.bootstrap = bootstrap
        self.share_batches = share_batches
        self.random_state = random_state

    def _fit_members(self, X: Any, y: Any, sample_weight: Any) -> Self:
        self._validate_params()
        template = self._default_member() if self.estimator is None else self.estimator
        if not isinstance(template, self._default_member):
            raise TypeError(
                f"{type(self).__name__} trains {self._default_member.__name__} members; got "
                f"estimator={template!r}."
            )
        if sample_weight is not None:
            # Checked before the bootstrap draws index it by row: a wrong length gets
            # the message a member's own fit gives, before anything trains.
            sample_weight = _check_sample_weight(sample_weight, X)
        if self.share_batches and self.bootstrap:
            raise ValueError(
                "bootstrap=True trains each member on rows of its own, so the members cannot "
                "share their batches; set share_batches=False or bootstrap=False."
            )
        rng = check_random_state(self.random_state)
        seeds = rng.randint(_MAX_SEED, size=self.n_estimators)
        members = [clone(template).set_params(random_state=int(seed)) for seed in seeds]
        if self.share_batches:
            # Drawn after the members' seeds, so that the default draws stay as they were.
            batch_seed = int(rng.randint(_MAX_SEED))
            for member in members:
                member._batch_seed = batch_seed
        data = []
        for _ in members:
            if self.bootstrap:
                rows = rng.randint(0, X.shape[0], X.shape[0])
                weights = None if sample_weight is None else sample_weight[rows]
                data.append((X[rows], y[rows], weights))
            else:
                data.append((X, y, sample_weight))
        for error in fit_side_by_side(members, data):
            if error is not None:
                raise error
        self.estimators_ = members
        return self

    def _member_outputs(self, X: Any, method: str) -> np.ndarray[Any, Any]:
        check_is_fitted(self, "estimators_")
        X = validate_data(self, X, accept_sparse=["csr", "csc"], reset=False)
        return np.stack([getattr(member, method)(X) for member in self.estimators_])

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


class MLPEnsembleClassifier(ClassifierMixin, _MLPEnsemble):
    """``n_estimators`` MLPClassifiers trained side by side, their probabilities
    averaged.

    Args:
      estimator: The member to copy (a tarvok MLPClassifier; default
        ``MLPClassifier()``); each copy gets its own ``random_state``.
      n_estimators: The number of members.
      bootstrap: Whether each member trains on rows drawn with replacement.
      share_batches: Whether the members see the same batches in the same order
        (one shuffle and one validation split for all), differing only in their
        initial weights and dropout masks; they then train in lockstep, which
        shares the shuffles and batch copies. Not with ``bootstrap``.
      random_state: Seeds the members' seeds, the bootstrap rows and the shared
        batches.
    """

    _default_member = MLPClassifier
    classes_: Any

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Fit every member on X, y (or on its bootstrap rows)."""
        X, y = validate_data(self, X, y, accept_sparse=["csr", "csc"], multi_output=True)
        self._fit_members(X, y, sample_weight)
        self.classes_ = self.estimators_[0].classes_
        if self.bootstrap:
            for member in self.estimators_:
                if not np.array_equal(member.classes_, self.classes_):
                    raise ValueError(
                        "A bootstrap sample missed a class, so the members disagree on the "
                        "classes; use more rows per class or bootstrap=False."
                    )
        return self

    def predict_proba(self, X: Any, return_std: bool = False) -> Any:
        """The members' mean class probabilities; with ``return_std``, also their
        standard deviation across members, per row and class."""
        probabilities = self._member_outputs(X, "predict_proba")
        mean = probabilities.mean(axis=0)
        return (mean, probabilities.std(axis=0)) if return_std else mean

    def predict(self, X: Any) -> Any:
        """The class of highest mean probability (or, for multilabel targets, the
        labels whose mean probability is above one half)."""
        mean = self.predict_proba(X)
        if self.estimators_[0]._label_binarizer.y_type_ == "multilabel-indicator":
            return (mean > 0.5).astype(int)
        return self.classes_[np.argmax(mean, axis=1)]


class MLPEnsembleRegressor(RegressorMixin, _MLPEnsemble):
    """``n_estimators`` MLPRegressors trained side by side, their predictions
    averaged.

    Args:
      estimator: The member to copy (a tarvok MLPRegressor; default
        ``MLPRegressor()``); each copy gets its own ``random_state``.
      n_estimators: The number of members.
      bootstrap: Whether each member trains on rows drawn with replacement.
      share_batches: Whether the members see the same batches in the same order
        (one shuffle and one validation split for all), differing only in their
        initial weights and dropout masks; they then train in lockstep, which
        shares the shuffles and batch copies. Not with ``bootstrap``.
      random_state: Seeds the members' seeds, the bootstrap rows and the shared
        batches.
    """

    _default_member = MLPRegressor

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Fit every member on X, y (or on its bootstrap rows)."""
        X, y = validate_data(self, X, y, accept_sparse=["csr", "csc"], multi_output=True)
        return self._fit_members(X, y, sample_weight)

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """The members' mean prediction; with ``return_std``, also their standard
        deviation across members, per row (and output)."""
        predictions = self._member_outputs(X, "predict")
        mean = predictions.mean(axis=0)
        return (mean, predictions.std(axis=0)) if return_std else mean
