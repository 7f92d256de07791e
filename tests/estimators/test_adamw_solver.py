"""solver='adamw', a tarvok extra: the estimators train with PyTorch's AdamW
(decoupled weight decay ``weight_decay``, Adam's ``beta_1``, ``beta_2``, ``epsilon``
and ``learning_rate_init``) on scikit-learn's objective, ``alpha`` still its L2
penalty; every other solver ignores ``weight_decay``, so its fits keep their bits;
and a weight decay out of range is refused in scikit-learn's words."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.datasets import make_blobs, make_regression
from sklearn.exceptions import ConvergenceWarning

from tarvok import MLPClassifier, MLPRegressor

F32 = np.float32


def fit_quietly(model, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return model.fit(X, y)


def _regression():
    X, y = make_regression(n_samples=60, n_features=5, noise=1.0, random_state=0)
    return X, y / y.std()


@pytest.mark.parametrize(
    "settings",
    [
        dict(weight_decay=0.3, alpha=0.1, beta_1=0.8, beta_2=0.99, epsilon=1e-3),
        dict(weight_decay=0.0, alpha=0.0, batch_size=60),
        dict(weight_decay=2.0, alpha=1e-4, learning_rate_init=0.05),
    ],
    ids=["options", "no-decay-full-batch", "strong-decay"],
)
def test_a_fit_trains_as_pytorchs_adamw_on_scikit_learns_objective(settings):
    torch = pytest.importorskip("torch")
    X, y = _regression()
    settings = {
        "hidden_layer_sizes": (8,),
        "solver": "adamw",
        "batch_size": 20,
        "learning_rate_init": 0.01,
        "shuffle": False,
        "n_iter_no_change": np.inf,
        "random_state": 0,
        "beta_1": 0.9,
        "beta_2": 0.999,
        "epsilon": 1e-8,
        **settings,
    }
    model = MLPRegressor(warm_start=True, max_iter=1, **settings)
    fit_quietly(model, X, y)  # builds the network; these weights are replaced
    rng = np.random.default_rng(1)
    start = [rng.uniform(-0.5, 0.5, (5, 8)), rng.uniform(-0.5, 0.5, (8, 1))]
    biases = [rng.uniform(-0.1, 0.1, 8), rng.uniform(-0.1, 0.1, 1)]
    model.coefs_, model.intercepts_ = start, biases
    # A warm start keeps the weights and starts a new optimizer.
    fit_quietly(model.set_params(max_iter=12), X, y)

    layers = [torch.nn.Linear(5, 8).double(), torch.nn.Linear(8, 1).double()]
    with torch.no_grad():
        for layer, w, b in zip(layers, start, biases):
            layer.weight.copy_(torch.from_numpy(w.astype(F32).astype(float).T))
            layer.bias.copy_(torch.from_numpy(b.astype(F32).astype(float)))
    net = torch.nn.Sequential(layers[0], torch.nn.ReLU(), layers[1])
    # The float32 values the engine holds.
    held = {
        name: float(F32(settings[name]))
        for name in ("learning_rate_init", "beta_1", "beta_2", "epsilon", "weight_decay")
    }
    step = torch.optim.AdamW(
        net.parameters(),
        lr=held["learning_rate_init"],
        betas=(held["beta_1"], held["beta_2"]),
        eps=held["epsilon"],
        weight_decay=held["weight_decay"],
    )
    alpha, batch = settings["alpha"], settings["batch_size"]
    Xt, yt = torch.from_numpy(X), torch.from_numpy(y[:, None])
    curve = []
    for _ in range(12):
        total = 0.0
        for first in range(0, len(X), batch):
            rows = slice(first, first + batch)
            step.zero_grad()
            # Half the squared error over the batch, plus alpha / 2 times the
            # squared weights (not the biases) over the batch's rows.
            squares = sum((layer.weight**2).sum() for layer in layers)
            loss = (((net(Xt[rows]) - yt[rows]) ** 2).mean() + alpha * squares / batch) / 2
            loss.backward()
            step.step()
            total += loss.item() * batch
        curve.append(total / len(X))

    assert model.n_iter_ == 12
    np.testing.assert_allclose(model.loss_curve_[1:], curve, rtol=1e-4)
    for ours, layer, w in zip(model.coefs_, layers, start):
        theirs = layer.weight.detach().numpy().T
        assert np.abs(theirs - w).max() > 0.02
        np.testing.assert_allclose(ours, theirs, rtol=1e-4, atol=2e-5)
    for ours, layer in zip(model.intercepts_, layers):
        np.testing.assert_allclose(ours, layer.bias.detach().numpy(), rtol=1e-4, atol=2e-5)


@pytest.mark.parametrize("solver", ["adam", "sgd", "lbfgs"])
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_the_other_solvers_ignore_the_weight_decay(estimator, solver):
    if estimator is MLPClassifier:
        X, y = make_blobs(n_samples=90, centers=3, n_features=4, random_state=0)
    else:
        X, y = _regression()
    settings = dict(hidden_layer_sizes=(8,), solver=solver, max_iter=8, random_state=0)
    default = fit_quietly(estimator(**settings), X, y)
    other = fit_quietly(estimator(weight_decay=0.7, **settings), X, y)
    for a, b in zip(default.coefs_ + default.intercepts_, other.coefs_ + other.intercepts_):
        assert a.tobytes() == b.tobytes()
    # ...which 'adamw' does not.
    decayed = fit_quietly(estimator(**{**settings, "solver": "adamw", "weight_decay": 0.7}), X, y)
    undecayed = fit_quietly(estimator(**{**settings, "solver": "adamw", "weight_decay": 0.0}), X, y)
    assert not np.array_equal(decayed.coefs_[0], undecayed.coefs_[0])


@pytest.mark.parametrize(
    "value, shown", [(-0.1, "-0.1"), (np.inf, "inf"), (np.nan, "nan"), ("0.1", "'0.1'")]
)
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_a_weight_decay_out_of_range_is_refused_in_scikit_learns_words(estimator, value, shown):
    X, y = _regression()
    if estimator is MLPClassifier:
        y = y > 0
    # Checked with the other parameters, whichever the solver.
    with pytest.raises(ValueError) as refused:
        estimator(solver="lbfgs", weight_decay=value).fit(X, y)
    assert str(refused.value) == (
        f"The 'weight_decay' parameter of {estimator.__name__} must be a float in the range "
        f"[0.0, inf). Got {shown} instead."
    )
