"""Fits trained side by side in one group end bit for bit as the same fits made
one at a time: weights, loss curves, iteration counts, best losses and validation
scores, across solvers, schedules, early stopping, partial batches and task kinds,
with members stopping at different epochs and members that fail. Also the
engine's group trainer's refusals."""

import contextlib
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone
from sklearn.datasets import make_classification, make_multilabel_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from support.models import Sequential, UsedTwice, clipped, dense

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


# Members of one group: every stochastic solver, every schedule (cosine too),
# momentum with and without Nesterov, early stopping, a batch size that leaves a
# short last batch, no shuffling, tolerances that stop members at different
# epochs, and layers beyond dense ones (dropout, whose masks each member draws from
# generators of its own, batch normalisation and skip connections).
MEMBERS = [
    {"solver": "adam", "batch_size": 32},
    {"solver": "adam", "batch_size": 50, "alpha": 1e-2, "tol": 1e-2, "n_iter_no_change": 2},
    {"solver": "adam", "early_stopping": True, "validation_fraction": 0.2},
    {"solver": "sgd", "learning_rate": "invscaling", "momentum": 0.5},
    {"solver": "sgd", "learning_rate": "adaptive", "nesterovs_momentum": False, "tol": 1e-3},
    {"solver": "sgd", "learning_rate": "constant", "shuffle": False, "batch_size": 64},
    {"solver": "adam", "hidden_layer_sizes": (7, 5), "activation": "tanh", "random_state": 3},
    {"solver": "sgd", "learning_rate": "cosine", "batch_size": 50},
    {"solver": "adam", "learning_rate": "cosine", "early_stopping": True},
    {"solver": "adamw", "weight_decay": 0.1, "batch_size": 32, "alpha": 1e-2},
    {
        "solver": "adam",
        "hidden_layer_sizes": (9, 9),
        "dropout": 0.3,
        "batch_norm": True,
        "residual": True,
        "batch_size": 32,
    },
    {"solver": "sgd", "dropout": [0.5], "early_stopping": True, "batch_norm": True},
    {"solver": "adamw", "hidden_layer_sizes": (9, 9), "dropout": [0.0, 0.2], "residual": True},
]

TASKS = {
    "binary": (tarvok.MLPClassifier, lambda: _classification(2)),
    "multiclass": (tarvok.MLPClassifier, lambda: _classification(3)),
    "multilabel": (tarvok.MLPClassifier, _multilabel),
    "regression": (tarvok.MLPRegressor, _regression),
}


@contextlib.contextmanager
def _engine_threads(count):
    """The engine's thread limit set to `count`, and put back afterwards."""
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(count)
    try:
        yield count
    finally:
        tarvok.set_num_threads(before)


@pytest.fixture(params=[1, 2], ids=["1 thread", "2 threads"])
def threads(request):
    """The engine's thread limit: one thread fits a group's members in turn, more
    share its epochs out."""
    with _engine_threads(request.param):
        yield request.param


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


# Candidates of one fold of a search: the same rows, seed, batches and network,
# differing in what only steps the weights (solver, schedule, momentum, penalty,
# step size) and in when they stop.
LOCKSTEP_MEMBERS = [
    {"solver": "adam"},
    {"solver": "adam", "alpha": 1e-2, "learning_rate_init": 3e-3},
    {"solver": "adam", "tol": 1.0, "n_iter_no_change": 2},
    {"solver": "adamw", "weight_decay": 0.1, "learning_rate": "cosine"},
    {"solver": "sgd", "learning_rate": "invscaling", "momentum": 0.5},
    {"solver": "sgd", "learning_rate": "adaptive", "nesterovs_momentum": False, "tol": 1e-3},
    {"solver": "sgd", "learning_rate": "cosine", "learning_rate_init": 0.01},
]


def _lockstep_spy(monkeypatch):
    """Records the group sizes of every lockstep call."""
    calls = []
    run = tc.StochasticEpochs.run_in_lockstep

    def spy(groups, epochs=0):
        calls.append([len(group) for group in groups])
        return run(groups, epochs)

    monkeypatch.setattr(tc.StochasticEpochs, "run_in_lockstep", spy)
    return calls


@pytest.fixture(params=[1, 3], ids=["1 thread", "3 threads"])
def lockstep_threads(request):
    with _engine_threads(request.param):
        yield request.param


@pytest.fixture
def one_thread():
    """One thread, on which a lockstep group stays whole."""
    with _engine_threads(1):
        yield


@pytest.mark.parametrize(
    "hidden", [(9,), (700,)], ids=["small: batch by batch", "large: part by part"]
)
@pytest.mark.parametrize("batch_size", [32, 230], ids=["short last batch", "full batch"])
@pytest.mark.parametrize("task", TASKS)
def test_fits_that_read_the_same_rows_train_in_lockstep_each_as_its_own_fit(
    task, batch_size, hidden, lockstep_threads, monkeypatch
):
    model, data = TASKS[task]
    X, y = data()
    base = model(hidden_layer_sizes=hidden, max_iter=20, batch_size=batch_size, random_state=0)
    members = [clone(base).set_params(**params) for params in LOCKSTEP_MEMBERS]
    alone = [clone(m) for m in members]
    calls = _lockstep_spy(monkeypatch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        errors = fit_side_by_side(members, [(X, y, None)] * len(members))
        for est in alone:
            est.fit(X, y)
    assert errors == [None] * len(members)
    # One group, cut into one per thread: each thread trains a group.
    assert len(calls) == 1 and sum(calls[0]) == len(members)
    assert len(calls[0]) == lockstep_threads
    for grouped, single in zip(members, alone):
        _assert_same_fit(grouped, single)
    assert len({m.n_iter_ for m in members}) > 1  # members left the group at different epochs


def test_lockstep_fits_reporting_progress_train_in_blocks_each_as_its_own_fit(lockstep_threads):
    # A group that reports its progress runs its native epochs PROGRESS_EPOCHS at
    # a time; each block goes on from the order the one before it drew.
    X, y = _classification(3)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(9,), max_iter=25, batch_size=32, random_state=0)
    members = [clone(base).set_params(**params) for params in LOCKSTEP_MEMBERS]
    alone = [clone(m) for m in members]
    lines = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        errors = fit_side_by_side(
            members, [(X, y, None)] * len(members), lambda line, *_: lines.append(line)
        )
        for est in alone:
            est.fit(X, y)
    assert errors == [None] * len(members)
    assert any(line.startswith("epoch 20:") for line in lines), lines  # three blocks
    for grouped, single in zip(members, alone):
        _assert_same_fit(grouped, single)


# (a member's settings, another's, whether the two read the same rows in the same order)
SHARING = {
    "hyperparameters": ({}, {"alpha": 1e-2, "learning_rate_init": 3e-3}, True),
    "solvers": ({}, {"solver": "sgd", "momentum": 0.5}, True),
    "unshuffled": ({"shuffle": False}, {"shuffle": False, "alpha": 1e-2}, True),
    "batch size": ({}, {"batch_size": 40}, False),
    "seed": ({}, {"random_state": 1}, False),
    "shuffle": ({}, {"shuffle": False}, False),
    # More weights drawn, or dropout seeds, leave the generator elsewhere.
    "architecture": ({}, {"hidden_layer_sizes": (7,)}, False),
    "dropout": ({}, {"dropout": 0.2}, False),
}


@pytest.mark.parametrize("case", SHARING)
def test_only_fits_reading_the_same_rows_in_the_same_order_share_a_group(
    case, monkeypatch, one_thread
):
    first, second, shared = SHARING[case]
    X, y = _classification(2)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(9,), max_iter=6, batch_size=32, random_state=0)
    members = [clone(base).set_params(**first), clone(base).set_params(**second)]
    calls = _lockstep_spy(monkeypatch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, [(X, y, None)] * 2) == [None, None]
    assert calls == [[2] if shared else [1, 1]]


@pytest.mark.parametrize(
    "data, lockstep",
    [
        ("other rows", [[1, 1]]),
        ("other weights", [[1, 1]]),
        ("same weights", [[2]]),
        # Scored on a validation split every epoch: booked in Python, epoch by epoch.
        ("early stopping", []),
    ],
)
def test_what_else_decides_a_lockstep_group(data, lockstep, monkeypatch, one_thread):
    X, y = _classification(2)
    w = np.linspace(0.5, 2.0, len(y))
    base = tarvok.MLPClassifier(hidden_layer_sizes=(9,), max_iter=6, batch_size=32, random_state=0)
    members = [clone(base), clone(base)]
    rows = {
        "other rows": [(X, y, None), (X[::-1], y[::-1], None)],
        "other weights": [(X, y, w), (X, y, w[::-1])],
        "same weights": [(X, y, w), (X, y, w.copy())],
        "early stopping": [(X, y, None)] * 2,
    }[data]
    if data == "early stopping":
        members = [m.set_params(early_stopping=True) for m in members]
    calls = _lockstep_spy(monkeypatch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, rows) == [None, None]
        for est, (Xm, ym, wm) in zip(members, rows):
            _assert_same_fit(est, clone(est).fit(Xm, ym, sample_weight=wm))
    assert calls == lockstep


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


@pytest.fixture
def two_threads():
    """Two engine threads, so that a group shares its members' epochs out."""
    with _engine_threads(2):
        yield


def _sparse_frame(X):
    """X as a DataFrame of sparse columns, which validation makes a sparse matrix."""
    pd = pytest.importorskip("pandas")
    X = np.where(np.abs(X) < 0.7, 0.0, X)
    return pd.DataFrame(X).astype(pd.SparseDtype("float64", 0.0))


@pytest.mark.parametrize("progress", [None, lambda line, share, last: None], ids=["", "progress"])
def test_rows_that_validate_sparse_are_fitted_as_their_own_fit_would(two_threads, progress):
    X, y = _classification(3)
    frame = _sparse_frame(X)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(6,), max_iter=8, batch_size=50, random_state=0)
    members = [clone(base), clone(base).set_params(alpha=1e-2), clone(base)]
    data = [(frame, y, None), (frame, y, None), (X, y, None)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, data, progress) == [None] * 3
        for est, (Xm, ym, _) in zip(members, data):
            _assert_same_fit(est, clone(est).fit(Xm, ym))


def test_a_member_failing_in_a_group_epoch_keeps_its_failure(two_threads, monkeypatch):
    from tarvok._stochastic_run import StochasticRun

    X, y = _classification(2)
    # Early stopping keeps the members on the group's epoch-by-epoch trainer.
    base = tarvok.MLPClassifier(
        hidden_layer_sizes=(6,), max_iter=10, early_stopping=True, random_state=0
    )
    members = [clone(base), clone(base).set_params(alpha=1e-3), clone(base).set_params(alpha=1e-2)]
    original = StochasticRun.epoch_plan

    def plan_with_a_bad_row(run):
        parts = original(run)
        if run.estimator is members[1] and run.estimator.n_iter_ == 3:
            loader, rows, count = parts[0]
            parts[0] = (loader, np.full_like(rows, 10**6), count)
        return parts

    monkeypatch.setattr(StochasticRun, "epoch_plan", plan_with_a_bad_row)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        errors = fit_side_by_side(members, [(X, y, None)] * 3)
        monkeypatch.undo()
        assert errors[0] is None and errors[2] is None
        assert isinstance(errors[1], IndexError)
        assert members[1].n_iter_ == 3  # the failed epoch is not booked
        for est in (members[0], members[2]):
            _assert_same_fit(est, clone(est).fit(X, y))


def _refuse(*args, **kwargs):
    raise ValueError("the group is refused")


@pytest.mark.parametrize(
    "where, early_stopping",
    [
        # The epoch-by-epoch trainer (fits that score a validation split every
        # epoch), and the native epochs' group call.
        ((tc, "SideBySideTrainer"), True),
        ((tc.StochasticEpochs, "run_in_lockstep"), False),
    ],
    ids=["trainer", "native epochs"],
)
def test_a_refused_group_reports_the_refusal_as_each_members_failure(
    two_threads, monkeypatch, where, early_stopping
):
    X, y = _classification(2)
    base = tarvok.MLPClassifier(
        hidden_layer_sizes=(6,), max_iter=5, random_state=0, early_stopping=early_stopping
    )
    members = [clone(base), clone(base).set_params(alpha=-1.0), clone(base)]
    monkeypatch.setattr(*where, _refuse)
    errors = fit_side_by_side(members, [(X, y, None)] * 3)
    assert "alpha" in str(errors[1])  # its own failure, met first
    assert [str(errors[0]), str(errors[2])] == ["the group is refused"] * 2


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
    # Two graphs over one model would update its weights from two threads.
    twin = tc.JITGraph(m1, tc.SGD(0.01), tc.MSELoss())
    twin.trace_batch(
        tc.IndexedDataLoader(np.ones((4, 4), np.float32), np.ones((4, 1), np.float32), 2)
    )
    with pytest.raises(ValueError, match="parameters another member trains"):
        tc.SideBySideTrainer([g1, twin])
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


def test_a_trainer_keeping_failures_hands_back_the_others_results():
    (g1, l1, _), (g2, l2, m2) = _traced_graph(0), _traced_graph(1)
    (h2, k2, n2) = _traced_graph(1)
    trainer = tc.SideBySideTrainer([g1, g2])
    results = trainer.train_epoch([[(l1, np.array([0, 99]))], [(l2, None)]], keep_failures=True)
    assert results == [[], [h2.fast_loop(k2)]]
    _same_weights(m2, n2)
    with pytest.raises(IndexError):
        trainer.raise_failure(0)
    trainer.raise_failure(1)  # member 1 did not fail
    with pytest.raises(IndexError, match="not in a group of 2"):
        trainer.raise_failure(2)
    # A failure is kept until the next epoch only.
    trainer.train_epoch([[], []], keep_failures=True)
    trainer.raise_failure(0)


_INTERRUPTED_EPOCH = """
    import json, os, signal, threading
    import numpy as np
    import tarvok_core as tc

    signal.signal(signal.SIGINT, signal.default_int_handler)


    class Halve(tc.Op):
        def __init__(self, x, out):
            tc.Op.__init__(self)
            self.x, self.out = x, out

        def forward(self):
            self.out.data = self.x.data * np.float32(0.5)

        def backward(self):
            self.x.grad[...] += np.float32(0.5) * self.out.grad


    class Net(tc.Module):
        def __init__(self):
            super().__init__()
            self.a = self.add_module(tc.DenseLayer(16, 64))
            self.b = self.add_module(tc.DenseLayer(64, 1))

        def forward(self, tape, x):
            x = self.a(tape, x)
            out = tape.alloc_tensor(x.data.shape[0], x.data.shape[1])
            self.op = Halve(x, out)
            self.op.forward()
            tape.record_op(self.op)
            return self.b(tape, out)


    rows = 64 * 300
    X = np.random.default_rng(0).standard_normal((rows, 16)).astype(np.float32)
    graphs, loaders = [], []
    for _ in range(2):
        loader = tc.IndexedDataLoader(X, X[:, :1], 64)
        graph = tc.JITGraph(Net(), tc.SGD(1e-4), tc.MSELoss())
        graph.trace_batch(loader)
        graphs.append(graph)
        loaders.append(loader)
    trainer = tc.SideBySideTrainer(graphs)
    tc.set_num_threads(2)
    # Each member's epoch lasts a second or more: the signal comes while both train,
    # on the caller's thread, in its member's Python op or between its batches.
    every = np.arange(rows)
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        trainer.train_epoch([[(loader, every)] * 150 for loader in loaders], keep_failures=True)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    failures = []
    for member in range(2):
        try:
            trainer.raise_failure(member)
        except BaseException as error:
            failures.append(type(error).__name__)
    after = trainer.train_epoch([[(loader, every[:64])] for loader in loaders])
    print(json.dumps({"interrupted": interrupted, "failures": failures,
                      "batches after": [[batches for _, batches in m] for m in after]}))
"""


def test_ctrl_c_in_a_trainer_epoch_is_raised_rather_than_kept_as_a_members_failure():
    from support.process import run_python

    report = run_python(_INTERRUPTED_EPOCH, timeout=120)
    assert report == {"interrupted": True, "failures": [], "batches after": [[1], [1]]}, report


# The optimizers of _tied_graph: AdamW with a norm limit its steps reach shows the
# limit applied to the tied tensor the same way in a group as alone.
TIED_OPTIMIZERS = {
    "Adam": lambda: tc.Adam(0.01),
    "AdamW clipped": lambda: clipped(tc.AdamW(0.01, weight_decay=0.1), 0.05),
}


def _tied_graph(layer=None, make=TIED_OPTIMIZERS["Adam"]):
    """A traced graph whose model uses one layer twice, its loader and its model;
    `layer` (by default a fresh copy of the same weights) is the tied layer."""
    rng = np.random.RandomState(7)
    X = rng.normal(size=(40, 3)).astype(np.float32)
    y = rng.normal(size=(40, 3)).astype(np.float32)
    if layer is None:
        layer = dense(rng.normal(size=(3, 3)), rng.normal(size=(1, 3)))
    model = UsedTwice(layer, registrations=2)
    graph = tc.JITGraph(model, make(), tc.MSELoss(), tc.L2Regularizer(0.01))
    loader = tc.IndexedDataLoader(X, y, 10)
    graph.trace_batch(loader)
    return graph, loader, model


def _epochs(graph, loader):
    key = np.random.RandomState(0).get_state()[1]
    return tc.StochasticEpochs(
        graph,
        loader,
        np.arange(40),
        [(0, 40)],
        shuffle=True,
        full_batch=False,
        rng_key=key,
        rng_position=624,
        tol=1e-4,
        n_iter_no_change=10,
        max_iter=4,
        schedule="constant",
        learning_rate_init=0.01,
        power_t=0.5,
        n_iter=1,
        t=40,
        best_loss=np.inf,
        no_improvement_count=0,
    )


# (train a group, train the same member alone, the refusal of two members that
# share a tensor) for each native group trainer.
GROUP_TRAINERS = {
    "SideBySideTrainer": (
        lambda members: tc.SideBySideTrainer([g for g, _ in members]).train_epoch(
            [[(loader, None)] for _, loader in members]
        ),
        lambda graph, loader: graph.fast_loop(loader),
        "parameters another member trains",
    ),
    "StochasticEpochs": (
        lambda members: tc.StochasticEpochs.run_side_by_side([_epochs(*m) for m in members]),
        lambda graph, loader: _epochs(graph, loader).run(),
        "must not share",
    ),
    "lockstep": (
        lambda members: tc.StochasticEpochs.run_in_lockstep([[_epochs(*m)] for m in members]),
        lambda graph, loader: _epochs(graph, loader).run(),
        "must not share",
    ),
}


@pytest.mark.parametrize("optimizer", TIED_OPTIMIZERS)
@pytest.mark.parametrize("trainer", GROUP_TRAINERS)
def test_a_group_trains_a_model_that_uses_a_layer_twice(trainer, optimizer):
    group, alone, refusal = GROUP_TRAINERS[trainer]
    make = TIED_OPTIMIZERS[optimizer]
    (graph, loader, model), (twin, twin_loader, twin_model) = (
        _tied_graph(make=make),
        _tied_graph(make=make),
    )
    group([(graph, loader)])
    alone(twin, twin_loader)
    _same_weights(model, twin_model)
    # Another member whose model shares the layer would train it from another thread.
    other, other_loader, _ = _tied_graph(layer=model.layer)
    with pytest.raises(ValueError, match=refusal):
        group([(graph, loader), (other, other_loader)])


_DROPPED_WHILE_TRAINING = """
    import gc, json, sys, threading, time
    import numpy as np
    import tarvok, tarvok_core as tc

    rng = np.random.default_rng(0)
    X = rng.standard_normal((400000, 8)).astype(np.float32)
    y = np.zeros((400000, 1), np.float32)

    def traced():
        model = tarvok.Sequential(tc.DenseLayer(8, 4), tc.ReLULayer(), tc.DenseLayer(4, 1))
        graph = tc.JITGraph(model, tc.SGD(0.001), tc.MSELoss())
        graph.trace_batch(tc.DataLoader(X[:64], y[:64], 16, shuffle=False))
        return graph

    # Another thread drops the last references to what the native call is using.
    parts = [[(tc.IndexedDataLoader(X, y, 16), np.arange(400000))] * 20]
    holder = parts if sys.argv[1] == "parts" else None
    if sys.argv[1] == "members":
        g = traced()
        loader = tc.IndexedDataLoader(X, y, 16)
        key = np.random.RandomState(0).get_state()[1]
        holder = [tc.StochasticEpochs(
            g, loader, np.arange(400000), [(0, 400000)], shuffle=False, full_batch=False,
            rng_key=key, rng_position=624, tol=-1e9, n_iter_no_change=10**6, max_iter=20,
            schedule="constant", learning_rate_init=1e-3, power_t=0.5, n_iter=1, t=400000,
            best_loss=np.inf, no_improvement_count=0)]
        del g, loader

    def drop():
        time.sleep(0.05)
        holder.clear()
        gc.collect()
        dropped.append(time.perf_counter())

    dropped = []
    dropper = threading.Thread(target=drop)
    if sys.argv[1] == "parts":
        trainer = tc.SideBySideTrainer([traced()])
        dropper.start()
        [results] = trainer.train_epoch(parts)
        report = {"batches": sum(batches for _, batches in results)}
    else:
        dropper.start()
        tc.StochasticEpochs.run_side_by_side(holder)
        report = {"returned": True}
    dropper.join()
    report["dropped while running"] = dropped[0] < time.perf_counter() - 0.1
    print(json.dumps(report))
"""


@pytest.mark.parametrize("what", ["parts", "members"])
def test_what_a_native_group_call_uses_outlives_the_callers_references(what):
    from support.process import run_python

    # The child crashed before the group calls held what they use.
    report = run_python(_DROPPED_WHILE_TRAINING, what, timeout=300)
    assert report.pop("dropped while running"), report
    assert report == ({"batches": 20 * 400000 // 16} if what == "parts" else {"returned": True})


def test_members_on_the_same_rows_hold_one_copy_of_them(one_thread):
    import tracemalloc

    rng = np.random.RandomState(0)
    X = rng.normal(size=(20000, 50))
    y = (X[:, 0] > 0).astype(int)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(4,), max_iter=2, batch_size=500, random_state=0)
    members = [clone(base).set_params(alpha=10.0**-k) for k in range(8)]
    float32_rows = X.size * 4
    tracemalloc.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            assert fit_side_by_side(members, [(X, y, None)] * len(members)) == [None] * 8
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Eight members each with its own float32 copy held 8 copies at once.
    assert peak < 3 * float32_rows, peak / float32_rows


def test_members_on_equal_rows_read_one_loader(one_thread, monkeypatch):
    made = []

    class Counted(tc.IndexedDataLoader):
        def __init__(self, *args, **kwargs):
            made.append(self)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(tc, "IndexedDataLoader", Counted)
    calls = _lockstep_spy(monkeypatch)
    X, y = _classification(2)
    base = tarvok.MLPClassifier(hidden_layer_sizes=(5,), max_iter=3, batch_size=32, random_state=0)
    members = [clone(base).set_params(alpha=10.0**-k) for k in range(3)]
    # The same arrays, equal copies, and rows that are equal once in float32.
    data = [(X, y, None), (X.copy(), y.copy(), None), (X.astype(np.float32), y, None)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert fit_side_by_side(members, data) == [None] * 3
    assert calls == [[3]]
    # Each loader holds its own copy of the rows.
    assert len(made) == 1
