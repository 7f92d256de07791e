"""MLPClassifier and MLPRegressor: scikit-learn's MLP interface on the engine.

Grouped by what they exercise: results beside scikit-learn's own MLP, use inside
Pipeline and GridSearchCV, targets and inputs, training (stopping, early
stopping, partial_fit, warm start), errors, and persistence."""

import pickle
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

import joblib
import scipy.sparse as sp
from numpy.testing import assert_array_equal
from sklearn import neural_network
from sklearn.datasets import (
    load_breast_cancer,
    load_diabetes,
    load_digits,
    make_blobs,
    make_classification,
    make_regression,
)
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning, NotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler

import tarvok
import tarvok._stochastic_run
import tarvok_core
from tarvok import MLPClassifier, MLPRegressor


def blobs(n_samples=150, centers=3):
    """Well-separated classes: any working classifier fits them almost perfectly."""
    X, y = make_blobs(
        n_samples=n_samples, centers=centers, n_features=4, cluster_std=0.6, random_state=0
    )
    return StandardScaler().fit_transform(X), y


def noisy_classes():
    """Overlapping classes with a tenth of the labels flipped."""
    X, y = make_classification(
        n_samples=300, n_features=6, n_informative=4, n_classes=3, flip_y=0.1, random_state=0
    )
    return StandardScaler().fit_transform(X), y


def regression(n_targets=1, seed=0):
    X, y = make_regression(
        n_samples=150,
        n_features=5,
        n_informative=5,
        n_targets=n_targets,
        noise=1.0,
        random_state=seed,
    )
    return X, y / np.std(y)


def fit_quietly(estimator, *args, **kwargs):
    """Fits for a fixed, small number of epochs are not meant to converge."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(*args, **kwargs)


# ------------------------------------------------ results beside scikit-learn's MLP

# Settings under which both libraries' scores are stable: over seeds 0-7 the gap
# stayed within 60% of each tolerance (seed 0, used here, is the widest for digits).
REFERENCE_CASES = [
    pytest.param(
        load_digits,
        "MLPClassifier",
        dict(hidden_layer_sizes=(64,), learning_rate_init=0.01, max_iter=30),
        0.02,
        id="digits-accuracy",
    ),
    pytest.param(
        load_breast_cancer,
        "MLPClassifier",
        dict(hidden_layer_sizes=(32,), learning_rate_init=0.01, max_iter=40),
        0.02,
        id="breast_cancer-accuracy",
    ),
    pytest.param(
        load_diabetes,
        "MLPRegressor",
        dict(hidden_layer_sizes=(64,), learning_rate_init=0.01, max_iter=200, alpha=1.0),
        0.05,
        id="diabetes-r2",
    ),
]


@pytest.mark.parametrize("load, name, params, tolerance", REFERENCE_CASES)
def test_held_out_score_matches_scikit_learn(load, name, params, tolerance):
    X, y = load(return_X_y=True)
    stratify = y if name == "MLPClassifier" else None
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=stratify)
    ours, theirs = (
        fit_quietly(
            make_pipeline(StandardScaler(), getattr(module, name)(random_state=0, **params)),
            X_train,
            y_train,
        )
        for module in (tarvok, neural_network)
    )
    assert ours.score(X_test, y_test) == pytest.approx(theirs.score(X_test, y_test), abs=tolerance)
    assert ours[-1].n_iter_ == theirs[-1].n_iter_ == params["max_iter"]
    if name == "MLPRegressor":
        # Half the mean squared error, like scikit-learn's: the first epoch's loss is
        # set by the targets' spread and must agree closely, not within a factor 2.
        assert ours[-1].loss_curve_[0] == pytest.approx(theirs[-1].loss_curve_[0], rel=0.01)


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_sgd_step_follows_scikit_learns_objective(estimator):
    # One full-batch step of SGD without momentum on a network without hidden
    # layers, against the update that scikit-learn's objective gives: the mean
    # loss gradient plus alpha / n_samples times the weights (biases unpenalised).
    # The squared error is halved, so its gradient is mean(P - T).
    rng = np.random.RandomState(0)
    X = rng.randn(40, 3)
    y = rng.randint(0, 3, 40) if estimator is MLPClassifier else X @ [1.0, -2.0, 0.5] + 3.0
    lr, alpha, n = 0.1, 0.5, len(X)
    model = estimator(
        hidden_layer_sizes=(),
        solver="sgd",
        momentum=0.0,
        learning_rate_init=lr,
        alpha=alpha,
        random_state=0,
    )
    model.partial_fit(X, y, **({"classes": [0, 1, 2]} if estimator is MLPClassifier else {}))
    W, b = model.coefs_[0].astype(np.float64), model.intercepts_[0].astype(np.float64)

    P = X @ W + b
    if estimator is MLPClassifier:
        P = np.exp(P - P.max(axis=1, keepdims=True))
        P /= P.sum(axis=1, keepdims=True)
        T = np.eye(3)[y]
        loss = -np.mean(np.sum(T * np.log(P), axis=1))
    else:
        T = y[:, None]
        loss = 0.5 * np.mean((P - T) ** 2)
    loss += alpha / (2 * n) * np.sum(W**2)
    model.partial_fit(X, y)

    np.testing.assert_allclose(
        model.coefs_[0], W - lr * (X.T @ (P - T) / n + alpha / n * W), rtol=1e-4, atol=1e-6
    )
    np.testing.assert_allclose(
        model.intercepts_[0], b - lr * (P - T).mean(axis=0), rtol=1e-4, atol=1e-6
    )
    assert model.loss_curve_[-1] == pytest.approx(loss, rel=1e-5)


# ---------------------------------------------------------- Pipeline, GridSearchCV


@pytest.mark.parametrize(
    "estimator, data, scoring",
    [
        (
            MLPClassifier(hidden_layer_sizes=(8,), max_iter=15, random_state=0),
            blobs(),
            "neg_log_loss",
        ),
        (MLPRegressor(hidden_layer_sizes=(8,), max_iter=15, random_state=0), regression(), "r2"),
    ],
    ids=["classifier", "regressor"],
)
def test_grid_search_in_threads_repeats_the_sequential_search(estimator, data, scoring):
    # Continuous scores, so a fit that drew different random numbers shows up.
    X, y = data
    grid = {"mlp__alpha": [1e-4, 1e-1], "mlp__activation": ["relu", "leaky_relu"]}

    def search(n_jobs):
        pipeline = Pipeline([("scale", StandardScaler()), ("mlp", estimator)])
        return fit_quietly(GridSearchCV(pipeline, grid, cv=3, scoring=scoring, n_jobs=n_jobs), X, y)

    sequential = search(None)
    with joblib.parallel_backend("threading"):
        threaded = search(2)
    assert_array_equal(
        threaded.cv_results_["mean_test_score"], sequential.cv_results_["mean_test_score"]
    )
    assert_array_equal(threaded.predict(X), sequential.predict(X))


# ------------------------------------------------------------- targets and inputs


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["cat", "dog", "emu"]),
        np.array([-1, 1]),
        np.array([2.0, -1.0, 7.0]),
        np.array([True, False]),
        np.array(["x", "y", "z"], dtype=object),
    ],
    ids=["str", "binary-int", "float", "bool", "object"],
)
def test_any_labels_map_to_the_right_outputs(labels):
    X, codes = blobs(centers=len(labels))
    y = labels[codes]
    model = fit_quietly(
        MLPClassifier(
            hidden_layer_sizes=(16,), learning_rate_init=0.01, max_iter=60, random_state=0
        ),
        X,
        y,
    )
    order = np.argsort(labels)
    assert_array_equal(model.classes_, labels[order])
    # The labels come back as scikit-learn's label binarizer returns them.
    reference = fit_quietly(neural_network.MLPClassifier(hidden_layer_sizes=(2,), max_iter=1), X, y)
    assert model.predict(X).dtype == reference.predict(X).dtype
    assert model.score(X, y) > 0.95  # a label permutation would score about 1/k
    proba = model.predict_proba(X)
    # Two classes get one logistic output, as in scikit-learn; more get a softmax.
    assert proba.shape == (len(X), len(labels))
    assert model.n_outputs_ == (1 if len(labels) == 2 else len(labels))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(X))


def test_input_dtypes_train_the_same_model_and_seeds_repeat():
    X, y = load_digits(return_X_y=True)  # integer pixels 0..16
    X, y = X[:300], y[:300]

    def fit(features, seed=0):
        return fit_quietly(
            MLPClassifier(hidden_layer_sizes=(16,), max_iter=5, random_state=seed), features, y
        )

    reference = fit(X.astype(np.float32))
    for features in (X, X.astype(np.float64), np.asfortranarray(X.astype(np.float64))):
        model = fit(features)
        assert model.loss_curve_ == reference.loss_curve_
        # The same float32 network; the output activation runs in the data's dtype.
        proba = model.predict_proba(features)
        assert proba.dtype == model.coefs_[0].dtype == np.float64
        np.testing.assert_allclose(proba, reference.predict_proba(X), rtol=1e-6, atol=1e-7)
    assert reference.predict_proba(X).dtype == reference.coefs_[0].dtype == np.float32
    assert fit(X, seed=1).loss_curve_ != reference.loss_curve_


@pytest.mark.parametrize(
    "estimator, solver, layers",
    [
        (MLPClassifier, "adam", {}),
        (MLPRegressor, "sgd", {}),
        (MLPClassifier, "lbfgs", {}),
        (MLPRegressor, "adamw", {}),
        # Dropout draws from generators of the fit's own, seeded from random_state.
        (MLPClassifier, "adam", dict(dropout=0.2, batch_norm=True, residual=True)),
        (MLPRegressor, "sgd", dict(dropout=[0.5, 0.1], residual=True)),
        (MLPRegressor, "lbfgs", dict(batch_norm=True)),
    ],
)
def test_a_fit_gives_the_same_bits_at_one_three_and_five_threads(estimator, solver, layers):
    # Wide layers and batches whose shares of three or five threads start inside a
    # register panel of the products.
    X, y = make_classification(n_samples=600, n_features=64, random_state=0)
    if estimator is MLPRegressor:
        y = X[:, :3].sum(axis=1)
    before = tarvok.get_num_threads()

    def fit(threads):
        tarvok.set_num_threads(threads)
        model = estimator(
            hidden_layer_sizes=(256, 256),
            solver=solver,
            batch_size=200,
            max_iter=3,
            random_state=0,
            **layers,
        )
        return fit_quietly(model, X, y)

    try:
        reference = fit(1)
        for threads in (1, 3, 5):
            model = fit(threads)
            assert model.loss_ == reference.loss_
            for got, want in zip(
                model.coefs_ + model.intercepts_, reference.coefs_ + reference.intercepts_
            ):
                assert got.tobytes() == want.tobytes(), f"{threads} threads"
            for got, want in zip(model._network.state(), reference._network.state()):
                assert got.tobytes() == want.tobytes(), f"{threads} threads"
    finally:
        tarvok.set_num_threads(before)


@pytest.mark.parametrize(
    "shape, predicted_shape",
    [
        ((150,), (150,)),
        ((150, 1), (150,)),  # one output column is flattened, as scikit-learn does
        ((150, 3), (150, 3)),
    ],
    ids=["1-D", "one-column", "three-columns"],
)
def test_regression_target_shapes(shape, predicted_shape):
    X, y = regression(n_targets=shape[1] if len(shape) == 2 else 1)
    y = y.reshape(shape)
    model = MLPRegressor(
        hidden_layer_sizes=(32,), learning_rate_init=0.01, max_iter=150, random_state=0
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(X, y)
    # A column vector is flattened with scikit-learn's DataConversionWarning.
    conversions = [w for w in caught if issubclass(w.category, DataConversionWarning)]
    assert len(conversions) == (1 if shape == (150, 1) else 0)
    prediction = model.predict(X)
    assert prediction.shape == predicted_shape and prediction.dtype == np.float64
    assert model.n_outputs_ == (shape[1] if len(shape) == 2 else 1)
    assert r2_score(y.reshape(predicted_shape), prediction) > 0.95


def test_a_rows_prediction_does_not_depend_on_the_rows_beside_it():
    # The engine's products choose their blocking from the operands' shapes; fed
    # whole, the same row could differ in its last bits between calls.
    X, y = load_digits(return_X_y=True)
    model = fit_quietly(MLPClassifier(max_iter=2, random_state=0), X[:500], y[:500])
    full = model.predict_proba(X)
    for rows in (slice(0, 1), slice(5, 12), slice(100, 165), slice(1000, None)):
        assert_array_equal(model.predict_proba(X[rows]), full[rows])
    order = np.random.RandomState(0).permutation(len(X))
    assert_array_equal(model.predict_proba(X[order]), full[order])


# ---------------------------------------------------------------------- training


def _masked(text):
    """Verbose output with the numbers taken out: the lines must match
    scikit-learn's word for word, the values only up to float32 rounding."""
    return re.sub(r"[-+]?\d+\.\d+(e[-+]?\d+)?|nan|inf", "#", text)


@pytest.mark.parametrize(
    "settings",
    [
        dict(tol=1e9, n_iter_no_change=3),
        dict(tol=1e9, n_iter_no_change=3, early_stopping=True),
        dict(tol=1e9, n_iter_no_change=2, solver="sgd", learning_rate="adaptive"),
        dict(n_iter_no_change=np.inf, max_iter=12),
    ],
    ids=["loss", "validation", "adaptive", "never"],
)
def test_stops_after_the_same_epochs_and_prints_the_same_lines(settings, capsys):
    X, y = blobs()
    settings = {
        "hidden_layer_sizes": (8,),
        "max_iter": 50,
        "random_state": 0,
        "verbose": True,
        **settings,
    }
    ours = fit_quietly(MLPClassifier(**settings), X, y)
    ours_out = capsys.readouterr().out
    theirs = fit_quietly(neural_network.MLPClassifier(**settings), X, y)
    theirs_out = capsys.readouterr().out
    assert ours.n_iter_ == theirs.n_iter_
    assert len(ours.loss_curve_) == ours.n_iter_
    assert _masked(ours_out) == _masked(theirs_out)
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)
    if settings.get("early_stopping"):
        assert ours.best_loss_ is None and ours.validation_scores_ == theirs.validation_scores_
    else:
        assert ours.best_loss_ == min(ours.loss_curve_) and ours.validation_scores_ is None


def test_running_out_of_epochs_warns():
    X, y = blobs()
    with pytest.warns(ConvergenceWarning, match=r"Maximum iterations \(3\) reached"):
        MLPClassifier(hidden_layer_sizes=(8,), max_iter=3).fit(X, y)


@pytest.mark.parametrize(
    "layers",
    [{}, dict(dropout=0.3, batch_norm=True)],
    # The validation scores are the evaluating network's (no dropout, the running
    # statistics), and the best epoch's statistics come back with its weights.
    ids=["plain", "dropout-batch-norm"],
)
@pytest.mark.parametrize(
    "estimator, data, score",
    [
        (MLPClassifier, noisy_classes(), lambda model, X, y: float(np.mean(model.predict(X) == y))),
        (MLPRegressor, regression(seed=1), lambda model, X, y: r2_score(y, model.predict(X))),
    ],
    ids=["classifier", "regressor"],
)
def test_early_stopping_keeps_the_best_validation_epoch(
    monkeypatch, estimator, data, score, layers
):
    held_out = []

    def recording_split(*arrays, **kwargs):
        parts = train_test_split(*arrays, **kwargs)
        held_out.append((parts[1], parts[-1]))  # validation features and labels
        return parts

    monkeypatch.setattr(tarvok._stochastic_run, "train_test_split", recording_split)
    X, y = data
    # A large step makes the validation score wander, so the last epoch is not the best.
    model = fit_quietly(
        estimator(
            hidden_layer_sizes=(32,),
            learning_rate_init=0.1,
            early_stopping=True,
            validation_fraction=0.2,
            n_iter_no_change=8,
            max_iter=40,
            random_state=1,
            **layers,
        ),
        X,
        y,
    )
    scores = model.validation_scores_
    assert model.best_validation_score_ == max(scores) != scores[-1]
    X_val, y_val = held_out[0]
    # The split holds the classifier's one-hot rows.
    labels = model.classes_[y_val.argmax(axis=1)] if estimator is MLPClassifier else y_val.ravel()
    assert score(model, X_val, labels) == pytest.approx(model.best_validation_score_, abs=1e-6)


def test_partial_fit_epochs_follow_scikit_learn():
    # scikit-learn seeds a fresh generator from random_state at every call, so
    # each partial_fit shuffles alike; the optimizer state is carried across calls.
    X, y = blobs()
    settings = dict(hidden_layer_sizes=(8,), n_iter_no_change=100, random_state=0)
    ours, theirs = MLPClassifier(**settings), neural_network.MLPClassifier(**settings)
    for _ in range(6):
        for model in (ours, theirs):
            model.partial_fit(X, y, classes=np.unique(y))
    assert ours.n_iter_ == theirs.n_iter_ == 1 and ours.t_ == theirs.t_ == 6 * len(X)
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-4)


@pytest.mark.parametrize("layers", [{}, dict(dropout=0.3, batch_norm=True)], ids=["", "layers"])
@pytest.mark.parametrize("solver", ["sgd", "adam", "adamw"])
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_n_full_batch_partial_fits_train_as_an_n_epoch_fit(estimator, solver, layers):
    # scikit-learn's own expectation of its estimators, here bit for bit: each call
    # reshuffles from the first order while the fit reshuffles the last, and only
    # the rows' order inside the one batch differs.
    X, y = blobs() if estimator is MLPClassifier else regression()
    settings = dict(
        hidden_layer_sizes=(8,),
        solver=solver,
        batch_size=len(X),
        random_state=1,
        n_iter_no_change=np.inf,
        learning_rate_init=0.01,
        **layers,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        fitted = estimator(max_iter=20, **settings).fit(X, y)
    stepped = estimator(**settings)
    extra = {"classes": np.unique(y)} if estimator is MLPClassifier else {}
    for _ in range(20):
        stepped.partial_fit(X, y, **extra)
    for a, b in zip(fitted.coefs_ + fitted.intercepts_, stepped.coefs_ + stepped.intercepts_):
        assert_array_equal(a, b)
    assert fitted.loss_curve_ == stepped.loss_curve_


@pytest.mark.parametrize("solver", ["sgd", "adam", "adamw"])
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_a_cosine_fit_is_the_constant_one_with_its_rate_set_before_every_step(estimator, solver):
    # One full batch per epoch: a partial_fit per step, with the optimizer's rate
    # set by hand before each, repeats the fit whose graph steps the schedule.
    X, y = blobs() if estimator is MLPClassifier else regression()
    settings = dict(
        hidden_layer_sizes=(8,),
        solver=solver,
        batch_size=len(X),
        random_state=1,
        n_iter_no_change=1000,
        learning_rate_init=0.01,
        max_iter=12,
    )
    fitted = fit_quietly(estimator(learning_rate="cosine", **settings), X, y)
    stepped = estimator(**settings)
    extra = {"classes": np.unique(y)} if estimator is MLPClassifier else {}
    schedule = tarvok_core.CosineSchedule(12)
    for step in range(12):
        if step:  # the first step's rate is learning_rate_init itself
            stepped._optimizer.learning_rate = schedule.rate(step, np.float32(0.01))
        stepped.partial_fit(X, y, **extra)
    for a, b in zip(fitted.coefs_ + fitted.intercepts_, stepped.coefs_ + stepped.intercepts_):
        assert_array_equal(a, b)
    assert fitted.loss_curve_ == stepped.loss_curve_
    # The optimizer keeps learning_rate_init; the schedule has reached 0.
    assert fitted._optimizer.learning_rate == np.float32(0.01)
    assert fitted._graph.learning_rate == 0.0


@pytest.mark.parametrize("early_stopping", [False, True])
def test_cosine_spans_max_iter_epochs_of_the_rows_a_fit_trains_on(
    early_stopping, monkeypatch, capsys
):
    native = []
    run_native = tarvok._stochastic_run.StochasticRun.run_native
    monkeypatch.setattr(
        tarvok._stochastic_run.StochasticRun,
        "run_native",
        lambda run: (native.append(run), run_native(run))[1],
    )
    X, y = blobs()  # 150 rows; early stopping keeps 135 of them to train on
    settings = dict(
        hidden_layer_sizes=(8,),
        learning_rate="cosine",
        batch_size=45,
        max_iter=5,
        n_iter_no_change=1000,
        early_stopping=early_stopping,
        random_state=0,
    )
    model = fit_quietly(MLPClassifier(**settings), X, y)
    batches = 3 if early_stopping else 4
    assert model._graph.schedule.total_steps == 5 * batches == model._graph.step_count
    assert model._graph.learning_rate == 0.0
    # The epochs booked in Python (verbose prints from there) train as those run
    # natively; with early stopping both are booked in Python.
    assert len(native) == (0 if early_stopping else 1)
    printed = fit_quietly(MLPClassifier(verbose=True, **settings), X, y)
    capsys.readouterr()
    assert len(native) == (0 if early_stopping else 1)
    for a, b in zip(model.coefs_ + model.intercepts_, printed.coefs_ + printed.intercepts_):
        assert_array_equal(a, b)
    assert model.loss_curve_ == printed.loss_curve_


@pytest.mark.parametrize("solver", ["sgd", "adam", "adamw"])
def test_a_warm_start_refit_does_not_train_on_the_last_fits_gradients(solver):
    # A pickled copy holds no gradients; the network itself still holds its last
    # step's, which the new fit's first update must not add in.
    X, y = blobs()
    model = fit_quietly(
        MLPClassifier(hidden_layer_sizes=(8,), solver=solver, max_iter=5, random_state=0), X, y
    )
    copy = pickle.loads(pickle.dumps(model))
    for est in (model, copy):
        fit_quietly(est.set_params(warm_start=True), X, y)
    assert model.loss_curve_ == copy.loss_curve_
    for a, b in zip(model.coefs_ + model.intercepts_, copy.coefs_ + copy.intercepts_):
        assert_array_equal(a, b)


def test_partial_fit_takes_classes_missing_from_the_first_batch():
    X, y = blobs()
    model = MLPClassifier(hidden_layer_sizes=(8,), random_state=0)
    model.partial_fit(X[y < 2], y[y < 2], classes=[0, 1, 2])
    model.partial_fit(X, y)
    assert model.predict_proba(X).shape == (len(X), 3)


def test_warm_start_continues_from_the_fitted_weights():
    X, y = blobs()
    model = fit_quietly(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0), X, y)
    cold = list(model.loss_curve_)
    fit_quietly(model, X, y)
    assert model.loss_curve_ == cold  # a plain refit starts again from the seed
    fit_quietly(model.set_params(warm_start=True), X, y)
    # As in scikit-learn: n_iter_ counts this fit's epochs, loss_curve_ all of them.
    assert model.n_iter_ == 5 and model.loss_curve_[:5] == cold
    assert model.loss_curve_[5] < cold[0]
    with pytest.raises(ValueError, match=r"layer sizes \[4, 8, 3\].*\[4, 9, 3\]"):
        model.set_params(hidden_layer_sizes=(9,)).fit(X, y)
    with pytest.raises(ValueError, match="warm_start can only be used where `y` has the same"):
        model.set_params(hidden_layer_sizes=(8,)).fit(X[y < 2], y[y < 2])


@pytest.mark.parametrize("early_stopping", [True, False], ids=["turned on", "turned off"])
def test_a_warm_start_may_turn_early_stopping_on_or_off(early_stopping):
    X, y = blobs()
    model = fit_quietly(
        MLPClassifier(
            hidden_layer_sizes=(8,), max_iter=6, early_stopping=not early_stopping, random_state=0
        ),
        X,
        y,
    )
    fit_quietly(model.set_params(warm_start=True, early_stopping=early_stopping), X, y)
    assert len(model.loss_curve_) == 12 and model.n_iter_ == 6
    if early_stopping:
        # This fit's scores, one per epoch, start afresh from the fitted weights.
        assert len(model.validation_scores_) == 6
        assert model.best_validation_score_ == max(model.validation_scores_)
    else:
        assert model.best_loss_ == min(model.loss_curve_[6:])


# ------------------------------------------------------------------------ errors


# tarvok's extra options, each added to the option set that holds its key.
EXTRA_OPTIONS = {"'identity'": "'leaky_relu'", "'invscaling'": "'cosine'", "'lbfgs'": "'adamw'"}


def _sorted_sets(message, extras=None):
    def fix(match):
        items = match.group(1).split(", ")
        for key, extra in (extras or {}).items():
            if key in items:
                items.append(extra)
        return "{" + ", ".join(sorted(items)) + "}"

    return re.sub(r"\{([^{}]*)\}", fix, message)


@pytest.mark.parametrize(
    "params",
    [
        dict(activation="softplus"),
        dict(solver="newton"),
        dict(hidden_layer_sizes=(10, 0)),
        dict(hidden_layer_sizes=-3),
        dict(batch_size=0),
        dict(alpha=-1.0),
        dict(learning_rate="exponential"),
        dict(learning_rate_init=0),
        dict(power_t=-1),
        dict(max_iter=2.5),
        dict(momentum=1.5),
        dict(nesterovs_momentum="yes"),
        dict(validation_fraction=1.0),
        dict(beta_1=1.0),
        dict(beta_2=-0.1),
        dict(epsilon=0.0),
        dict(n_iter_no_change=0),
        dict(n_iter_no_change=2.5),
        dict(max_fun=0),
        dict(shuffle="yes"),
        dict(tol=-1),
    ],
    ids=lambda value: str(value),
)
@pytest.mark.parametrize("name", ["MLPClassifier", "MLPRegressor"])
def test_bad_parameters_raise_scikit_learns_errors(name, params):
    X, y = blobs(n_samples=30)
    with pytest.raises((ValueError, TypeError)) as theirs:
        getattr(neural_network, name)(**params).fit(X, y)
    with pytest.raises(type(theirs.value)) as ours:
        getattr(tarvok, name)(**params).fit(X, y)
    # Option sets print in hash order; our extra activation, schedule and solver are
    # among the options. Nothing else differs.
    assert _sorted_sets(str(ours.value)) == _sorted_sets(str(theirs.value), EXTRA_OPTIONS)
    if name == "MLPRegressor":
        with pytest.raises(ValueError, match="'loss' parameter of MLPRegressor must be"):
            MLPRegressor(loss="absolute_error").fit(X, y)


@pytest.mark.parametrize(
    "sizes, error, message",
    [
        ((3.5,), TypeError, r"hidden_layer_sizes must hold integers, got \[3\.5\]"),
        ((8, np.float64(4.0)), TypeError, r"must hold integers, got \[8, (np\.float64\()?4\.0"),
        (("a",), TypeError, r"hidden_layer_sizes must hold integers, got \['a'\]"),
        ((2**31,), ValueError, r"hidden_layer_sizes must be at most 2147483647"),
    ],
    ids=["fraction", "float-valued", "text", "wider-than-an-int"],
)
@pytest.mark.parametrize("name", ["MLPClassifier", "MLPRegressor"])
def test_layer_sizes_that_are_not_usable_integers_are_refused(name, sizes, error, message):
    # A fractional width used to be truncated silently, one beyond a C int to fail
    # with the engine's binding signature.
    X, y = blobs(n_samples=30)
    with pytest.raises(error, match=message):
        getattr(tarvok, name)(hidden_layer_sizes=sizes).fit(X, y)
    if error is TypeError:  # the type scikit-learn's own MLP raises for them
        with pytest.raises(TypeError):
            getattr(neural_network, name)(hidden_layer_sizes=sizes, max_iter=1).fit(X, y)


@pytest.mark.parametrize("name", ["MLPClassifier", "MLPRegressor"])
def test_a_batch_whose_sample_weights_sum_to_zero_is_refused_in_scikit_learns_words(name):
    # The first batch weighs nothing: its weighted mean used to turn every weight NaN,
    # and the error then blamed large input values.
    X, y = blobs(n_samples=90)
    weights = np.r_[np.zeros(30), np.ones(60)]
    params = dict(hidden_layer_sizes=(4,), batch_size=30, shuffle=False, max_iter=3)
    words = "Weights sum to zero, can't be normalized"
    with pytest.raises(ZeroDivisionError, match=words):
        getattr(neural_network, name)(**params).fit(X, y, sample_weight=weights)
    with pytest.raises(RuntimeError, match=words):
        getattr(tarvok, name)(**params).fit(X, y, sample_weight=weights)


def test_partial_fit_errors():
    X, y = blobs(n_samples=30)
    with pytest.raises(ValueError, match="classes must be passed on the first call to partial_fit"):
        MLPClassifier().partial_fit(X, y)
    model = MLPClassifier().partial_fit(X, y, classes=[0, 1, 2])
    with pytest.raises(ValueError, match=r"`y` has classes not in `self\.classes_`"):
        model.partial_fit(X, y + 1)
    with pytest.raises(ValueError, match=r"`classes=\[0, 1\]` is not the same"):
        model.partial_fit(X, y, classes=[0, 1])
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping=True"):
        MLPRegressor(early_stopping=True).partial_fit(X, y)
    lbfgs = MLPClassifier(solver="lbfgs")
    assert not hasattr(lbfgs, "partial_fit")
    with pytest.raises(AttributeError, match="has no attribute 'partial_fit'") as refused:
        lbfgs.partial_fit(X, y)
    assert "lbfgs is not stochastic" in str(refused.value.__cause__)


def _outcome(predict, X):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = predict(X)
        except Exception as error:
            return type(error), str(error), []
    return result.shape, None, [str(w.message) for w in caught]


@pytest.mark.parametrize(
    "make_input",
    [
        lambda X: X[:1].copy(),
        lambda X: X[:3].astype(np.float32),
        lambda X: np.asfortranarray(X[:3]),
        lambda X: np.where(np.arange(6) == 2, np.nan, X[:1]),
        lambda X: np.where(np.arange(6) == 1, np.inf, X[:2]),
        lambda X: np.full((1, 6), 3e38, np.float32),  # finite, but its sum overflows
        lambda X: np.full((1000, 6), 3e38, np.float32),
        lambda X: X[:2, :3],
        lambda X: X[:0],
        lambda X: X[0],
        lambda X: X[:2].astype(int),
        lambda X: pytest.importorskip("pandas").DataFrame(X[:2]),
    ],
    ids=[
        *("row", "float32", "fortran", "nan", "inf", "huge", "huge-many"),
        *("narrow", "empty", "1-D", "int", "frame"),
    ],
)
def test_prediction_inputs_are_checked_as_scikit_learn_checks_them(make_input):
    # Plain finite float arrays skip the full validation; every other input must
    # still meet scikit-learn's checks, messages and warnings.
    X, y = blobs(n_samples=60)
    X = np.hstack([X, X[:, :2]])
    ours = fit_quietly(MLPClassifier(max_iter=5, random_state=0), X, y)
    theirs = fit_quietly(neural_network.MLPClassifier(max_iter=5, random_state=0), X, y)
    for method in ("predict", "predict_proba"):
        got = _outcome(getattr(ours, method), make_input(X))
        expected = _outcome(getattr(theirs, method), make_input(X))
        assert got == expected


def _beyond_float32(X, container, sign):
    X = X.astype(np.float64)
    X[1, 2] = sign * 1e39  # finite in float64, an infinity in float32
    return sp.csr_matrix(X) if container == "csr" else X


@pytest.mark.parametrize("sign", [1, -1], ids=["positive", "negative"])
@pytest.mark.parametrize("container", ["dense", "csr"])
@pytest.mark.parametrize(
    "name, method",
    [
        ("MLPClassifier", "fit"),
        ("MLPClassifier", "predict"),
        ("MLPClassifier", "predict_proba"),
        ("MLPRegressor", "partial_fit"),
        ("MLPRegressor", "predict"),
        ("MLPRegressor", "score"),
    ],
)
def test_values_beyond_float32_are_refused_with_the_reason(name, method, container, sign):
    # The network computes in float32: predict used to return NaN probabilities and
    # the first class without a word, and fit to blame the solver.
    X, y = blobs(n_samples=60)
    estimator = getattr(tarvok, name)(max_iter=5, random_state=0)
    bad = _beyond_float32(X, container, sign)
    with pytest.raises(ValueError, match=r"Input X contains a value too large for float32"):
        if method in ("fit", "partial_fit"):
            getattr(estimator, method)(bad, y)
        else:
            fit_quietly(estimator, X, y)
            if method == "score":
                estimator.score(bad, y)
            else:
                getattr(estimator, method)(bad)


def test_float32_range_is_checked_on_every_path_of_prediction():
    X, y = blobs(n_samples=60)
    model = fit_quietly(MLPRegressor(max_iter=5, random_state=0), X, y.astype(float))
    many = np.tile(X, (40, 1))  # large enough for the summed finiteness check
    many[-1, 0] = 1e39
    for bad in (many, np.asfortranarray(many), many.tolist()):
        with pytest.raises(ValueError, match="too large for float32"):
            model.predict(bad)
    # The largest finite float32 values themselves are taken, in either dtype.
    edge = np.full((2, 4), float(np.finfo(np.float32).max))
    assert model.predict(edge).shape == model.predict(edge.astype(np.float32)).shape == (2,)
    with pytest.raises(ValueError, match="Input y contains a value too large for float32"):
        MLPRegressor(max_iter=5).fit(X, np.r_[1e39, y[1:]])


# ------------------------------------------------------------------- persistence


@pytest.mark.parametrize(
    "estimator, data, load_args, outputs",
    [
        (MLPClassifier, blobs(), lambda model: {"classes": model.classes_}, "predict_proba"),
        (MLPRegressor, regression(n_targets=2), lambda model: {}, "predict"),
    ],
    ids=["classifier", "regressor"],
)
@pytest.mark.parametrize("learning_rate", ["constant", "cosine"])
def test_save_then_load_predicts_the_same(
    tmp_path, estimator, data, load_args, outputs, learning_rate
):
    X, y = data
    model = fit_quietly(
        estimator(
            hidden_layer_sizes=(8, 4), max_iter=5, random_state=0, learning_rate=learning_rate
        ),
        X,
        y,
    )
    path = tmp_path / "model.tvk"
    model.save(path)
    restored = estimator(hidden_layer_sizes=(8, 4), learning_rate=learning_rate).load(
        path, **load_args(model)
    )
    expected = getattr(model, outputs)(X)
    assert_array_equal(getattr(restored, outputs)(X), expected)
    assert restored.n_features_in_ == X.shape[1]
    # Both the loaded and an unpickled estimator can go on training.
    unpickled = pickle.loads(pickle.dumps(model))
    assert_array_equal(getattr(unpickled, outputs)(X), expected)
    for copy in (restored, unpickled):
        copy.partial_fit(X, y)
    # A loaded network starts a new schedule; a pickled fit goes on with its own,
    # and a cosine one has reached its last step, whose rate is 0.
    assert not np.array_equal(getattr(restored, outputs)(X), expected)
    moved = not np.array_equal(getattr(unpickled, outputs)(X), expected)
    assert moved == (learning_rate == "constant")


def test_load_errors(tmp_path):
    X, y = blobs()
    model = fit_quietly(MLPClassifier(hidden_layer_sizes=(8,), max_iter=2), X, y)
    path = tmp_path / "model.tvk"
    model.save(path)
    weights_only = tmp_path / "weights.tvk"
    model._network.save_weights(str(weights_only))
    with pytest.raises(ValueError, match="load needs classes="):
        MLPClassifier(hidden_layer_sizes=(8,)).load(weights_only)
    with pytest.raises(ValueError, match="3 outputs but 4 classes need 4"):
        MLPClassifier(hidden_layer_sizes=(8,)).load(path, classes=list("abcd"))
    with pytest.raises(ValueError, match="3 outputs but 4 classes need 4"):
        MLPClassifier(hidden_layer_sizes=(8,)).load(weights_only, classes=list("abcd"))
    # The hidden widths are the file's, whatever hidden_layer_sizes said.
    assert MLPClassifier(hidden_layer_sizes=9).load(path).hidden_layer_sizes == (8,)
    garbage = tmp_path / "garbage.tvk"
    garbage.write_bytes(b"\x03" + b"\x00" * 40)
    with pytest.raises(ValueError, match="not the weights file of a dense network"):
        MLPRegressor().load(garbage)
    with pytest.raises(NotFittedError):
        MLPRegressor().save(tmp_path / "unfitted.tvk")


def test_import_tarvok_does_not_need_scikit_learn():
    code = "import sys, tarvok; assert 'sklearn' not in sys.modules; tarvok.MLPRegressor"
    subprocess.run([sys.executable, "-c", code], check=True)
