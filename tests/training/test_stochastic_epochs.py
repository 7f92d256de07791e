"""The estimators' stochastic fits run their epochs after the first natively
(StochasticEpochs): each such fit ends bit for bit as the same fit booked epoch
by epoch in Python, generator included, across solvers, schedules, shuffling,
batch shapes, weights and task kinds; and the engine class refuses what it
cannot run."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone
from sklearn.datasets import make_classification, make_multilabel_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from support.models import Sequential, dense

import tarvok
import tarvok_core as tc
from tarvok._stochastic_run import StochasticRun

FITTED = ("n_iter_", "loss_curve_", "best_loss_", "t_", "loss_", "_no_improvement_count")


def _data(kind):
    if kind == "multilabel":
        X, y = make_multilabel_classification(
            n_samples=103, n_features=6, n_classes=3, random_state=0
        )
        return X / X.std(axis=0), y, tarvok.MLPClassifier
    if kind == "regression":
        X, y = make_regression(n_samples=103, n_features=6, n_targets=2, random_state=0)
        return X, y / y.std(axis=0), tarvok.MLPRegressor
    X, y = make_classification(
        n_samples=103, n_features=6, n_classes=3, n_informative=4, random_state=0
    )
    return X, y, tarvok.MLPClassifier


# Every schedule and its stopping rule (an adaptive step divided until it is too
# small), a short last batch, one batch of every row, no shuffling, and fits that
# stop on the tolerance or at max_iter.
SETTINGS = {
    "adam": {"solver": "adam", "batch_size": 20},
    "adam, converged": {"solver": "adam", "tol": 1e-2, "n_iter_no_change": 2},
    "sgd constant": {"solver": "sgd", "momentum": 0.5, "batch_size": 16},
    "sgd invscaling": {"solver": "sgd", "learning_rate": "invscaling", "power_t": 0.25},
    "sgd adaptive": {
        "solver": "sgd",
        "learning_rate": "adaptive",
        "tol": 0.5,
        "n_iter_no_change": 1,
        "learning_rate_init": 1e-2,
    },
    "no shuffle": {"solver": "sgd", "shuffle": False, "batch_size": 30},
    "full batch": {"solver": "adam", "batch_size": 500},
}


@pytest.fixture
def epoch_by_epoch(monkeypatch):
    """Books every epoch in Python, as fits did before they ran natively."""

    def python_only():
        monkeypatch.setattr(StochasticRun, "native", property(lambda self: False))

    return python_only


def _fit(est, X, y, weights=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est.fit(X, y, sample_weight=weights)
    return [w.category for w in caught if w.category is ConvergenceWarning]


@pytest.mark.parametrize("kind", ["multiclass", "multilabel", "regression"])
@pytest.mark.parametrize("setting", SETTINGS)
def test_a_native_fit_ends_as_one_booked_in_python(setting, kind, epoch_by_epoch):
    X, y, model = _data(kind)
    weights = np.random.RandomState(1).uniform(0.5, 2.0, len(X)) if setting == "adam" else None
    est = model(hidden_layer_sizes=(7,), max_iter=40, random_state=0, **SETTINGS[setting])
    native, python = clone(est), clone(est)
    native_warnings = _fit(native, X, y, weights)
    epoch_by_epoch()
    python_warnings = _fit(python, X, y, weights)

    for a, b in zip(native.coefs_ + native.intercepts_, python.coefs_ + python.intercepts_):
        np.testing.assert_array_equal(a, b)
    for name in FITTED:
        assert getattr(native, name) == getattr(python, name), name
    assert native._optimizer.learning_rate == python._optimizer.learning_rate
    # The generator is handed back where NumPy's own shuffles leave it.
    a, b = native._random_state.get_state(), python._random_state.get_state()
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2] == b[2]
    assert native_warnings == python_warnings


def test_the_table_reaches_both_stopping_rules():
    """The settings above stop on the tolerance (the adaptive step too) and at
    max_iter, so both ends of a native fit are compared."""
    X, y, model = _data("multiclass")
    ends = set()
    for setting in ("adam", "adam, converged", "sgd adaptive"):
        est = model(hidden_layer_sizes=(7,), max_iter=40, random_state=0, **SETTINGS[setting])
        _fit(est, X, y)
        ends.add(est.n_iter_ == 40)
    assert ends == {True, False}


def test_native_epochs_continue_a_fit_only_where_nothing_needs_python():
    X, y, model = _data("multiclass")
    seen = []
    original = StochasticRun.run_native

    def spy(self):
        seen.append(self.estimator)
        original(self)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(StochasticRun, "run_native", spy)
        for params in (
            {},
            {"early_stopping": True},
            {"verbose": True},
            {"random_state": np.random.RandomState(np.random.PCG64(0))},
        ):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model(hidden_layer_sizes=(5,), max_iter=5, **params).fit(X, y)
        model(hidden_layer_sizes=(5,)).partial_fit(X, y, classes=np.unique(y))
    assert len(seen) == 1


def _traced(rows=40, seed=0, model=None):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = rng.normal(size=(rows, 1)).astype(np.float32)
    if model is None:
        model = Sequential(dense(rng.normal(size=(4, 1)), [[0.0]]))
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    loader = tc.IndexedDataLoader(X, y, 10)
    graph.trace_batch(loader)
    return graph, loader


def _epochs(graph, loader, **changes):
    key = np.random.RandomState(0).get_state()[1]
    settings = dict(
        order=np.arange(40),
        parts=[(0, 40)],
        shuffle=True,
        full_batch=False,
        rng_key=key,
        rng_position=624,
        tol=1e-4,
        n_iter_no_change=10,
        max_iter=3,
        schedule="constant",
        learning_rate_init=0.01,
        power_t=0.5,
        n_iter=1,
        t=40,
        best_loss=np.inf,
        no_improvement_count=0,
    )
    settings.update(changes)
    order, parts = settings.pop("order"), settings.pop("parts")
    return tc.StochasticEpochs(graph, loader, order, parts, **settings)


def test_the_engine_runs_epochs_to_max_iter_and_hands_back_the_generator():
    graph, loader = _traced()
    epochs = _epochs(graph, loader)
    epochs.run()
    assert (epochs.stopped, epochs.running, epochs.n_iter, epochs.t) == ("max_iter", False, 3, 120)
    assert len(epochs.losses) == 2 and epochs.best_loss == min(epochs.losses)
    # Two shuffles of 40 rows, drawn as RandomState draws them.
    rs = np.random.RandomState(0)
    for _ in range(2):
        rs.shuffle(np.arange(40))
    np.testing.assert_array_equal(epochs.rng_key, rs.get_state()[1])
    assert epochs.rng_position == rs.get_state()[2]


@pytest.mark.parametrize(
    "changes, error, match",
    [
        ({"parts": [(0, 41)]}, ValueError, "outside the 40 rows"),
        ({"parts": [(5, 5)]}, ValueError, "empty"),
        ({"parts": []}, ValueError, "at least one part"),
        ({"rng_key": np.zeros(10, np.uint32)}, ValueError, "624 words"),
        ({"rng_position": 625}, ValueError, r"\[0, 624\]"),
        ({"schedule": "cosine"}, ValueError, "schedule must be"),
        ({"order": np.zeros((40, 1), np.int64)}, ValueError, "one-dimensional"),
        # Epochs that would never reach max_iter, which a negative tol left to run
        # without end.
        ({"max_iter": 0, "n_iter": 1, "tol": -1.0}, ValueError, r"at least 1, got 0\."),
        ({"max_iter": -1, "n_iter": 0}, ValueError, r"max_iter must be at least 1, got -1\."),
        ({"n_iter": 3}, ValueError, r"below max_iter=3, got 3;"),
        ({"n_iter": -1}, ValueError, r"n_iter \(the epochs run so far\) must be at least 0"),
    ],
)
def test_the_engine_refuses_settings_it_cannot_run(changes, error, match):
    graph, loader = _traced()
    with pytest.raises(error, match=match):
        _epochs(graph, loader, **changes)


def test_rows_outside_the_loader_fail_the_epoch_and_leave_it_unbooked():
    graph, loader = _traced()
    epochs = _epochs(graph, loader, order=np.arange(40) + 5)
    with pytest.raises(IndexError, match="out of range"):
        epochs.run()
    assert (epochs.n_iter, epochs.losses) == (1, [])


def test_side_by_side_members_must_not_share_a_graph_or_loader_and_keep_their_failures():
    graph, loader = _traced()
    other_graph, other_loader = _traced(seed=1)
    first = _epochs(graph, loader)
    with pytest.raises(ValueError, match="must not share"):
        tc.StochasticEpochs.run_side_by_side([first, first])
    with pytest.raises(ValueError, match="must not share"):
        tc.StochasticEpochs.run_side_by_side([first, _epochs(graph, other_loader)])
    # Two graphs over one model would train its weights from two threads.
    model = Sequential(dense(np.ones((4, 1)), [[0.0]]))
    with pytest.raises(ValueError, match="must not share"):
        tc.StochasticEpochs.run_side_by_side(
            [_epochs(*_traced(model=model)), _epochs(*_traced(seed=1, model=model))]
        )
    failing = _epochs(other_graph, other_loader, order=np.arange(40) + 5)
    tc.StochasticEpochs.run_side_by_side([first, failing])
    assert first.stopped == "max_iter"
    first.raise_failure()  # none
    with pytest.raises(IndexError, match="out of range"):
        failing.raise_failure()


_OPTIMIZERS = {}  # each lockstep member's optimizer, by its model


def _shared_rows_member(loader, learning_rate, seed=0, tol=0.05, width=6):
    """A traced graph of its own over `loader`'s rows (its first batch trained) and
    its epochs; the same learning rate gives the same member."""
    rng = np.random.RandomState(seed)
    model = Sequential(
        dense(rng.normal(size=(4, width)), rng.normal(size=(1, width))),
        tc.ReLULayer(),
        dense(rng.normal(size=(width, 1)) / np.sqrt(width), [[0.0]]),
    )
    optimizer = tc.Adam(learning_rate)
    graph = tc.JITGraph(model, optimizer, tc.MSELoss(), tc.L2Regularizer(1e-3))
    loader.select(np.arange(40))
    graph.trace_batch(loader)
    _OPTIMIZERS[id(model)] = optimizer
    return model, _epochs(
        graph, loader, parts=[(0, 30), (30, 40)], max_iter=6, tol=tol, n_iter_no_change=1
    )


def _rows(rows=40):
    rng = np.random.RandomState(3)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    return tc.IndexedDataLoader(X, X[:, :1] * 2.0, 10)


# Small members train each batch in turn; members whose state would not stay in
# cache together train each part in turn.
@pytest.mark.parametrize("width", [6, 2048], ids=["batch by batch", "part by part"])
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_a_lockstep_group_trains_each_member_as_its_own_epochs_would(threads, width):
    # (learning rate, tolerance): the large tolerance stops its member early.
    members = [(1e-3, 0.05), (3e-2, 0.05), (1e-1, 1e9), (3e-1, 0.05)]
    shared = _rows()
    group = [_shared_rows_member(shared, rate, tol=tol, width=width) for rate, tol in members]
    alone = [_shared_rows_member(_rows(), rate, tol=tol, width=width) for rate, tol in members]
    other = [_shared_rows_member(_rows(), 1e-2, seed=1)]  # a group of its own
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        tc.StochasticEpochs.run_in_lockstep([[e for _, e in group], [e for _, e in other]])
    finally:
        tarvok.set_num_threads(before)
    for _, epochs in alone:
        epochs.run()
    for (model, epochs), (own_model, own) in zip(group, alone):
        for p, q in zip(model.parameters(), own_model.parameters()):
            np.testing.assert_array_equal(p.data, q.data)
        assert epochs.losses == own.losses
        assert (epochs.n_iter, epochs.stopped) == (own.n_iter, own.stopped)
        np.testing.assert_array_equal(epochs.rng_key, own.rng_key)
        assert epochs.rng_position == own.rng_position
    # The table is only worth something if members left the group at different epochs.
    assert len({epochs.n_iter for _, epochs in group}) > 1


def test_lockstep_epochs_run_in_blocks_as_at_once():
    shared, again = _rows(), _rows()
    blocks = [_shared_rows_member(shared, rate) for rate in (1e-3, 1e-1)]
    whole = [_shared_rows_member(again, rate) for rate in (1e-3, 1e-1)]
    done = [e.n_iter for _, e in blocks]
    while any(e.running for _, e in blocks):
        tc.StochasticEpochs.run_in_lockstep([[e for _, e in blocks]], epochs=2)
        now = [e.n_iter for _, e in blocks]
        assert all(n - d <= 2 for n, d in zip(now, done)) and now != done
        done = now
    tc.StochasticEpochs.run_in_lockstep([[e for _, e in whole]])
    for (model, epochs), (own_model, own) in zip(blocks, whole):
        assert epochs.losses == own.losses
        for p, q in zip(model.parameters(), own_model.parameters()):
            np.testing.assert_array_equal(p.data, q.data)


@pytest.mark.parametrize("leaving", ["stops", "fails"])
def test_a_member_that_left_its_group_stays_out_of_the_groups_next_blocks(leaving):
    # The first member leaves early, so that the next one draws the later orders.
    shared = _rows()
    leaver = _shared_rows_member(shared, 1e-1, tol=10.0 if leaving == "stops" else 0.05)
    model, staying = _shared_rows_member(shared, 1e-3)
    own_model, own = _shared_rows_member(_rows(), 1e-3)
    if leaving == "fails":
        # Another graph traced with the member's optimizer has taken it over.
        thief = tc.JITGraph(
            Sequential(dense(np.ones((4, 1)), [[0.0]])), _OPTIMIZERS[id(leaver[0])], tc.MSELoss()
        )
        thief.trace_batch(_rows())
    while staying.running:
        tc.StochasticEpochs.run_in_lockstep([[leaver[1], staying]], epochs=2)
    own.run()
    assert leaver[1].n_iter < staying.n_iter == own.n_iter
    assert staying.losses == own.losses
    for p, q in zip(model.parameters(), own_model.parameters()):
        np.testing.assert_array_equal(p.data, q.data)
    np.testing.assert_array_equal(staying.rng_key, own.rng_key)
    assert staying.rng_position == own.rng_position
    if leaving == "fails":
        with pytest.raises(RuntimeError, match="bound to other parameters"):
            leaver[1].raise_failure()


@pytest.mark.parametrize("width", [6, 2048], ids=["batch by batch", "part by part"])
@pytest.mark.parametrize("position", ["middle", "last"])
def test_a_lockstep_member_that_fails_leaves_the_others_to_finish(width, position):
    shared = _rows()
    first, failing, last = (
        _shared_rows_member(shared, rate, width=width) for rate in (1e-3, 1e-2, 1e-1)
    )
    alone = [_shared_rows_member(_rows(), rate, width=width) for rate in (1e-3, 1e-1)]
    # Another graph traced with the member's optimizer has taken it over.
    model, graph_epochs = failing
    thief = tc.JITGraph(
        Sequential(dense(np.ones((4, 1)), [[0.0]])),
        _OPTIMIZERS[id(model)],
        tc.MSELoss(),
    )
    thief.trace_batch(_rows())
    group = [first[1], graph_epochs, last[1]]
    if position == "last":
        group = [first[1], last[1], graph_epochs]
    tc.StochasticEpochs.run_in_lockstep([group])
    with pytest.raises(RuntimeError, match="bound to other parameters"):
        graph_epochs.raise_failure()
    for (model, epochs), (own_model, own) in zip([first, last], alone):
        own.run()
        epochs.raise_failure()  # none
        assert epochs.losses == own.losses
        for p, q in zip(model.parameters(), own_model.parameters()):
            np.testing.assert_array_equal(p.data, q.data)


def test_lockstep_groups_refuse_members_that_do_not_share_their_rows():
    shared = _rows()
    _, a = _shared_rows_member(shared, 1e-3)
    _, b = _shared_rows_member(shared, 1e-2)
    graph, _ = _traced()
    refusals = {
        "another loader": [[a, _epochs(graph, _rows())]],
        "another order": [[a, _epochs(graph, shared, order=np.arange(40)[::-1].copy())]],
        "another generator": [[a, _epochs(graph, shared, rng_position=3)]],
        "other parts": [[a, _epochs(graph, shared)]],
        "unshuffled": [[a, _epochs(graph, shared, shuffle=False, parts=[(0, 30), (30, 40)])]],
        "empty": [[a], []],
    }
    for name, groups in refusals.items():
        with pytest.raises(ValueError, match=r"same rows in the same order|group is empty"):
            tc.StochasticEpochs.run_in_lockstep(groups)
        assert a.n_iter == 1, name
    with pytest.raises(ValueError, match="must not share"):
        tc.StochasticEpochs.run_in_lockstep([[a, a]])
    with pytest.raises(ValueError, match="must not share"):
        tc.StochasticEpochs.run_in_lockstep([[a], [b]])  # two threads, one loader
    with pytest.raises(ValueError, match="epochs must be at least 0"):
        tc.StochasticEpochs.run_in_lockstep([[a, b]], epochs=-1)


_INTERRUPTED_FIT = """
    import json, os, signal, sys, threading, time, warnings
    import numpy as np
    import tarvok
    from tarvok._side_by_side import fit_side_by_side

    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.RandomState(0)
    X = rng.normal(size=(20000, 32))
    y = (X[:, 0] > 0).astype(int)
    # No rule ends these fits before their last epoch, which takes minutes: only the
    # signal does.
    # Two seeds train side by side; one seed (two candidates of a search) in lockstep.
    seeds = [0, 0] if sys.argv[1] == "lockstep" else [0, 1]
    members = [tarvok.MLPClassifier(hidden_layer_sizes=(256,), max_iter=100000, tol=0,
                                    n_iter_no_change=100000, random_state=seed, alpha=alpha)
               for seed, alpha in zip(seeds, [1e-4, 1e-3])]
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if sys.argv[1] != "alone":
            tarvok.set_num_threads(2)
            errors = fit_side_by_side(members, [(X, y, None)] * 2)
        else:
            members = members[:1]
            members[0].fit(X, y)
            errors = [None]
    print(json.dumps({
        "errors": [repr(e) for e in errors if e is not None],
        "warned": any("interrupted by user" in str(w.message) for w in caught),
        "epochs": [[m.n_iter_, len(m.loss_curve_)] for m in members],
        "predicts": all(m.predict(X[:5]).shape == (5,) for m in members),
    }))
"""


@pytest.mark.parametrize("how", ["alone", "group", "lockstep"])
def test_ctrl_c_ends_native_epochs_keeping_those_completed(how):
    from support.process import run_python

    report = run_python(_INTERRUPTED_FIT, how, timeout=300)
    assert report["errors"] == [] and report["warned"] and report["predicts"], report
    for n_iter, curve in report["epochs"]:
        assert 1 <= n_iter < 100000 and curve == n_iter, report


_INTERRUPT_AFTER_OWN_MEMBERS = """
    import json, os, signal, threading, time
    import numpy as np
    import tarvok, tarvok_core as tc

    signal.signal(signal.SIGINT, signal.default_int_handler)

    def member(max_iter, seed):
        rng = np.random.default_rng(seed)
        X = rng.standard_normal((100000, 16)).astype(np.float32)
        model = tarvok.Sequential(tc.DenseLayer(16, 64), tc.ReLULayer(), tc.DenseLayer(64, 1))
        graph = tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss())
        loader = tc.IndexedDataLoader(X, X[:, :1], 32)
        graph.trace_batch(loader)
        key = np.random.RandomState(seed).get_state()[1]
        return tc.StochasticEpochs(
            graph, loader, np.arange(100000), [(0, 100000)], shuffle=True, full_batch=False,
            rng_key=key, rng_position=624, tol=-1e9, n_iter_no_change=10**6,
            max_iter=max_iter, schedule="constant", learning_rate_init=1e-4, power_t=0.5,
            n_iter=1, t=100000, best_loss=np.inf, no_improvement_count=0)

    # The calling thread takes the first member, which ends at once; the other
    # runs for minutes unless Ctrl-C stops it.
    short, long = member(2, 0), member(100000, 1)
    tc.set_num_threads(2)
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        tc.StochasticEpochs.run_side_by_side([short, long])
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    print(json.dumps({"interrupted": interrupted, "seconds": time.perf_counter() - start,
                      "epochs": [short.n_iter, long.n_iter], "stopped": long.stopped}))
"""


def test_ctrl_c_stops_side_by_side_members_after_the_callers_own_have_ended():
    from support.process import run_python

    report = run_python(_INTERRUPT_AFTER_OWN_MEMBERS, timeout=120)
    assert report["interrupted"] and report["seconds"] < 30, report
    assert report["epochs"][0] == 2 and 1 < report["epochs"][1] < 100000, report
    assert report["stopped"] == "", report


_INTERRUPT_IN_A_PYTHON_OP = """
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
    rng = np.random.default_rng(0)
    X = rng.standard_normal((rows, 16)).astype(np.float32)
    members = []
    for seed in range(2):
        graph = tc.JITGraph(Net(), tc.SGD(1e-4), tc.MSELoss())
        loader = tc.IndexedDataLoader(X, X[:, :1], 64)
        graph.trace_batch(loader)
        key = np.random.RandomState(seed).get_state()[1]
        members.append(tc.StochasticEpochs(
            graph, loader, np.arange(rows), [(0, rows)], shuffle=True, full_batch=False,
            rng_key=key, rng_position=624, tol=-1e9, n_iter_no_change=10**6,
            max_iter=100000, schedule="constant", learning_rate_init=1e-4, power_t=0.5,
            n_iter=1, t=rows, best_loss=np.inf, no_improvement_count=0))
    tc.set_num_threads(2)
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        tc.StochasticEpochs.run_side_by_side(members)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    failures = []
    for member in members:
        try:
            member.raise_failure()
        except BaseException as error:
            failures.append(type(error).__name__)
    print(json.dumps({"interrupted": interrupted, "failures": failures,
                      "stopped": [m.stopped for m in members]}))
"""


def test_ctrl_c_inside_a_python_op_interrupts_every_member_rather_than_failing_one():
    from support.process import run_python

    report = run_python(_INTERRUPT_IN_A_PYTHON_OP, timeout=120)
    assert report == {"interrupted": True, "failures": [], "stopped": ["", ""]}, report


def test_one_object_runs_in_one_thread_at_a_time():
    import threading

    rng = np.random.RandomState(0)
    X = rng.normal(size=(20000, 64)).astype(np.float32)
    model = Sequential(
        dense(rng.normal(size=(64, 256)) * 0.01, np.zeros((1, 256))),
        tc.ReLULayer(),
        dense(rng.normal(size=(256, 64)) * 0.01, np.zeros((1, 64))),
    )
    graph = tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss())
    loader = tc.IndexedDataLoader(X, X, 64)
    graph.trace_batch(loader)
    epochs = _epochs(graph, loader, order=np.arange(20000), parts=[(0, 20000)], max_iter=60)
    worker = threading.Thread(target=epochs.run)
    worker.start()
    try:
        while not epochs.losses:  # readable while it runs
            worker.join(0.01)
        for call in (epochs.run, lambda: tc.StochasticEpochs.run_side_by_side([epochs])):
            with pytest.raises(RuntimeError, match="already running"):
                call()
        # Its loader serves the rows the run chose, nobody else's.
        for call in (lambda: loader.select(np.arange(5)), loader.reset):
            with pytest.raises(RuntimeError, match="in use by a fit running on another thread"):
                call()
        with pytest.raises(RuntimeError, match="in use by a fit running on another thread"):
            tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss()).trace_batch(loader)
    finally:
        worker.join()
    assert epochs.stopped == "max_iter" and len(epochs.losses) == 59
    loader.select(np.arange(5))  # free again once the run has ended
