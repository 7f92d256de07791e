"""The MLP ensembles: members trained side by side are exactly the MLPs their seeds
(and bootstrap rows) give alone; predictions are the members' mean, with their
spread on request; the ensembles behave as scikit-learn estimators."""

import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone
from sklearn.datasets import make_classification, make_multilabel_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.utils import check_random_state

import tarvok
from tarvok.ensemble import MLPEnsembleClassifier, MLPEnsembleRegressor


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        yield


def _classification():
    return make_classification(
        n_samples=200, n_features=8, n_informative=5, n_classes=3, random_state=0
    )


def _regression():
    X, y = make_regression(n_samples=200, n_features=8, noise=1.0, random_state=0)
    return X, y / y.std()


CASES = {
    "classifier": (MLPEnsembleClassifier, tarvok.MLPClassifier, _classification),
    "regressor": (MLPEnsembleRegressor, tarvok.MLPRegressor, _regression),
}


@pytest.mark.parametrize(
    "layers",
    [{}, dict(hidden_layer_sizes=(6, 6), dropout=0.3, batch_norm=True, residual=True)],
    ids=["plain", "dropout-batch-norm-residual"],
)
@pytest.mark.parametrize("bootstrap", [False, True])
@pytest.mark.parametrize("case", CASES)
def test_members_are_the_mlps_their_seeds_and_rows_give_alone(case, bootstrap, layers):
    ensemble_class, member_class, data = CASES[case]
    X, y = data()
    settings = {"hidden_layer_sizes": (6,), "max_iter": 15, "batch_size": 32, **layers}
    template = member_class(**settings)
    ensemble = ensemble_class(template, n_estimators=4, bootstrap=bootstrap, random_state=7)
    ensemble.fit(X, y)
    rng = check_random_state(7)
    seeds = rng.randint(np.iinfo(np.int32).max, size=4)
    for member, seed in zip(ensemble.estimators_, seeds):
        rows = rng.randint(0, len(y), len(y)) if bootstrap else np.arange(len(y))
        alone = clone(template).set_params(random_state=int(seed)).fit(X[rows], y[rows])
        for a, b in zip(member.coefs_ + member.intercepts_, alone.coefs_ + alone.intercepts_):
            np.testing.assert_array_equal(a, b)
        assert member.loss_curve_ == alone.loss_curve_
    # Different seeds make different members.
    assert not np.array_equal(ensemble.estimators_[0].coefs_[0], ensemble.estimators_[1].coefs_[0])


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(
    "layers",
    [{}, dict(hidden_layer_sizes=(6, 6), dropout=0.3, early_stopping=True)],
    ids=["plain", "dropout-early-stopping"],
)
@pytest.mark.parametrize("case", CASES)
def test_members_sharing_batches_differ_only_in_their_initial_weights(case, layers, threads):
    ensemble_class, member_class, data = CASES[case]
    X, y = data()
    settings = {"hidden_layer_sizes": (6,), "max_iter": 15, "batch_size": 32, **layers}
    template = member_class(**settings)
    ensemble = ensemble_class(template, n_estimators=4, share_batches=True, random_state=7)
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        ensemble.fit(X, y)
    finally:
        tarvok.set_num_threads(before)
    rng = check_random_state(7)
    seeds = rng.randint(np.iinfo(np.int32).max, size=4)
    batch_seed = int(rng.randint(np.iinfo(np.int32).max))
    curves = set()
    for member, seed in zip(ensemble.estimators_, seeds):
        # Its own fit: its seed's weights, the shared seed's batches.
        alone = clone(template).set_params(random_state=int(seed))
        alone._batch_seed = batch_seed
        alone.fit(X, y)
        for a, b in zip(member.coefs_ + member.intercepts_, alone.coefs_ + alone.intercepts_):
            np.testing.assert_array_equal(a, b)
        assert member.loss_curve_ == alone.loss_curve_
        curves.add(tuple(member.loss_curve_))
    assert len(curves) == 4  # the initial weights still differ
    # The batches are the shared seed's, not each member's own.
    own = clone(template).set_params(random_state=int(seeds[0])).fit(X, y)
    assert own.loss_curve_ != ensemble.estimators_[0].loss_curve_


def test_sharing_batches_refuses_bootstrap_rows():
    X, y = _classification()
    ensemble = MLPEnsembleClassifier(n_estimators=2, bootstrap=True, share_batches=True)
    with pytest.raises(ValueError, match="cannot share their batches"):
        ensemble.fit(X, y)


class _LogTargetRegressor(tarvok.MLPRegressor):
    """Trains on log(y) and predicts exp of the network's output."""

    def fit(self, X, y, sample_weight=None):
        return super().fit(X, np.log(y), sample_weight=sample_weight)

    def predict(self, X):
        return np.exp(super().predict(X))


class _EpochCountingRegressor(tarvok.MLPRegressor):
    """Counts the epochs its fit trains through _run_epoch."""

    def _run_epoch(self, loaders):
        self.python_epochs_ = getattr(self, "python_epochs_", 0) + 1
        return super()._run_epoch(loaders)


@pytest.fixture(params=[1, 5], ids=["1 thread", "5 threads"])
def threads(request):
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(request.param)
    yield request.param
    tarvok.set_num_threads(before)


@pytest.mark.parametrize(
    "member_class, options",
    [
        (_LogTargetRegressor, {}),
        # Early stopping has its own fit train every epoch through _run_epoch.
        (_EpochCountingRegressor, {"early_stopping": True}),
    ],
)
def test_a_member_class_with_its_own_fit_is_fitted_by_it(member_class, options, threads):
    X, y = _regression()
    y = np.exp(y)
    template = member_class(hidden_layer_sizes=(6,), max_iter=15, batch_size=32, **options)
    ensemble = MLPEnsembleRegressor(template, n_estimators=3, random_state=7).fit(X, y)
    seeds = check_random_state(7).randint(np.iinfo(np.int32).max, size=3)
    for member, seed in zip(ensemble.estimators_, seeds):
        alone = clone(template).set_params(random_state=int(seed)).fit(X, y)
        for a, b in zip(member.coefs_ + member.intercepts_, alone.coefs_ + alone.intercepts_):
            np.testing.assert_array_equal(a, b)
        assert member.loss_curve_ == alone.loss_curve_
        assert getattr(member, "python_epochs_", None) == getattr(alone, "python_epochs_", None)
        np.testing.assert_array_equal(member.predict(X), alone.predict(X))


def test_the_classifier_averages_its_members_probabilities():
    X, y = _classification()
    template = tarvok.MLPClassifier(hidden_layer_sizes=(16,), max_iter=200, batch_size=32)
    ensemble = MLPEnsembleClassifier(template, n_estimators=3, random_state=0).fit(X, y)
    each = np.stack([m.predict_proba(X) for m in ensemble.estimators_])
    mean, spread = ensemble.predict_proba(X, return_std=True)
    np.testing.assert_array_equal(mean, each.mean(axis=0))
    np.testing.assert_array_equal(spread, each.std(axis=0))
    assert spread.max() > 0
    np.testing.assert_array_equal(ensemble.predict(X), ensemble.classes_[mean.argmax(axis=1)])
    assert ensemble.score(X, y) > 0.8


def test_the_regressor_averages_its_members_predictions():
    X, y = _regression()
    ensemble = MLPEnsembleRegressor(
        tarvok.MLPRegressor(hidden_layer_sizes=(6,), max_iter=30), n_estimators=3, random_state=0
    ).fit(X, y)
    each = np.stack([m.predict(X) for m in ensemble.estimators_])
    mean, spread = ensemble.predict(X, return_std=True)
    np.testing.assert_array_equal(mean, each.mean(axis=0))
    np.testing.assert_array_equal(spread, each.std(axis=0))
    np.testing.assert_array_equal(ensemble.predict(X), mean)


def test_multilabel_targets_give_an_indicator_matrix():
    X, y = make_multilabel_classification(n_samples=150, n_features=8, n_classes=3, random_state=0)
    ensemble = MLPEnsembleClassifier(
        tarvok.MLPClassifier(hidden_layer_sizes=(6,), max_iter=20), n_estimators=3, random_state=0
    ).fit(X, y)
    predicted = ensemble.predict(X)
    assert predicted.shape == y.shape and set(np.unique(predicted)) <= {0, 1}
    np.testing.assert_array_equal(predicted, (ensemble.predict_proba(X) > 0.5).astype(int))


def test_the_ensembles_are_scikit_learn_estimators():
    X, y = _classification()
    template = tarvok.MLPClassifier(hidden_layer_sizes=(5,), max_iter=10)
    search = GridSearchCV(
        MLPEnsembleClassifier(template, random_state=0), {"n_estimators": [2, 3]}, cv=2
    ).fit(X, y)
    fitted = search.best_estimator_
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.predict_proba(X), fitted.predict_proba(X))
    assert clone(fitted).get_params()["n_estimators"] == fitted.n_estimators


@pytest.mark.parametrize(
    "ensemble, error, message",
    [
        (MLPEnsembleClassifier(tarvok.MLPRegressor()), TypeError, "MLPClassifier members"),
        (MLPEnsembleRegressor(n_estimators=0), ValueError, "n_estimators"),
        (MLPEnsembleClassifier(tarvok.MLPClassifier(alpha=-1.0)), ValueError, "alpha"),
    ],
)
def test_bad_settings_are_refused(ensemble, error, message):
    X, y = _classification()
    with pytest.raises(error, match=message):
        ensemble.fit(X, y)


@pytest.mark.parametrize("bootstrap", [False, True])
@pytest.mark.parametrize("length", [199, 201])
def test_sample_weights_of_the_wrong_length_are_refused(bootstrap, length):
    X, y = _classification()
    member = tarvok.MLPClassifier(hidden_layer_sizes=(4,), max_iter=2)
    ensemble = MLPEnsembleClassifier(member, n_estimators=2, bootstrap=bootstrap)
    message = rf"sample_weight.shape == \({length},\), expected \(200,\)"
    with pytest.raises(ValueError, match=message):
        ensemble.fit(X, y, sample_weight=np.ones(length))
