"""Module.predict keeps its tapes between calls without sharing them."""

import threading

import numpy as np
import pytest
from support.models import Sequential
from support.process import run_python

import tarvok_core as tc


def _model():
    tc.set_seed(2)
    return Sequential(tc.DenseLayer(8, 32), tc.ReLULayer(), tc.DenseLayer(32, 3))


def test_threads_predicting_with_one_model():
    model = _model()
    rng = np.random.default_rng(0)
    batches = [rng.standard_normal((20 + 13 * i, 8)).astype(np.float32) for i in range(6)]
    expected = [model.predict(X) for X in batches]
    results = [[] for _ in batches]

    def work(i):
        for _ in range(20):
            results[i].append(model.predict(batches[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert all(np.array_equal(g, want) for g in got)


class Keeper(tc.Module):
    """Keeps the input tensor of its last forward (and with it that call's tape)."""

    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(2, 2))
        self.kept = None

    def forward(self, tape, x):
        self.kept = x
        return self.layer(tape, x)


def test_a_tape_that_python_keeps_is_not_reused():
    model = Keeper()
    first = np.ones((3, 2), np.float32)
    model.predict(first)
    kept = model.kept
    model.predict(np.full((3, 2), 5.0, np.float32))
    assert np.array_equal(kept.data, first)


def test_results_are_independent_and_a_failed_call_leaves_no_trace():
    model = _model()
    X = np.random.default_rng(1).standard_normal((10, 8)).astype(np.float32)
    a = model.predict(X)
    b = model.predict(X)
    a[:] = 0.0
    assert not np.array_equal(a, b)
    np.testing.assert_array_equal(model.predict(X), b)
    with pytest.raises(RuntimeError, match="expects inputs with 8 columns"):
        model.predict(np.ones((2, 5), np.float32))
    np.testing.assert_array_equal(model.predict(X), b)


# The first forward switches its tape to recording and leaves an op on it, whose
# finalizer may predict with the same model. Run in a child: a deadlock hangs.
_OP_LEFT_ON_A_PREDICT_TAPE = """
    import json, sys
    import numpy as np
    import tarvok_core as tc

    predict_in_finalizer = sys.argv[1] == "True"
    X = np.ones((3, 4), np.float32)
    recording = []  # tape.record_ops as each forward found it
    finalized = []  # the shapes the finalizer's predictions returned


    class Left(tc.Op):
        def forward(self):
            pass

        def backward(self):
            pass

        def __del__(self):
            if predict_in_finalizer:
                finalized.append(model.predict(X).shape)


    class Net(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.layer = self.add_module(tc.DenseLayer(4, 2))

        def forward(self, tape, x):
            recording.append(tape.record_ops)
            if len(recording) == 1:
                tape.record_ops = True
                tape.record_op(Left())
            return self.layer(tape, x)


    model = Net()
    model.predict(X)
    model.predict(X)
    print(json.dumps({"recording": recording, "finalized": finalized}))
"""


@pytest.mark.parametrize(
    "predict_in_finalizer, report",
    [
        (False, {"recording": [False, False], "finalized": []}),
        # The finalizer's call runs on a tape of its own, before the second call.
        (True, {"recording": [False, False, False], "finalized": [[3, 2]]}),
    ],
    ids=["op-only", "finalizer-predicts"],
)
def test_an_op_left_on_a_predict_tape_is_released_and_recording_stops(predict_in_finalizer, report):
    assert run_python(_OP_LEFT_ON_A_PREDICT_TAPE, predict_in_finalizer, timeout=60) == report
