"""The lowered program: which path each runtime takes, and why; what a fused
replay still writes; traces whose shapes or owners cannot be trusted."""

import re

import numpy as np
import pytest
from support.models import Sequential
from support.process import run_python

import tarvok_core as tc


class Identity(tc.Op):
    """out = x, written in Python: no value changes, but nothing can fuse it."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data
        if self.out.grad.shape != self.x.data.shape:  # a batch of another size
            self.out.grad = np.zeros_like(self.x.data)

    def backward(self):
        self.x.grad[...] += self.out.grad


class WithPythonOp(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(5, 6))
        self.second = self.add_module(tc.DenseLayer(6, 3))

    def forward(self, tape, x):
        h = self.first(tape, x)
        out = tape.alloc_tensor(*h.data.shape)
        self.op = Identity(h, out)
        self.op.forward()
        tape.record_op(self.op)
        return self.second(tape, out)


def chain(*activations):
    layers = [tc.DenseLayer(5, 6)]
    for make in activations:
        layers += [make(), tc.DenseLayer(6, 6)]
    layers.append(tc.DenseLayer(6, 3))
    return Sequential(*layers)


def data(rows=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 5)).astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, rows)]
    return X, Y


@pytest.mark.parametrize(
    "make, path, reason",
    [
        (lambda: chain(tc.ReLULayer, tc.TanhLayer, tc.SigmoidLayer), "fused", None),
        (lambda: chain(tc.GELULayer, tc.SiLULayer), "fused", None),
        (lambda: chain(lambda: tc.LeakyReLULayer(0.2)), "fused", None),
        (lambda: chain(lambda: tc.LeakyReLULayer(-0.2)), "ops", r"op 2 \(leaky_relu\) has a neg"),
        (
            lambda: Sequential(
                tc.DenseLayer(5, 6), tc.ReLULayer(), tc.ReLULayer(), tc.DenseLayer(6, 3)
            ),
            "fused",
            None,
        ),
        (WithPythonOp, "ops", r"op 2 \(python:Identity\) is not one of the engine's dense ops"),
    ],
    ids=[
        "relu-tanh-sigmoid",
        "gelu-silu",
        "leaky",
        "negative-slope",
        "two-activations",
        "python-op",
    ],
)
def test_each_runtime_says_which_path_it_takes(make, path, reason):
    tc.set_seed(0)
    model = make()
    X, Y = data()
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.SoftmaxCrossEntropyLoss())
    with pytest.raises(RuntimeError, match="has not been traced"):
        graph.describe()
    graph.trace_batch(tc.DataLoader(X, Y, 8, shuffle=False))
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
    for described in (graph.describe(), objective.describe()):
        assert described["path"] == path
        assert described["steps_by_ops"] == []
        if reason is None:
            assert described["reason"] is None
        else:
            assert re.search(reason, described["reason"]), described["reason"]
    inference = tc.InferenceGraph(model)
    inference.predict(X)
    # Inference runs any mix of dense steps compiled; only foreign ops are replayed.
    assert inference.describe()["compiled"] == (make is not WithPythonOp)


class KeepsInner(tc.Module):
    """Keeps the dense layer's output, which its activation then reads: a tensor
    the fused step would otherwise never write."""

    def __init__(self, opaque):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(5, 6))
        self.act = self.add_module(tc.TanhLayer())
        self.last = self.add_module(tc.DenseLayer(6, 3))
        self.opaque = opaque

    def forward(self, tape, x):
        self.inner = self.first(tape, x)
        h = self.act(tape, self.inner)
        if self.opaque:
            out = tape.alloc_tensor(*h.data.shape)
            self.op = Identity(h, out)
            self.op.forward()
            tape.record_op(self.op)
            h = out
        return self.last(tape, h)


def test_tensors_python_holds_are_written_as_the_ops_write_them():
    X, Y = data(21)
    states = []
    for opaque in (False, True):
        tc.set_seed(3)
        model = KeepsInner(opaque)
        graph = tc.JITGraph(model, tc.Adam(0.01), tc.SoftmaxCrossEntropyLoss())
        loader = tc.DataLoader(X, Y, 8, shuffle=False)
        graph.trace_batch(loader)
        if not opaque:
            assert graph.describe()["path"] == "fused"
            assert graph.describe()["steps_by_ops"] == [0]
        graph.fast_loop(loader)  # ends on a batch of 5 rows
        assert model.inner.data.shape == model.inner.grad.shape == (5, 6)
        after_training = (model.inner.data.copy(), model.inner.grad.copy())
        graph.evaluate(tc.DataLoader(X[:3], Y[:3], 3, shuffle=False))
        # Evaluating writes values; the gradient takes the new shape, cleared.
        assert model.inner.data.shape == model.inner.grad.shape == (3, 6)
        assert not model.inner.grad.any()
        states.append((after_training, model.inner.data.copy()))
    (fused_step, fused_eval), (ops_step, ops_eval) = states
    for fused, ops in zip(fused_step, ops_step):
        np.testing.assert_array_equal(fused, ops)
    np.testing.assert_array_equal(fused_eval, ops_eval)


def test_a_step_goes_back_to_fused_once_python_lets_go():
    tc.set_seed(3)
    model = KeepsInner(False)
    X, Y = data()
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(tc.DataLoader(X, Y, 8, shuffle=False))
    assert graph.describe()["steps_by_ops"] == [0]
    del model.inner
    assert graph.describe()["steps_by_ops"] == []


# Each forward changes a tensor's shape in Python after its op ran. Module.predict
# runs the forward every time and gets it right; a trace cannot replay it, so the
# compiled graph refuses it instead of running with the wrong extents.
UNFAITHFUL_FORWARDS = """
    import json
    import numpy as np
    import tarvok_core as tc

    class Unfaithful(tc.Module):
        def __init__(self, change):
            tc.Module.__init__(self)
            self.change = change
            self.narrow = self.add_module(tc.DenseLayer(4, 3))
            self.wide = self.add_module(tc.DenseLayer(2000, 6))
            self.relu = self.add_module(tc.ReLULayer())
            self.last = self.add_module(tc.DenseLayer(6, 3))
            self.tiny = self.add_module(tc.DenseLayer(2, 3))

        def forward(self, tape, x):
            if self.change == "narrow-input":
                x.data = x.data[:, :4].copy()
                return self.narrow(tape, x)
            if self.change == "resize-returned-input":
                x.data = np.zeros((x.data.shape[0], 1), np.float32)
                return x
            h = self.relu(tape, self.wide(tape, x))
            if self.change == "widen-activation":
                h.data = np.zeros((h.data.shape[0], 500), np.float32)
                return h
            h.data = h.data[:, :2].copy()  # "narrow-activation"
            return self.tiny(tape, h)

    X = np.random.default_rng(0).normal(size=(300, 2000)).astype(np.float32)
    report = {}
    for change in ["narrow-input", "resize-returned-input", "widen-activation",
                   "narrow-activation"]:
        tc.set_seed(0)
        model = Unfaithful(change)
        model.predict(X)
        graph = tc.InferenceGraph(model)
        try:
            graph.predict(X)
            report[change] = "predicted"
        except RuntimeError as error:
            report[change] = str(error)
        described = tc.InferenceGraph(model).lower(X)
        report[change + ":refused"] = described["refused"]
    print(json.dumps(report))
"""


def test_forwards_that_reshape_tensors_in_python_are_refused():
    report = run_python(UNFAITHFUL_FORWARDS)
    for change, expected in [
        ("narrow-input", "changed its input from shape (8, 2000) to (8, 4)"),
        ("resize-returned-input", "changed its input from shape (8, 2000) to (8, 1)"),
        ("widen-activation", "op 2 (relu) wrote shape (8, 500) where its operands give (8, 6)"),
        ("narrow-activation", "op 2 (relu) wrote shape (8, 2) where its operands give (8, 6)"),
    ]:
        assert expected in report[change], report[change]
        assert report[change + ":refused"] is True


# Layers built inside forward are owned by the recorded ops alone; Python resets
# the stashed tape, which releases them. Every runtime keeps replaying the trace,
# fused or op by op (a negative slope is no chain).
LAYERS_ONLY_OPS_OWN = """
    import json
    import sys
    import numpy as np
    import tarvok_core as tc

    ACTIVATIONS = {"relu": tc.ReLULayer, "negative-leaky": lambda: tc.LeakyReLULayer(-0.2)}

    class BuildsItsLayers(tc.Module):
        def forward(self, tape, x):
            self.tape = tape
            tc.set_seed(1)
            h = ACTIVATIONS[sys.argv[1]]()(tape, tc.DenseLayer(4, 16)(tape, x))
            return tc.DenseLayer(16, 2)(tape, h)

    rng = np.random.default_rng(0)
    X = rng.normal(size=(64, 4)).astype(np.float32)
    Y = np.eye(2, dtype=np.float32)[rng.integers(0, 2, 64)]
    report = {}

    def losses(reset):
        model = BuildsItsLayers()
        graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
        loader = tc.DataLoader(X, Y, 16, shuffle=False)
        graph.trace_batch(loader)
        report["path"] = graph.describe()["path"]
        if reset:
            model.tape.reset()
            del model.tape
        out = [graph.fast_loop(loader)[0]]
        graph.fast_fit(loader, epochs=2, verbose=False)
        out.append(graph.evaluate(tc.DataLoader(X, Y, 16, shuffle=False)))
        return out

    report["graph"] = [losses(False), losses(True)]

    model = BuildsItsLayers()
    graph = tc.InferenceGraph(model)
    before = graph.predict(X)
    model.tape.reset()
    del model.tape
    report["inference"] = [before.tolist(), graph.predict(X).tolist()]

    def evaluations(reset):
        model = BuildsItsLayers()
        objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
        if reset:
            model.tape.reset()
            del model.tape
        params = objective.get_parameters()
        out = []
        for scale in (1.0, 0.5):
            loss, gradient = objective.loss_and_gradient(params * scale)
            out += [loss, gradient.tolist()]
        return out

    report["objective"] = [evaluations(False), evaluations(True)]
    print(json.dumps(report))
"""


@pytest.mark.parametrize("activation, path", [("relu", "fused"), ("negative-leaky", "ops")])
def test_layers_only_the_recorded_ops_own_outlive_a_reset_of_the_traced_tape(activation, path):
    report = run_python(LAYERS_ONLY_OPS_OWN, activation)
    assert report["path"] == path
    for name in ("graph", "inference", "objective"):
        kept, reset = report[name]
        assert kept == reset, name
