"""Fits trained side by side in one group end bit for bit as the same fits made
one at a time: weights, loss curves, iteration counts, best losses and validation
scores, across solvers, schedules, early stopping, partial batches and task kinds,
with members stopping at different epochs and members that fail. Also the
engine's group trainer's refusals."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone
from sklearn.datasets import make_classification, make_multilabel_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from support.models import Sequential, dense

import tarvok
import tarvok_core as tc
from tarvok._side_by_side import fit_side_by_side

FITTED = ("n_iter_", "loss_curve_", "best_loss_", "validation_scores_", "t_")


def _assert_same_fit(grouped, alone):
    for a, b in zip(grouped.coefs_ + grouped.intercepts_, alone.coefs_ + alone.intercepts_):
        np.testing.assert_array_equal(a, b)
    for name in FITTED:
        assert getattr(grouped, name) == getattr(alone, name), name


def _classification(n_classes):
    X, y = make_classification(
        n_samples=230, n_features=12, n_informative=8, n_classes=n_classes, random_state=0
    )
    return StandardScaler().fit_transform(X), y


def _multilabel():
    X, y = make_multilabel_classification(n_samples=230, n_features=12, n_classes=3, random_state=0)
    return StandardScaler().fit_transform(X), y


def _regression():
    X, y = make_regression(n_samples=230, n_features=12, n_targets=2, noise=3.0, random_state=0)
    return StandardScaler().fit_transform(X), y / y.std(axis=0)


# Members of one group: both solvers, every schedule, momentum with and without
# Nesterov, early stopping, a batch size that leaves a short last batch, no
# shuffling, and tolerances that stop members at different epochs.
MEMBERS = [
    {"solver": "adam", "batch_size": 32},
    {"solver": "adam", "batch_size": 50, "alpha": 1e-2, "tol": 1e-2, "n_iter_no_change": 2},
    {"solver": "adam", "early_stopping": True, "validation_fraction": 0.2},
    {"solver": "sgd", "learning_rate": "invscaling", "momentum": 0.5},
    {"solver": "sgd", "learning_rate": "adaptive", "nesterovs_momentum": False, "tol": 1e-3},
    {"solver": "sgd", "learning_rate": "constant", "shuffle": False, "batch_size": 64},
    {"solver": "adam", "hidden_layer_sizes": (7, 5), "activation": "tanh", "random_state": 3},
]

TASKS = {
    "binary": (tarvok.MLPClassifier, lambda: _classification(2)),
    "multiclass": (tarvok.MLPClassifier, lambda: _classification(3)),
    "multilabel": (tarvok.MLPClassifier, _multilabel),
    "regression": (tarvok.MLPRegressor, _regression),
}


@pytest.fixture(params=[1, 2], ids=["1 thread", "2 threads"])
def threads(request):
    """The engine's thread limit: one thread fits a group's members in turn, more
    share its epochs out."""
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(request.param)
    yield request.param
    tarvok.set_num_threads(before)


@pytest.mark.parametrize("task", TASKS)
def test_a_group_fits_every_member_as_its_own_fit_would(task, threads):
    model, data = TASKS[task]
    X, y = data()
    base = model(hidden_layer_sizes=(9,), max_iter=25, random_state=0)
    members = [clone(base).set_params(**params) for params in MEMBERS]
    alone = [clone(m) for m in members]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        errors = fit_side_by_side(members, [(X, y, None)] * len(members))
        for est in alone:
            est.fit(X, y)
    assert errors == [None] * len(members)
    for grouped, single in zip(members, alone):
        _assert_same_fit(grouped, single)
        np.testing.assert_array_equal(grouped.predict(X), single.predict(X))
    # The table is only worth something if members did stop at different epochs.
    assert len({m.n_iter_ for m in members}) > 1


def test_members_with_their_own_rows_and_sample_weights(threads):
    X, y = _classification(3)
    rng = np.random.RandomState(0)
    data = [
        (X[:150], y[:150], None),
        (X[40:], y[40:], rng.uniform(0.5, 2.0, len(X) - 40)),
        (X[::2], y[::2], None),
    ]
    base = tarvok.MLPClassifier(hidden_layer_sizes=(8,), max_iter=15, batch_size=20, random_state=1)
    members = [clone(base) for _ in data]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, data) == [None] * 3
        for est, (Xm, ym, w) in zip(members, data):
            _assert_same_fit(est, clone(base).fit(Xm, ym, sample_weight=w))


def test_a_failing_member_leaves_the_others_to_finish(threads):
    X, y = _classification(2)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(6,), max_iter=10, random_state=0)
    members = [clone(base), clone(base).set_params(alpha=-1.0), clone(base).set_params(alpha=1e-3)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        errors = fit_side_by_side(members, [(X, y, None)] * 3)
        assert errors[0] is None and errors[2] is None
        assert isinstance(errors[1], ValueError) and "alpha" in str(errors[1])
        _assert_same_fit(members[0], clone(base).fit(X, y))
        _assert_same_fit(members[2], clone(base).set_params(alpha=1e-3).fit(X, y))


def test_members_a_group_cannot_train_are_fitted_on_their_own():
    sp = pytest.importorskip("scipy.sparse")
    X, y = _classification(2)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(6,), max_iter=8, random_state=0)
    members = [clone(base).set_params(solver="lbfgs"), clone(base), clone(base)]
    data = [(X, y, None), (sp.csr_matrix(X), y, None), (X, y, None)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, data) == [None] * 3
        for est, (Xm, ym, _) in zip(members, data):
            alone = clone(est).fit(Xm, ym)
            for a, b in zip(est.coefs_, alone.coefs_):
                np.testing.assert_array_equal(a, b)


def _traced_graph(seed=0, rows=40):
    """A graph traced on a loader of `rows` rows (its first batch trained), the
    loader and the model; the same seed gives the same three."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = rng.normal(size=(rows, 1)).astype(np.float32)
    model = Sequential(
        dense(rng.normal(size=(4, 3)), rng.normal(size=(1, 3))),
        tc.ReLULayer(),
        dense(rng.normal(size=(3, 1)), [[0.0]]),
    )
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    loader = tc.IndexedDataLoader(X, y, 10)
    graph.trace_batch(loader)
    return graph, loader, model


def _same_weights(a, b):
    for p, q in zip(a.parameters(), b.parameters()):
        np.testing.assert_array_equal(p.data, q.data)


def test_the_trainer_trains_each_member_as_fast_loop_would():
    (g1, l1, m1), (g2, l2, m2) = _traced_graph(0), _traced_graph(1)
    (h1, k1, n1), (h2, k2, n2) = _traced_graph(0), _traced_graph(1)
    rows = np.arange(39, -1, -1)
    trainer = tc.SideBySideTrainer([g1, g2])
    assert len(trainer) == 2
    # Member 0 trains the rest of its traced epoch; member 1 a reversed selection.
    results = trainer.train_epoch([[(l1, None)], [(l2, rows)]])
    k2.select(rows)
    assert results == [[h1.fast_loop(k1)], [h2.fast_loop(k2)]]
    _same_weights(m1, n1)
    _same_weights(m2, n2)
    # An empty list leaves a member alone.
    assert trainer.train_epoch([[], []]) == [[], []]


def test_the_trainer_refuses_what_would_mix_members_up():
    (g1, l1, m1), (g2, _, _) = _traced_graph(0), _traced_graph(1)
    untraced = tc.JITGraph(m1, tc.SGD(0.01), tc.MSELoss())
    with pytest.raises(ValueError, match="has not been traced"):
        tc.SideBySideTrainer([untraced])
    with pytest.raises(ValueError, match="already in the group"):
        tc.SideBySideTrainer([g1, g1])
    trainer = tc.SideBySideTrainer([g1, g2])
    with pytest.raises(ValueError, match="another member uses"):
        trainer.train_epoch([[(l1, None)], [(l1, None)]])
    with pytest.raises(ValueError, match="got parts for 1 members"):
        trainer.train_epoch([[(l1, None)]])
    plain = tc.DataLoader(np.ones((4, 4), np.float32), np.ones((4, 1), np.float32), 2)
    with pytest.raises(TypeError, match="only an IndexedDataLoader"):
        trainer.train_epoch([[(plain, np.arange(4))], []])
    with pytest.raises(TypeError, match="pair"):
        trainer.train_epoch([[l1], []])


def test_a_member_failing_in_the_engine_lets_the_others_finish_the_epoch():
    (g1, l1, _), (g2, l2, m2) = _traced_graph(0), _traced_graph(1)
    (h2, k2, n2) = _traced_graph(1)
    trainer = tc.SideBySideTrainer([g1, g2])
    with pytest.raises(IndexError):
        trainer.train_epoch([[(l1, np.array([0, 99]))], [(l2, None)]])
    h2.fast_loop(k2)
    _same_weights(m2, n2)
