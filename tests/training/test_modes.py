"""Every runtime tells the ops it runs whether they train or evaluate: training
steps train; predict, evaluate, fast_fit's validation pass and InferenceGraph
evaluate. A Python-defined op that a runtime replays reads the mode it was given
as `self.training`; a layer written in Python reads its tape's `training`."""

import numpy as np
import pytest

import tarvok_core as tc


class ModeProbe(tc.Op):
    """The identity, noting the mode of every forward call."""

    def __init__(self, x, out, seen):
        tc.Op.__init__(self)
        self.x, self.out, self.seen = x, out, seen

    def forward(self):
        self.out.data = self.x.data
        self.seen.append(self.training)

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[...] += self.out.grad


class Probed(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(4, 6))
        self.last = self.add_module(tc.DenseLayer(6, 2))
        self.seen = []
        self.tape_modes = []

    def forward(self, tape, x):
        h = self.first(tape, x)
        self.tape_modes.append(tape.training)
        out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
        op = ModeProbe(h, out, self.seen)
        op.forward()
        tape.record_op(op)
        return self.last(tape, out)


@pytest.fixture
def probed():
    tc.set_seed(0)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(32, 4)).astype(np.float32)
    Y = rng.normal(size=(32, 2)).astype(np.float32)
    return Probed(), tc.DataLoader(X, Y, 8, shuffle=False), X


def _ran(model, call):
    model.seen.clear()
    call()
    return set(model.seen)


def test_training_steps_train_and_every_other_call_evaluates(probed):
    model, loader, X = probed
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    assert _ran(model, lambda: graph.trace_batch(loader)) == {True}
    assert model.tape_modes == [True]
    loader.reset()
    assert _ran(model, lambda: graph.fast_loop(loader)) == {True}
    loader.reset()
    assert _ran(model, lambda: graph.evaluate(loader)) == {False}
    # The step after an evaluation trains again.
    loader.reset()
    assert _ran(model, lambda: graph.fast_loop(loader)) == {True}

    model.seen.clear()
    validation = tc.DataLoader(X, X[:, :2].copy(), 8, shuffle=False)
    graph.fast_fit(loader, validation, epochs=2, verbose=False)
    # Each epoch trains on four batches, then validates on four.
    assert model.seen == ([True] * 4 + [False] * 4) * 2

    # predict runs the Python forward itself, on a tape that evaluates.
    model.tape_modes.clear()
    model.predict(X)
    assert model.tape_modes == [False]
    # InferenceGraph traces by running the Python forward on an evaluating tape,
    # then replays the op, eight rows at a time, telling it that it evaluates.
    model.tape_modes.clear()
    model.seen.clear()
    tc.InferenceGraph(model).predict(X)
    assert model.tape_modes == [False]
    assert model.seen[1:] == [False] * 4
    assert tc.Tape().training and not tc.Tape(False).training
