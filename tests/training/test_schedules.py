"""JITGraph's learning-rate schedule: each optimizer step of trace_batch, fast_loop
and fast_fit takes the schedule's rate, worked out natively, exactly as a Python
loop that sets the optimizer's learning_rate before every step would, on the
fused path and on the op-by-op path, with every optimizer; the optimizer keeps
its base rate, and the step count, the rate in force and fast_fit's history say
where the schedule stands."""

import numpy as np
import pytest
from support.weights import assert_bits_equal, snapshot

import tarvok_core as tc

OPTIMIZERS = {
    "sgd": lambda: tc.SGD(0.1),
    "adam": lambda: tc.Adam(0.01),
    "momentum sgd": lambda: tc.MomentumSGD(0.05, 0.9, True),
    "scaled-step adam": lambda: tc.ScaledStepAdam(0.01),
}

SCHEDULES = {
    "cosine with warm-up": lambda: tc.CosineSchedule(13, warmup_steps=3, min_rate=1e-3),
    "one-cycle": lambda: tc.OneCycleSchedule(15, pct_start=0.4),
}

ROWS, BATCH = 40, 8
BATCHES = ROWS // BATCH


class Identity(tc.Op):
    """out = inp, in Python: the graph then replays its ops one by one."""

    def __init__(self, inp, out):
        tc.Op.__init__(self)
        self.inp, self.out = inp, out

    def forward(self):
        self.out.data = self.inp.data

    def backward(self):
        g = self.inp.grad
        g += self.out.grad


class Chain(tc.Module):
    """5 -> 12 -> ReLU -> 3, with a Python identity op after the ReLU when `opaque`."""

    def __init__(self, opaque):
        tc.Module.__init__(self)
        tc.set_seed(7)
        self.first = self.add_module(tc.DenseLayer(5, 12))
        self.relu = self.add_module(tc.ReLULayer())
        self.last = self.add_module(tc.DenseLayer(12, 3))
        self.opaque = opaque

    def forward(self, tape, x):
        h = self.relu(tape, self.first(tape, x))
        if self.opaque:
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
            self.op = Identity(h, out)
            self.op.forward()
            tape.record_op(self.op)
            h = out
        return self.last(tape, h)


def _data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(ROWS, 5)).astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, ROWS)]
    return X, Y


def _graph(make_optimizer, opaque=False):
    model = Chain(opaque)
    optimizer = make_optimizer()
    return model, optimizer, tc.JITGraph(model, optimizer, tc.SoftmaxCrossEntropyLoss())


def _by_hand(make_optimizer, opaque, schedule, order):
    """The weights after training on the batches numbered in `order`, one step each,
    with no schedule on the graph: the rate set from Python before every step."""
    X, Y = _data()
    model, optimizer, graph = _graph(make_optimizer, opaque)
    base = optimizer.learning_rate
    batches = [
        tc.DataLoader(X[i : i + BATCH], Y[i : i + BATCH], BATCH, shuffle=False)
        for i in range(0, ROWS, BATCH)
    ]
    for step, number in enumerate(order):
        optimizer.learning_rate = schedule.rate(step, base)
        batches[number].reset()
        (graph.trace_batch if step == 0 else graph.fast_loop)(batches[number])
    return snapshot(model)


@pytest.mark.parametrize("schedule", SCHEDULES)
@pytest.mark.parametrize("path", ["fused", "ops"])
@pytest.mark.parametrize("optimizer", OPTIMIZERS)
def test_a_scheduled_run_is_the_python_loop_that_sets_each_rate(optimizer, path, schedule):
    X, Y = _data()
    model, opt, graph = _graph(OPTIMIZERS[optimizer], opaque=path == "ops")
    base = opt.learning_rate
    graph.schedule = SCHEDULES[schedule]()
    loader = tc.DataLoader(X, Y, BATCH, shuffle=False)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    for _ in range(2):
        loader.reset()
        graph.fast_loop(loader)
    assert graph.describe()["path"] == path
    expected = _by_hand(OPTIMIZERS[optimizer], path == "ops", graph.schedule, list(range(5)) * 3)
    assert_bits_equal(snapshot(model), expected)
    # The optimizer still holds the base rate; the graph knows the next step's.
    assert opt.learning_rate == base
    assert graph.step_count == 3 * BATCHES
    assert graph.learning_rate == graph.schedule.rate(3 * BATCHES, base)


def test_fast_fit_steps_by_the_schedule_and_records_the_rate_of_each_epochs_end():
    X, Y = _data()
    model, optimizer, graph = _graph(OPTIMIZERS["sgd"])
    schedule = graph.schedule = tc.StepSchedule(4, 0.5)
    train = tc.DataLoader(X, Y, BATCH, shuffle=False)
    val = tc.DataLoader(X[:16], Y[:16], BATCH, shuffle=False)
    graph.trace_batch(train)
    # A tol of -inf makes every epoch the best, so the last one's weights stay.
    graph.fast_fit(train, val, epochs=3, tol=float("-inf"), verbose=False)
    order = [0] + [0, 1, 2, 3, 4] * 3  # the traced batch, then three epochs
    assert_bits_equal(snapshot(model), _by_hand(OPTIMIZERS["sgd"], False, schedule, order))
    rates = [schedule.rate(1 + BATCHES * epoch, 0.1) for epoch in (1, 2, 3)]
    assert graph.history["learning_rate"] == rates
    assert len(set(rates)) == 3 and rates[-1] == graph.learning_rate
    assert optimizer.learning_rate == np.float32(0.1)


def test_without_a_schedule_history_records_the_optimizers_rate_as_set_between_runs():
    X, Y = _data()
    _, optimizer, graph = _graph(OPTIMIZERS["adam"])
    train = tc.DataLoader(X, Y, BATCH, shuffle=False)
    graph.trace_batch(train)
    optimizer.learning_rate = 0.25
    graph.fast_fit(train, epochs=2, verbose=False)
    assert graph.history["learning_rate"] == [0.25, 0.25]
    assert graph.learning_rate == 0.25


@pytest.mark.parametrize("optimizer", OPTIMIZERS)
def test_a_constant_schedule_trains_as_no_schedule(optimizer):
    X, Y = _data()
    results = []
    for schedule in (None, tc.ConstantSchedule()):
        model, _, graph = _graph(OPTIMIZERS[optimizer])
        graph.schedule = schedule
        loader = tc.DataLoader(X, Y, BATCH)
        graph.trace_batch(loader)
        graph.fast_fit(loader, epochs=2, verbose=False)
        results.append(snapshot(model))
    assert_bits_equal(*results)


class Failing(tc.Op):
    """Raises in its forward once `fail` is set."""

    def __init__(self, inp, out, owner):
        tc.Op.__init__(self)
        self.inp, self.out, self.owner = inp, out, owner

    def forward(self):
        if self.owner.fail:
            raise LookupError("no batch today")
        self.out.data = self.inp.data

    def backward(self):
        g = self.inp.grad
        g += self.out.grad


class MaybeFailing(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(5, 3))
        self.fail = False

    def forward(self, tape, x):
        h = self.dense(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
        self.op = Failing(h, out, self)
        self.op.forward()
        tape.record_op(self.op)
        return out


def test_the_step_count_counts_each_update_and_restarts_with_a_new_schedule():
    X, Y = _data()
    model = MaybeFailing()
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    schedule = tc.StepSchedule(1, 0.5)
    assert (graph.step_count, graph.schedule, graph.learning_rate) == (0, None, np.float32(0.1))
    graph.schedule = schedule
    assert graph.schedule is schedule
    loader = tc.DataLoader(X, Y, BATCH, shuffle=False)
    graph.trace_batch(loader)
    assert graph.step_count == 1
    graph.fast_loop(loader)
    assert graph.step_count == BATCHES
    # A step that raised is not counted.
    model.fail = True
    loader.reset()
    with pytest.raises(LookupError, match="no batch today"):
        graph.fast_loop(loader)
    assert graph.step_count == BATCHES
    model.fail = False
    # One schedule may serve several graphs; each counts its own steps.
    other = tc.JITGraph(Chain(False), tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    other.schedule = schedule
    assert other.step_count == 0 and graph.step_count == BATCHES
    graph.step_count = 3
    assert graph.learning_rate == schedule.rate(3, 0.1) == np.float32(0.1 / 8)
    graph.schedule = schedule  # setting it again restarts the count
    assert graph.step_count == 0
    graph.step_count = 2
    graph.schedule = None
    assert graph.step_count == 0 and graph.learning_rate == np.float32(0.1)
    with pytest.raises(ValueError, match="step_count must be at least 0, got -1"):
        graph.step_count = -1
    with pytest.raises(AttributeError):
        graph.learning_rate = 0.5


class Meddling(tc.Op):
    """Changes its own graph's schedule or step count from inside the replay."""

    def __init__(self, inp, out, owner):
        tc.Op.__init__(self)
        self.inp, self.out, self.owner = inp, out, owner

    def forward(self):
        if self.owner.meddle is not None:
            self.owner.meddle(self.owner.graph)
        self.out.data = self.inp.data

    def backward(self):
        g = self.inp.grad
        g += self.out.grad


class MeddlingModel(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(5, 3))
        self.meddle = None
        self.graph = None

    def forward(self, tape, x):
        h = self.dense(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
        self.op = Meddling(h, out, self)
        self.op.forward()
        tape.record_op(self.op)
        return out


@pytest.mark.parametrize(
    "meddle, name",
    [
        (lambda graph: setattr(graph, "schedule", tc.ConstantSchedule()), "schedule"),
        (lambda graph: setattr(graph, "step_count", 0), "step_count"),
    ],
    ids=["schedule", "step_count"],
)
def test_the_schedule_and_count_cannot_change_while_the_graph_runs(meddle, name):
    X, Y = _data()
    model = MeddlingModel()
    model.graph = graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    schedule = graph.schedule = tc.StepSchedule(2)
    loader = tc.DataLoader(X, Y, BATCH, shuffle=False)
    graph.trace_batch(loader)
    model.meddle = meddle
    with pytest.raises(RuntimeError, match=f"JITGraph.{name} cannot be set while the graph runs"):
        graph.fast_loop(loader)
    assert graph.schedule is schedule and graph.step_count == 1


@pytest.mark.parametrize(
    "value, message",
    [
        (3, r"must be a LearningRateSchedule .* or None, not int\."),
        (tc.SGD(0.1), r"must be a LearningRateSchedule .* or None, not SGD\."),
        (tc.LearningRateSchedule.__new__(tc.LearningRateSchedule), r"created without running"),
        (tc.CosineSchedule.__new__(tc.CosineSchedule), r"created without running"),
    ],
    ids=["int", "optimizer", "base class", "uninitialised"],
)
def test_what_is_not_a_schedule_is_refused(value, message):
    graph = tc.JITGraph(Chain(False), tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    with pytest.raises(TypeError, match=message):
        graph.schedule = value
    assert graph.schedule is None
