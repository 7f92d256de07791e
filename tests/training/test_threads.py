"""The six calls that release the interpreter lock let other Python threads run.

A background thread stamps time.perf_counter() in a loop that sleeps briefly
between stamps. While the main thread is inside a call that keeps the lock, the
background thread cannot take a single stamp; at most it stamps right at the edges
of the call, when the lock changes hands. So stamps well inside the call's window
(its middle half) show that the call ran without the lock.
"""

import threading
import time

import numpy as np
import pytest
from support.models import Holder, Sequential

import tarvok_core as tc

JOIN_TIMEOUT = 10.0


class Heartbeat:
    def __init__(self):
        self.stamps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.stamps.append(time.perf_counter())
            time.sleep(0.0002)

    def __enter__(self):
        self._thread.start()
        # Let the thread start beating before the measured call.
        while len(self.stamps) < 3:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(JOIN_TIMEOUT)
        assert not self._thread.is_alive(), "background thread did not stop"

    def inside(self, start, end):
        quarter = (end - start) / 4.0
        return [s for s in self.stamps if start + quarter < s < end - quarter]


def training_setup():
    tc.set_seed(3)
    rng = np.random.default_rng(3)
    # Enough rows that a call outlasts several beats on a many-core machine too.
    X = rng.standard_normal((16384, 256)).astype(np.float32)
    Y = rng.standard_normal((16384, 256)).astype(np.float32)
    model = Sequential(tc.DenseLayer(256, 256), tc.DenseLayer(256, 256))
    train = tc.DataLoader(X, Y, 256, shuffle=False)
    graph = tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss())
    graph.trace_batch(train)
    train.reset()
    return model, graph, train


# Each preparer returns (before, call): `before` runs outside the measured window.


def run_fast_loop(tmp_path):
    _, graph, train = training_setup()
    return train.reset, lambda: graph.fast_loop(train)


def run_scheduled_fast_loop(tmp_path):
    _, graph, train = training_setup()
    graph.schedule = tc.OneCycleSchedule(10**6)
    return train.reset, lambda: graph.fast_loop(train)


def run_evaluate(tmp_path):
    _, graph, train = training_setup()
    return train.reset, lambda: graph.evaluate(train)


def run_fast_fit(tmp_path):
    _, graph, train = training_setup()
    return (lambda: None), lambda: graph.fast_fit(train, train, epochs=1, verbose=False)


def run_predict(tmp_path):
    # Layers called from a Python forward keep the lock, so the lock-free work of
    # predict is its copying in and out; a large input makes that long.
    X = np.ones((3000, 3000), np.float32)
    model = Holder()  # no layers: the identity
    return (lambda: None), lambda: model.predict(X)


def run_save_weights(tmp_path):
    model = Sequential(tc.DenseLayer(4096, 2048))
    return (lambda: None), lambda: model.save_weights(str(tmp_path / "w.tvk"))


def run_load_weights(tmp_path):
    model = Sequential(tc.DenseLayer(4096, 4096))
    path = str(tmp_path / "w.tvk")
    model.save_weights(path)
    return (lambda: None), lambda: model.load_weights(path)


def stamps_inside_calls(before, call, repeats=4):
    """Background stamps in the middle halves of `repeats` separately timed calls."""
    count = 0
    with Heartbeat() as beat:
        for _ in range(repeats):
            before()
            start = time.perf_counter()
            call()
            end = time.perf_counter()
            count += len(beat.inside(start, end))
    return count


@pytest.mark.parametrize(
    "prepare",
    [
        run_fast_loop,
        run_scheduled_fast_loop,
        run_evaluate,
        run_fast_fit,
        run_predict,
        run_save_weights,
        run_load_weights,
    ],
    ids=[
        "fast_loop",
        "scheduled fast_loop",
        "evaluate",
        "fast_fit",
        "predict",
        "save_weights",
        "load_weights",
    ],
)
def test_other_thread_runs_during_lock_free_call(prepare, tmp_path):
    before, call = prepare(tmp_path)
    assert stamps_inside_calls(before, call) >= 3


def test_trace_batch_keeps_the_lock():
    # The counterpart that shows the measurement can tell: a native model traced
    # under the lock leaves no stamps inside the call.
    tc.set_seed(6)
    X = np.ones((2048, 1024), np.float32)
    train = tc.DataLoader(X, X, 2048, shuffle=False)
    graph = tc.JITGraph(tc.DenseLayer(1024, 1024), tc.SGD(1e-6), tc.MSELoss())
    assert stamps_inside_calls(train.reset, lambda: graph.trace_batch(train)) == 0


def test_python_op_takes_the_lock_back_inside_fast_loop():
    # The op's Python methods take the lock back for every batch while another
    # thread competes for it: both threads progress and the replay stays complete.
    class Scale(tc.Op):
        def __init__(self, inp, out):
            tc.Op.__init__(self)
            self.inp, self.out = inp, out
            self.calls = 0

        def forward(self):
            self.calls += 1
            self.out.data = self.inp.data * 0.5

        def backward(self):
            g = self.inp.grad
            g += 0.5 * self.out.grad

    class Model(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(256, 256))

        def forward(self, tape, x):
            h = self.dense(tape, x)
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
            self.op = Scale(h, out)
            self.op.forward()
            tape.record_op(self.op)
            return out

    tc.set_seed(5)
    rng = np.random.default_rng(5)
    X = rng.standard_normal((16384, 256)).astype(np.float32)
    train = tc.DataLoader(X, X, 256, shuffle=False)
    model = Model()
    graph = tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss())
    graph.trace_batch(train)

    results = []

    def replay():
        results.append(graph.fast_loop(train))

    assert stamps_inside_calls(train.reset, replay, repeats=2) >= 3
    assert [count for _, count in results] == [64, 64]
    assert model.op.calls == 1 + 64 + 64  # the trace, then one call per replayed batch
    assert all(np.isfinite(total) for total, _ in results)
