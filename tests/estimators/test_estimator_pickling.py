"""Estimators moved between processes: pickled fitted or not, the optimizer's
state included, so that training after the round trip repeats the uninterrupted run
bit for bit."""

import copy
import multiprocessing
import operator
import pickle
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

pytest.importorskip("sklearn")

from numpy.testing import assert_array_equal
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning

import tarvok_core as tc
from tarvok import MLPClassifier, MLPRegressor, _state


def classes_data():
    # 230 rows: batches of 64 leave a short last batch, which has a loader of its own.
    X, y = make_classification(
        n_samples=230, n_features=6, n_informative=4, n_classes=3, random_state=0
    )
    return X, y


def regression_data():
    X, y = make_regression(n_samples=230, n_features=6, n_targets=2, random_state=0)
    return X, y / np.std(y)


CASES = {
    "classifier": (MLPClassifier, classes_data, {"classes": [0, 1, 2]}),
    "regressor": (MLPRegressor, regression_data, {}),
}


def pickled(model):
    return pickle.loads(pickle.dumps(model))


# The SGD schedules move the step size between epochs: a copy goes on from the
# moved one (adaptive: every epoch counts as no improvement, so it is divided).
SOLVERS = {
    "adam": {"solver": "adam"},
    "adamw": {"solver": "adamw", "weight_decay": 0.1},
    "sgd": {"solver": "sgd"},
    "sgd invscaling": {"solver": "sgd", "learning_rate": "invscaling"},
    "sgd adaptive": {
        "solver": "sgd",
        "learning_rate": "adaptive",
        "n_iter_no_change": 1,
        "tol": 1e3,
    },
    # The graph's schedule goes on from the step it had reached.
    "adam cosine": {"solver": "adam", "learning_rate": "cosine", "max_iter": 6},
    "sgd cosine": {"solver": "sgd", "learning_rate": "cosine", "max_iter": 6},
    # A copy's dropout generators go on from where the original's stood, and its
    # batch normalisations from the running statistics they had reached.
    "adam layers": {
        "solver": "adam",
        "hidden_layer_sizes": (16, 16),
        "dropout": [0.2, 0.4],
        "batch_norm": True,
        "residual": True,
    },
    "sgd dropout": {"solver": "sgd", "dropout": 0.3, "learning_rate": "cosine", "max_iter": 6},
}


def train(case, solver, steps):
    """Runs `steps` on a new estimator: 'fit', 'partial_fit', or a way to copy it."""
    estimator, data, first_call = CASES[case]
    X, y = data()
    settings = {"hidden_layer_sizes": (16, 8), "batch_size": 64, "random_state": 0}
    model = estimator(**{**settings, **SOLVERS[solver]})
    for step in steps:
        if step == "fit":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                model.set_params(max_iter=3).fit(X, y)
        elif step == "partial_fit":
            model.partial_fit(X, y, **first_call)
        else:
            model = {"pickle": pickled, "deepcopy": copy.deepcopy}[step](model)
    return model


def assert_same_training(a, b):
    for name in ("coefs_", "intercepts_"):
        for x, y in zip(getattr(a, name), getattr(b, name)):
            assert_array_equal(x, y)
    assert a.loss_curve_ == b.loss_curve_
    assert (a.n_iter_, a.t_) == (b.n_iter_, b.t_)
    for x, y in zip(a._network.state(), b._network.state()):
        assert_array_equal(x, y)


PF = "partial_fit"


@pytest.mark.parametrize("solver", sorted(SOLVERS))
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize(
    "steps",
    [
        ["pickle", PF, PF, PF, PF],
        [PF, PF, "pickle", PF, PF],
        [PF, "pickle", "pickle", PF, "deepcopy", PF, PF],
        ["fit", "pickle", PF, PF],
    ],
    ids=["unfitted", "after-two", "repeated", "after-fit"],
)
def test_partial_fit_after_a_round_trip_repeats_the_uninterrupted_run(case, solver, steps):
    uninterrupted = train(case, solver, [s for s in steps if s in ("fit", PF)])
    assert_same_training(train(case, solver, steps), uninterrupted)


def test_round_trip_keeps_adam_state_and_predictions():
    model = train("classifier", "adam", [PF, PF])
    X, _ = classes_data()
    copy_ = pickled(model)
    assert_array_equal(copy_.predict_proba(X), model.predict_proba(X))
    step, m, v = model._optimizer.get_state()
    name, (step_, m_, v_), rate, graph_steps = copy_._optimizer_state
    assert (name, step_, graph_steps) == ("ScaledStepAdam", step, step) and step == 2 * 4
    assert rate == model._optimizer.learning_rate
    for a, b in zip(m + v, m_ + v_):
        assert_array_equal(a, b)


def test_refit_and_load_after_a_round_trip_start_adam_afresh(tmp_path):
    # The saved moments belong to the training they came from: neither a new fit
    # nor weights read from a file continue it.
    X, y = classes_data()
    path = tmp_path / "weights.tvk"
    model = train("classifier", "adam", [PF, PF])
    model.save(path)
    fresh = MLPClassifier(hidden_layer_sizes=(16, 8), batch_size=64, random_state=0)
    fresh.load(path, classes=[0, 1, 2]).partial_fit(X, y)
    loaded = pickled(model).load(path).partial_fit(X, y)
    assert_same_training(loaded, fresh.set_params())
    assert loaded._optimizer.get_state()[0] == 4  # one epoch of four batches


def test_continues_in_another_process():
    # A spawned interpreter receives the pickled estimator, trains two more epochs
    # and sends it back.
    X, y = classes_data()
    local = train("classifier", "adam", [PF, PF, PF, PF])
    model = train("classifier", "adam", [PF, PF])
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(1, mp_context=context) as pool:
        for _ in range(2):
            model = pool.submit(operator.methodcaller("partial_fit", X, y), model).result(120)
    assert_same_training(model, local)


@pytest.mark.parametrize("keys", [1, 2, 7, 20, 21])
def test_dropout_generators_are_brought_to_where_the_steps_left_them(monkeypatch, keys):
    # A dropout layer made again from its seed draws as many keys as the original
    # drew training steps, natively and in loaders of a few rows here.
    monkeypatch.setattr(_state, "_DRAWER_ROWS", 7)

    def next_mask(layer):
        tape = tc.Tape()
        return layer(tape, tape.push_tensor(np.ones((1, 256), np.float32), False)).data.copy()

    stepped = [tc.DropoutLayer(0.5, seed=seed) for seed in (3, 4)]
    for layer in stepped:
        for _ in range(keys):
            next_mask(layer)
    advanced = [tc.DropoutLayer(0.5, seed=seed) for seed in (3, 4)]
    _state.advance_dropout(advanced, keys)
    for a, b in zip(advanced, stepped):
        assert_array_equal(next_mask(a), next_mask(b))
