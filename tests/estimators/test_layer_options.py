"""The estimators' layers beyond scikit-learn's: ``dropout`` (inverted dropout after
each hidden activation, off whenever the network evaluates), ``batch_norm`` (a batch
normalisation before each hidden activation, whose running statistics predict) and
``residual`` (skip connections between hidden layers of equal width). What each
computes, where its randomness comes from, what L-BFGS makes of batch statistics,
and the refusals."""

import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from numpy.testing import assert_array_equal
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler

import tarvok_core as tc
from tarvok import MLPClassifier, MLPRegressor
from tarvok._mlp_base import _BaseMLP

F32 = np.float32


def fit_quietly(model, X, y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return model.fit(X, y, **kwargs)


def classes():
    X, y = make_classification(
        n_samples=230, n_features=6, n_informative=4, n_classes=3, random_state=0
    )
    return StandardScaler().fit_transform(X), y


def targets():
    X, y = make_regression(n_samples=230, n_features=6, n_targets=2, random_state=0)
    return X, y / y.std(axis=0)


DATA = {MLPClassifier: classes, MLPRegressor: targets}


def weights_of(model):
    return model.coefs_ + model.intercepts_


def same_weights(a, b):
    return all(np.array_equal(x, y) for x, y in zip(weights_of(a), weights_of(b)))


def outputs(model, X):
    return model.predict_proba(X) if isinstance(model, MLPClassifier) else model.predict(X)


def reference_forward(model, X):
    """The network's outputs as the parameters' docs describe them, in NumPy:
    dense, batch normalisation by the running statistics, activation, and the
    previous layer's output added where the widths agree (not after the first)."""
    act = {"relu": lambda h: np.maximum(h, 0), "tanh": np.tanh, "identity": lambda h: h}
    h = X.astype(F32)
    norms = list(model._network.norms)
    for i, (W, b) in enumerate(zip(model.coefs_[:-1], model.intercepts_[:-1])):
        z = h @ W.astype(F32) + b.astype(F32)
        if model.batch_norm:
            norm = norms[i]
            scale, shift = (p.data for p in norm.parameters())
            z = (z - norm.running_mean) / np.sqrt(norm.running_var + F32(norm.epsilon))
            z = z * scale + shift
        z = act[model.activation](z)
        h = h + z if model.residual and i >= 1 and z.shape == h.shape else z
    return h @ model.coefs_[-1].astype(F32) + model.intercepts_[-1].astype(F32)


@pytest.mark.parametrize(
    "options",
    [
        dict(batch_norm=True),
        dict(residual=True),
        dict(batch_norm=True, residual=True, dropout=0.3),
        dict(batch_norm=True, residual=True, activation="tanh", solver="sgd"),
        dict(residual=True, activation="identity", solver="lbfgs"),
    ],
    ids=["batch-norm", "residual", "all-three", "tanh-sgd", "identity-lbfgs"],
)
def test_the_network_computes_what_the_parameters_describe(options):
    X, y = targets()
    # Skips where a width repeats after the first layer: layers 1 and 3, not 0 or 2.
    model = MLPRegressor(hidden_layer_sizes=(6, 6, 4, 4), max_iter=15, random_state=0, **options)
    fit_quietly(model, X, y)
    n_hidden = 4
    params = model._network.parameters()
    assert len(params) == 2 * (n_hidden + 1) + (2 * n_hidden if model.batch_norm else 0)
    # coefs_ and intercepts_ are the dense layers' alone.
    assert [w.shape for w in model.coefs_] == [(6, 6), (6, 6), (6, 4), (4, 4), (4, 2)]
    assert [b.shape for b in model.intercepts_] == [(6,), (6,), (4,), (4,), (2,)]
    if model.batch_norm:  # trained statistics, not the initial ones
        assert not np.allclose(model._network.norms[0].running_mean, 0)
    np.testing.assert_allclose(model.predict(X), reference_forward(model, X), rtol=1e-4, atol=1e-5)
    # ...which the other skip rule would not give.
    model.residual = not model.residual
    assert not np.allclose(model.predict(X), reference_forward(model, X), rtol=1e-3)


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
@pytest.mark.parametrize("dropout", [0.4, [0.0, 0.5]], ids=["every-layer", "per-layer"])
def test_a_dropout_fit_predicts_as_its_weights_do_without_dropout(estimator, dropout):
    X, y = DATA[estimator]()
    settings = dict(hidden_layer_sizes=(16, 16), max_iter=10, batch_size=64, random_state=0)
    model = fit_quietly(estimator(dropout=dropout, **settings), X, y)
    rates = [0.4, 0.4] if dropout == 0.4 else [0.5]
    assert [layer.p for layer in model._network.dropout_layers()] == pytest.approx(rates)
    # The same weights in a network that has no dropout at all.
    bare = fit_quietly(estimator(**{**settings, "max_iter": 1}), X, y)
    bare.coefs_, bare.intercepts_ = model.coefs_, model.intercepts_
    assert_array_equal(outputs(model, X), outputs(bare, X))
    assert model.score(X, y) == bare.score(X, y)
    # Dropout did train otherwise than no dropout.
    assert not same_weights(model, fit_quietly(estimator(**settings), X, y))


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_dropout_masks_come_from_random_state(estimator):
    X, y = DATA[estimator]()
    settings = dict(hidden_layer_sizes=(16, 16), dropout=0.3, max_iter=6, batch_size=64)
    first = fit_quietly(estimator(random_state=0, **settings), X, y)
    # The engine's generator plays no part: reseeding it changes nothing.
    tc.set_seed(12345)
    again = fit_quietly(estimator(random_state=0, **settings), X, y)
    assert same_weights(first, again) and first.loss_curve_ == again.loss_curve_
    # The seeds, one per dropout layer, are drawn right after the initial weights.
    rng = np.random.RandomState(0)
    sizes = [X.shape[1], 16, 16, first.n_outputs_]
    for fan_in, fan_out in zip(sizes[:-1], sizes[1:]):
        bound = np.sqrt(6 / (fan_in + fan_out))
        rng.uniform(-bound, bound, (fan_in, fan_out))
        rng.uniform(-bound, bound, fan_out)
    assert first._dropout == ((0.3, 0.3), tuple(rng.randint(0, 2**32, size=2, dtype=np.int64)))


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_verbose_epochs_train_as_the_native_ones(estimator, capsys):
    # Printing books each epoch in Python; without it the epochs run natively.
    X, y = DATA[estimator]()
    settings = dict(
        hidden_layer_sizes=(12, 12),
        dropout=0.2,
        batch_norm=True,
        residual=True,
        max_iter=6,
        batch_size=50,
        random_state=0,
    )
    quiet = fit_quietly(estimator(**settings), X, y)
    printed = fit_quietly(estimator(verbose=True, **settings), X, y)
    assert capsys.readouterr().out.count("Iteration") == 6
    assert same_weights(quiet, printed) and quiet.loss_curve_ == printed.loss_curve_
    assert_array_equal(quiet._network.state()[1], printed._network.state()[1])


def test_lbfgs_normalises_by_the_whole_training_set():
    X, y = targets()
    model = fit_quietly(
        MLPRegressor(
            hidden_layer_sizes=(8,),
            solver="lbfgs",
            batch_norm=True,
            alpha=0.0,
            max_iter=30,
            random_state=0,
        ),
        X,
        y,
    )
    # The running statistics are the training set's at the final weights: the
    # mean and the unbiased variance of the first dense layer's outputs.
    z = X.astype(F32) @ model.coefs_[0].astype(F32) + model.intercepts_[0].astype(F32)
    norm = model._network.norms[0]
    np.testing.assert_allclose(norm.running_mean[0], z.mean(axis=0), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(norm.running_var[0], z.var(axis=0, ddof=1), rtol=1e-4)
    # So predicting the training rows repeats the loss L-BFGS minimised, up to the
    # variance's correction (n - 1) / n.
    error = 0.5 * ((model.predict(X) - y) ** 2).mean()
    assert error == pytest.approx(model.loss_, rel=0.05)


def test_alpha_penalises_the_dense_weights_alone():
    X, y = targets()
    model = fit_quietly(
        MLPRegressor(
            hidden_layer_sizes=(8, 8), batch_norm=True, alpha=0.5, max_iter=5, random_state=0
        ),
        X,
        y,
    )
    network, loss = model._network, model._make_loss()
    X32, Y32 = X.astype(F32), y.astype(F32)
    penalised = tc.FullBatchObjective(network, loss, X32, Y32, regularizer=model._regularizer())
    bare = tc.FullBatchObjective(network, loss, X32, Y32)
    start = bare.get_parameters()
    difference = penalised.loss_and_gradient(start)[0] - bare.loss_and_gradient(start)[0]
    squares = sum(float((w.astype(np.float64) ** 2).sum()) for w in model.coefs_)
    # Batch normalisation's scales (near 1, 16 of them) are not penalised.
    assert difference == pytest.approx(0.5 * 0.5 * squares / len(X), rel=1e-4)


def test_batch_norm_starts_from_the_plain_networks_initial_weights(monkeypatch):
    # The dense layers draw from random_state in scikit-learn's order; a batch
    # normalisation draws nothing and starts at scale 1, shift 0.
    monkeypatch.setattr(_BaseMLP, "_fit_stochastic", lambda *args: None)
    X, y = classes()
    plain = MLPClassifier(hidden_layer_sizes=(8, 8), random_state=0).fit(X, y)
    normalised = MLPClassifier(hidden_layer_sizes=(8, 8), batch_norm=True, random_state=0)
    normalised.fit(X, y)
    assert same_weights(plain, normalised)
    for norm in normalised._network.norms:
        scale, shift = (p.data for p in norm.parameters())
        assert_array_equal(scale, np.ones((1, 8))) and assert_array_equal(shift, np.zeros((1, 8)))


def test_batch_norms_running_statistics_round_trip(tmp_path):
    X, y = classes()
    model = fit_quietly(
        MLPClassifier(hidden_layer_sizes=(8, 8), batch_norm=True, max_iter=5, random_state=0), X, y
    )
    state = model._network.state()
    assert not np.allclose(state[0], 0) and not np.allclose(state[1], 1)
    path = tmp_path / "model.tvk"
    model.save(path)
    for copy in (
        pickle.loads(pickle.dumps(model)),
        MLPClassifier(batch_norm=True).load(path),
    ):
        for a, b in zip(copy._network.state(), state):
            assert_array_equal(a, b)
        assert_array_equal(copy.predict_proba(X), model.predict_proba(X))


def test_a_warm_start_keeps_the_statistics_and_draws_new_masks():
    X, y = classes()
    settings = dict(hidden_layer_sizes=(8, 8), batch_norm=True, max_iter=3, random_state=0)
    model = fit_quietly(MLPClassifier(warm_start=True, dropout=0.2, **settings), X, y)
    seeds = model._dropout[1]
    # A copy whose statistics are put back at their start: the running statistics
    # play no part in training steps, but the warm start goes on from the model's.
    reset = pickle.loads(pickle.dumps(model))
    reset._restore(reset._snapshot()[0], [np.zeros((1, 8)), np.ones((1, 8))] * 2)
    fit_quietly(model, X, y)
    fit_quietly(reset, X, y)
    assert len(model.loss_curve_) == 6 and same_weights(model, reset)
    for kept, restarted in zip(model._network.state(), reset._network.state()):
        assert np.abs(kept - restarted).max() > 1e-3
    # Each fit draws its seeds afresh: a warm start draws no initial weights first.
    assert model._dropout[1] == tuple(np.random.RandomState(0).randint(0, 2**32, 2, np.int64))
    assert model._dropout[1] != seeds
    # The rates are the parameter's when a fit starts.
    fit_quietly(model.set_params(dropout=[0.0, 0.6]), X, y)
    assert [layer.p for layer in model._network.dropout_layers()] == pytest.approx([0.6])


# ---------------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "params, error, message",
    [
        (
            dict(dropout=1.0),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like. Got 1.0 instead.",
        ),
        (
            dict(dropout=-0.1),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like. Got -0.1 instead.",
        ),
        (
            dict(dropout="0.1"),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like. Got '0.1' instead.",
        ),
        (
            dict(dropout=[0.1, 1.0]),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like of such floats, one per hidden layer. Got [0.1, 1.0] instead.",
        ),
        (
            dict(dropout=[0.1, float("nan")]),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like of such floats, one per hidden layer. Got [0.1, nan] instead.",
        ),
        (
            dict(dropout=(0.1, "a")),
            ValueError,
            "The 'dropout' parameter of {name} must be a float in the range [0.0, 1.0) or an "
            "array-like of such floats, one per hidden layer. Got (0.1, 'a') instead.",
        ),
        (
            dict(dropout=[0.1, 0.2, 0.3]),
            ValueError,
            "dropout has 3 rates but hidden_layer_sizes has 2 hidden layers: give one rate per "
            "hidden layer, or one float for all of them.",
        ),
        (
            dict(dropout=0.2, solver="lbfgs"),
            ValueError,
            "dropout=0.2 needs a stochastic solver ('sgd', 'adam' or 'adamw'): solver='lbfgs' "
            "minimises one full-batch loss, which a fresh dropout mask would change at every "
            "evaluation. Set dropout=0.0 or choose a stochastic solver.",
        ),
        (
            dict(batch_norm="yes"),
            ValueError,
            "The 'batch_norm' parameter of {name} must be an instance of 'bool' or an instance "
            "of 'numpy.bool'. Got 'yes' instead.",
        ),
        (
            dict(residual=1),
            ValueError,
            "The 'residual' parameter of {name} must be an instance of 'bool' or an instance "
            "of 'numpy.bool'. Got 1 instead.",
        ),
        (
            dict(batch_norm=True, batch_size=57),
            ValueError,
            "batch_norm=True normalises each training batch by its own mean and variance, which "
            "takes at least 2 rows, but 172 training rows in batches of 57 leave a last batch "
            "of 1 row; choose another batch_size.",
        ),
    ],
    ids=[
        "one",
        "negative",
        "text",
        "list-with-one",
        "list-with-nan",
        "list-with-text",
        "wrong-length",
        "lbfgs",
        "batch-norm-text",
        "residual-int",
        "one-row-batch",
    ],
)
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_bad_settings_are_refused_in_scikit_learns_words(estimator, params, error, message):
    X, y = DATA[estimator]()
    model = estimator(hidden_layer_sizes=(8, 8), max_iter=2, **params)
    with pytest.raises(error) as refused:
        # 172 rows: batches of 57 leave one over.
        fit_quietly(model, X[:172], y[:172])
    assert str(refused.value) == message.format(name=estimator.__name__)


def test_a_single_row_is_refused_for_batch_norm_with_every_solver():
    X, y = targets()
    for solver in ("lbfgs", "adam"):
        with pytest.raises(ValueError, match=r"but the fit trains on n_samples=1 row"):
            MLPRegressor(solver=solver, batch_norm=True).fit(X[:1], y[:1])
    # partial_fit too, on a row at a time.
    with pytest.raises(ValueError, match=r"n_samples=1"):
        MLPRegressor(batch_norm=True).partial_fit(X[:1], y[:1])


@pytest.mark.parametrize(
    "change", [dict(batch_norm=True), dict(residual=True)], ids=["batch-norm", "residual"]
)
def test_a_warm_start_refuses_other_layers(change):
    X, y = classes()
    model = fit_quietly(
        MLPClassifier(hidden_layer_sizes=(8, 8), warm_start=True, max_iter=2, random_state=0), X, y
    )
    with pytest.raises(
        ValueError,
        match=rf"The fitted network has batch_norm=False and residual=False, but the parameters "
        rf"now ask for batch_norm={change.get('batch_norm', False)} and residual="
        rf"{change.get('residual', False)}; set warm_start=False to start over",
    ):
        model.set_params(**change).fit(X, y)
