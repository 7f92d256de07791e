"""Module.predict keeps its tapes between calls without sharing them."""

import threading

import numpy as np
import pytest
from support.models import Sequential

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
