"""tarvok's MLPs as drop-in replacements for scikit-learn's: the same settings
give the same quality on every task kind, activation and solver, and what a
scikit-learn script relies on (sparse input, sample weights, multilabel and
multi-output targets, dtypes, partial_fit after fit, the lbfgs budget, early
stopping with NaN scores, the stopping rules' warnings and messages) behaves as
in scikit-learn."""

import contextlib
import io
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

import scipy.sparse as sp
from sklearn import neural_network
from sklearn.datasets import (
    load_breast_cancer,
    load_diabetes,
    load_digits,
    load_iris,
    load_wine,
    make_multilabel_classification,
    make_regression,
)
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import tarvok


def _scaled(X, y):
    return StandardScaler().fit_transform(X), y


def _digits():
    X, y = load_digits(return_X_y=True)
    return _scaled(X[::3], y[::3])  # a third of the rows keeps the table fast


def _diabetes():
    X, y = load_diabetes(return_X_y=True)
    return _scaled(X, (y - y.mean()) / y.std())


def _multilabel():
    return _scaled(
        *make_multilabel_classification(n_samples=300, n_features=10, n_classes=4, random_state=0)
    )


def _multi_output():
    X, y = make_regression(
        n_samples=300, n_features=8, n_informative=6, n_targets=3, noise=5.0, random_state=0
    )
    return _scaled(X, y / y.std(axis=0))


DATASETS = {
    "digits": ("MLPClassifier", _digits),
    "breast_cancer": ("MLPClassifier", lambda: _scaled(*load_breast_cancer(return_X_y=True))),
    "wine": ("MLPClassifier", lambda: _scaled(*load_wine(return_X_y=True))),
    "iris": ("MLPClassifier", lambda: _scaled(*load_iris(return_X_y=True))),
    "diabetes": ("MLPRegressor", _diabetes),
    "multilabel": ("MLPClassifier", _multilabel),
    "multi_output": ("MLPRegressor", _multi_output),
}
SOLVERS = {
    "adam": dict(solver="adam", learning_rate_init=0.01, max_iter=20),
    "sgd": dict(solver="sgd", learning_rate_init=0.05, max_iter=20),
    "lbfgs": dict(solver="lbfgs", max_iter=30),
}
ACTIVATIONS = ["identity", "logistic", "tanh", "relu"]
SEEDS = (0, 1)
# Accuracy (classifiers) or R² (regressors), averaged over the seeds. Both
# libraries start from the same weights and see the same batches, so the gap is
# float32 rounding carried through training; L-BFGS amplifies it most.
TOLERANCE = {"adam": 0.02, "sgd": 0.02, "lbfgs": 0.04}


@pytest.mark.parametrize("solver", sorted(SOLVERS))
@pytest.mark.parametrize("activation", ACTIVATIONS)
@pytest.mark.parametrize("dataset", sorted(DATASETS))
def test_same_settings_give_scikit_learns_quality(dataset, activation, solver):
    name, load = DATASETS[dataset]
    X, y = load()
    stratify = y if name == "MLPClassifier" and y.ndim == 1 else None
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, random_state=0, stratify=stratify
    )
    settings = dict(hidden_layer_sizes=(16,), activation=activation, **SOLVERS[solver])
    scores = {}
    for module in (tarvok, neural_network):
        seed_scores = []
        for seed in SEEDS:
            model = getattr(module, name)(random_state=seed, **settings)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                model.fit(X_train, y_train)
            seed_scores.append(model.score(X_test, y_test))
        scores[module.__name__] = np.mean(seed_scores)
    ours, theirs = scores["tarvok"], scores["sklearn.neural_network"]
    assert ours == pytest.approx(theirs, abs=TOLERANCE[solver]), scores


# Each setting changes what scikit-learn computes; the loss curve (and, with
# early stopping, the validation scores) must follow scikit-learn's, epoch by epoch.
SETTINGS = [
    dict(solver="adam", beta_1=0.5, beta_2=0.9, epsilon=1e-3),
    dict(solver="sgd", momentum=0.5, nesterovs_momentum=False),
    dict(solver="sgd", momentum=0.0),
    dict(solver="sgd", learning_rate="invscaling", power_t=0.3, learning_rate_init=0.5),
    dict(solver="sgd", learning_rate="adaptive", tol=0.5, n_iter_no_change=1),
    dict(solver="adam", shuffle=False),
    dict(solver="adam", batch_size=17),
    dict(solver="adam", batch_size=1000),
    dict(solver="adam", alpha=3.0),
    dict(solver="adam", activation="tanh", hidden_layer_sizes=(7, 5)),
    dict(solver="adam", activation="logistic"),
    dict(solver="adam", early_stopping=True, validation_fraction=0.3),
    dict(solver="sgd", early_stopping=True, n_iter_no_change=np.inf),
]


@pytest.mark.parametrize(
    "settings", SETTINGS, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items())
)
@pytest.mark.parametrize("name", ["MLPClassifier", "MLPRegressor"])
def test_each_setting_trains_as_scikit_learn_does(name, settings):
    X, y = load_iris(return_X_y=True) if name == "MLPClassifier" else _diabetes()
    if name == "MLPClassifier":
        X = StandardScaler().fit_transform(X)
    settings = {"hidden_layer_sizes": (8,), "max_iter": 15, "random_state": 0, **settings}
    if "learning_rate_init" not in settings:
        settings["learning_rate_init"] = 0.01
    models = []
    for module in (tarvok, neural_network):
        model = getattr(module, name)(**settings)
        if settings.get("batch_size", 0) > len(X):  # both warn, then clip
            with pytest.warns(UserWarning, match="It is going to be clipped"):
                models.append(_fit(model, X, y))
        else:
            models.append(_fit(model, X, y))
    ours, theirs = models
    assert ours.n_iter_ == theirs.n_iter_
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=2e-4)
    if settings.get("early_stopping"):
        np.testing.assert_allclose(ours.validation_scores_, theirs.validation_scores_, atol=2e-3)
        assert ours.best_validation_score_ == pytest.approx(theirs.best_validation_score_, abs=2e-3)
    for mine, reference in zip(ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_):
        np.testing.assert_allclose(mine, reference, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("early_stopping", [False, True])
def test_a_last_epoch_that_divides_the_step_still_ends_at_max_iter(early_stopping, verbose):
    # With a tol no epoch beats, the adaptive step is divided every second epoch
    # from the third: the fifth, max_iter, divides it and ends the fit.
    X, y = load_iris(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    settings = dict(
        hidden_layer_sizes=(8,),
        solver="sgd",
        learning_rate="adaptive",
        tol=10.0,
        n_iter_no_change=1,
        max_iter=5,
        random_state=0,
        early_stopping=early_stopping,
        verbose=verbose,
    )
    ends = []
    for module in (tarvok, neural_network):
        model = module.MLPClassifier(**settings)
        printed = io.StringIO()
        with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(printed):
            warnings.simplefilter("always")
            model.fit(X, y)
        # The loss and score lines differ in their last digits (float32).
        lines = [line for line in printed.getvalue().splitlines() if "did not improve" in line]
        warned = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
        ends.append((model.n_iter_, model._no_improvement_count, lines, warned))
    assert ends[0] == ends[1]
    assert ends[0][3] == [
        "Stochastic Optimizer: Maximum iterations (5) reached and the optimization hasn't "
        "converged yet."
    ]
    assert len(ends[0][2]) == (2 if verbose else 0)


# ------------------------------------------------------------- inputs and targets


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("solver", ["adam", "lbfgs"])
def test_sparse_input_trains_like_the_dense_array(fmt, solver):
    X, y = _digits()
    X[np.abs(X) < 0.5] = 0.0
    settings = dict(hidden_layer_sizes=(16,), solver=solver, max_iter=5, random_state=0)
    dense = _fit(tarvok.MLPClassifier(**settings), X, y)
    sparse = _fit(tarvok.MLPClassifier(**settings), sp.csr_matrix(X).asformat(fmt), y)
    np.testing.assert_allclose(
        sparse.predict_proba(sp.csr_matrix(X).asformat(fmt)), dense.predict_proba(X), atol=1e-5
    )


@pytest.mark.parametrize("shuffle", [True, False])
def test_sparse_input_is_densified_a_chunk_at_a_time(monkeypatch, shuffle):
    import tarvok._stochastic_run as run

    densified = []
    live = {"now": 0, "most": 0}
    original = run.dense_rows

    def recording(X, rows):
        block = original(X, rows)
        densified.append(block.shape[0])
        return block

    Loader = run.tc.DataLoader

    class CountedLoader(Loader):
        # Each loader holds its own dense copy of a chunk.
        def __init__(self, *args, **kwargs):
            Loader.__init__(self, *args, **kwargs)
            live["now"] += 1
            live["most"] = max(live["most"], live["now"])

        def __del__(self):
            live["now"] -= 1

    monkeypatch.setattr(run, "SPARSE_CHUNK_ROWS", 100)
    monkeypatch.setattr(run, "dense_rows", recording)
    monkeypatch.setattr(run.tc, "DataLoader", CountedLoader)
    X, y = _digits()
    _fit(
        tarvok.MLPClassifier(hidden_layer_sizes=(8,), batch_size=30, max_iter=2, shuffle=shuffle),
        sp.csr_matrix(X),
        y,
    )
    assert max(densified) <= 90 and sum(densified) > 2 * len(X) * 0.9
    # The chunk being trained on and the next one, never the whole epoch's.
    assert live["most"] <= 2


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["MLPClassifier", "MLPRegressor"])
def test_fitted_arrays_and_regression_predictions_keep_the_input_dtype(name, dtype):
    X, y = _diabetes()
    if name == "MLPClassifier":
        y = (y > 0).astype(int)
    model = _fit(getattr(tarvok, name)(hidden_layer_sizes=(8,), max_iter=3), X.astype(dtype), y)
    assert all(a.dtype == dtype for a in model.coefs_ + model.intercepts_)
    outputs = model.predict_proba(X) if name == "MLPClassifier" else model.predict(X)
    assert outputs.dtype == dtype


def test_multilabel_and_multi_output_shapes_follow_scikit_learn():
    X, Y = _multilabel()
    ours = _fit(tarvok.MLPClassifier(hidden_layer_sizes=(16,), max_iter=50, random_state=0), X, Y)
    theirs = _fit(
        neural_network.MLPClassifier(hidden_layer_sizes=(16,), max_iter=50, random_state=0), X, Y
    )
    assert ours.out_activation_ == theirs.out_activation_ == "logistic"
    assert ours.predict(X).shape == Y.shape and ours.predict_proba(X).shape == Y.shape
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-3)
    assert ours.score(X, Y) == pytest.approx(theirs.score(X, Y), abs=0.01)
    X, Y = _multi_output()
    ours = _fit(tarvok.MLPRegressor(hidden_layer_sizes=(16,), max_iter=30, random_state=0), X, Y)
    theirs = _fit(
        neural_network.MLPRegressor(hidden_layer_sizes=(16,), max_iter=30, random_state=0), X, Y
    )
    # The reported loss averages over the outputs, as scikit-learn's does.
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), atol=1e-3)


# L-BFGS's line search branches on exact comparisons, so float32 rounding sends it
# down another path after some 15 iterations here: its steps are compared before.
@pytest.mark.parametrize("solver, max_iter", [("adam", 30), ("sgd", 30), ("lbfgs", 10)])
def test_poisson_regression_matches_scikit_learn(solver, max_iter):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(200, 5))
    y = rng.poisson(np.exp(0.5 * X[:, 0] - 0.3 * X[:, 1]))
    settings = dict(
        loss="poisson", hidden_layer_sizes=(8,), solver=solver, max_iter=max_iter, random_state=0
    )
    ours = _fit(tarvok.MLPRegressor(**settings), X, y)
    theirs = _fit(neural_network.MLPRegressor(**settings), X, y)
    assert ours.out_activation_ == "exp" and ours.n_iter_ == theirs.n_iter_
    assert ours.loss_ == pytest.approx(theirs.loss_, rel=1e-3)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-3)


@pytest.mark.parametrize("solver", ["adam", "lbfgs"])
def test_sample_weights_follow_scikit_learn_and_weight_two_is_a_repeated_row(solver):
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    w = np.random.RandomState(0).randint(1, 3, len(X)).astype(float)
    settings = dict(hidden_layer_sizes=(8,), solver=solver, max_iter=20, random_state=0)
    ours = _fit(tarvok.MLPClassifier(**settings), X, y, sample_weight=w)
    theirs = _fit(neural_network.MLPClassifier(**settings), X, y, sample_weight=w)
    np.testing.assert_allclose(
        ours.loss_curve_ if solver != "lbfgs" else [ours.loss_],
        theirs.loss_curve_ if solver != "lbfgs" else [theirs.loss_],
        rtol=1e-3,
    )
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=2e-3)
    if solver == "lbfgs":  # full batch: weight 2 is the row counted twice
        repeated = _fit(
            tarvok.MLPClassifier(**settings),
            np.repeat(X, w.astype(int), axis=0),
            np.repeat(y, w.astype(int)),
        )
        np.testing.assert_allclose(ours.predict_proba(X), repeated.predict_proba(X), atol=1e-3)


# ------------------------------------------------------------------- training


def test_partial_fit_after_fit_continues_the_fitted_model():
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    results = []
    for module in (tarvok, neural_network):
        model = _fit(
            module.MLPClassifier(hidden_layer_sizes=(8,), max_iter=10, random_state=0), X, y
        )
        for _ in range(3):
            model.partial_fit(X, y)
        results.append(model)
    ours, theirs = results
    assert ours.n_iter_ == theirs.n_iter_ == 1 and ours.t_ == theirs.t_ == 13 * len(X)
    np.testing.assert_allclose(ours.loss_curve_, theirs.loss_curve_, rtol=1e-4)


def test_lbfgs_counts_iterations_and_function_calls_as_scikit_learn():
    X, y = _digits()
    for limits in (dict(max_iter=5), dict(max_iter=200, max_fun=7)):
        runs = []
        for module in (tarvok, neural_network):
            model = module.MLPClassifier(
                hidden_layer_sizes=(16,), solver="lbfgs", random_state=0, **limits
            )
            with pytest.warns(ConvergenceWarning, match="lbfgs failed to converge"):
                model.fit(X, y)
            runs.append(model)
        assert runs[0].n_iter_ == runs[1].n_iter_ <= limits["max_iter"]
        assert not hasattr(runs[0], "loss_curve_") and runs[0].loss_ == pytest.approx(
            runs[1].loss_, rel=1e-3
        )


def test_early_stopping_with_nan_scores_keeps_scikit_learns_bookkeeping():
    # A step so large that the regressor diverges: the validation score becomes
    # NaN, which scikit-learn counts as no worse (the count resets) and never as
    # the best, so training runs to max_iter and ends on the best finite epoch's
    # weights. (float32 overflows sooner than float64, so the first NaN epoch may
    # come earlier than in scikit-learn.)
    X, y = _diabetes()
    settings = dict(
        hidden_layer_sizes=(8,),
        solver="sgd",
        learning_rate_init=5.0,
        early_stopping=True,
        n_iter_no_change=2,
        max_iter=15,
        random_state=0,
    )
    runs = []
    for module in (tarvok, neural_network):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            runs.append(module.MLPRegressor(**settings).fit(X, y))
    ours, theirs = runs
    scores = np.array(ours.validation_scores_)
    assert np.isnan(scores[-3:]).all() and np.isnan(theirs.validation_scores_[-3:]).all()
    assert ours.n_iter_ == theirs.n_iter_ == settings["max_iter"]
    assert ours.best_validation_score_ == np.nanmax(scores)
    assert np.isfinite(ours.predict(X)).all()


def _fit(model, X, y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return model.fit(X, y, **kwargs)
