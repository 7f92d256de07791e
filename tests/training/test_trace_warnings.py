"""Warnings a trace gives when its replays would silently differ from the forward pass.

Replays run only the recorded ops and train and save only model.parameters(), so two
habits from eager frameworks go wrong without a word: a layer used in forward but
never registered (its weights are neither trained nor saved), and a value computed
in Python inside forward (every later batch reuses the traced batch's value). Each
trace says so once with a UserWarning; the model keeps working.
"""

import re
import warnings

import numpy as np
import pytest

import tarvok_core as tc


class Unregistered(tc.Module):
    """The PyTorch habit: `hidden` is an attribute, not a registered child."""

    def __init__(self):
        tc.Module.__init__(self)
        self.hidden = tc.DenseLayer(2, 8)
        self.act = self.add_module(tc.ReLULayer())
        self.out = self.add_module(tc.DenseLayer(8, 1))

    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


class TwoUnregistered(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layers = [tc.DenseLayer(2, 3), tc.DenseLayer(3, 1)]

    def forward(self, tape, x):
        return self.layers[1](tape, self.layers[0](tape, x))


class Registered(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.hidden = self.add_module(tc.DenseLayer(2, 8))
        self.act = self.add_module(tc.ReLULayer())
        self.out = self.add_module(tc.DenseLayer(8, 1))

    def forward(self, tape, x):
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


class Clip(tc.Op):
    """np.clip written as an op, so the replays compute it for every batch."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = np.clip(self.x.data, -1.0, 1.0)

    def backward(self):
        self.x.grad[...] += self.out.grad * (np.abs(self.x.data) <= 1.0)


class ClipsInPython(tc.Module):
    """Clips between the layers with NumPy, or with the Clip op when `as_op`."""

    def __init__(self, as_op=False):
        tc.Module.__init__(self)
        self.as_op = as_op
        self.first = self.add_module(tc.DenseLayer(2, 8))
        self.second = self.add_module(tc.DenseLayer(8, 1))

    def forward(self, tape, x):
        h = self.first(tape, x)
        if self.as_op:
            clipped = tape.alloc_tensor(*h.data.shape)
            self.op = Clip(h, clipped)
            self.op.forward()
            tape.record_op(self.op)
        else:
            clipped = tape.push_tensor(np.clip(h.data, -1.0, 1.0))
        return self.second(tape, clipped)


class ReturnsPython(tc.Module):
    """Returns a NumPy result pushed on the tape: nothing the loss reads is recorded."""

    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(2, 1))

    def forward(self, tape, x):
        return tape.push_tensor(np.tanh(self.layer(tape, x).data))


def loader(rows=64):
    X = np.random.default_rng(0).uniform(-1, 1, (rows, 2)).astype(np.float32)
    y = (X[:, :1] * 3 - X[:, 1:]).astype(np.float32)
    return tc.DataLoader(X, y, batch_size=16, shuffle=False)


def traced_graph(model):
    graph = tc.JITGraph(model, tc.SGD(0.05), tc.MSELoss())
    graph.trace_batch(loader())
    return graph


def user_warnings(run):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run()
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


X = np.random.default_rng(1).uniform(-1, 1, (20, 2)).astype(np.float32)

TRACES = {
    "JITGraph.trace_batch": traced_graph,
    "InferenceGraph.predict": lambda model: tc.InferenceGraph(model).predict(X),
    "InferenceGraph.trace": lambda model: tc.InferenceGraph(model).trace(X),
    "InferenceGraph.lower": lambda model: tc.InferenceGraph(model).lower(X),
}

# ---------------------------------------------------------------- unregistered layers


@pytest.mark.parametrize("call", list(TRACES))
def test_an_unregistered_layer_is_named_at_every_trace(call):
    tc.set_seed(0)
    model = Unregistered()
    messages = user_warnings(lambda: TRACES[call](model))
    assert len(messages) == 1, messages
    assert messages[0].startswith(f"{call}: the forward pass uses a layer")
    assert "DenseLayer(2, 8) (self.hidden)" in messages[0]
    assert "neither trained nor saved" in messages[0]
    assert "self.add_module(" in messages[0]


def test_the_warning_points_at_the_callers_line():
    tc.set_seed(0)
    with pytest.warns(UserWarning, match="does not register") as caught:
        traced_graph(Unregistered())
    assert caught[0].filename == __file__


def test_one_warning_per_trace_names_every_unregistered_layer():
    tc.set_seed(0)
    model = TwoUnregistered()
    graph = tc.JITGraph(model, tc.SGD(0.05), tc.MSELoss())
    train = loader()
    messages = user_warnings(lambda: graph.trace_batch(train))
    assert len(messages) == 1
    named = "layers that the model does not register: DenseLayer(2, 3) and DenseLayer(3, 1)."
    assert named in messages[0]
    # Replays record nothing new, so they say nothing; a second trace says it again.
    assert user_warnings(lambda: graph.fast_fit(train, epochs=2, verbose=False)) == []
    train.reset()
    assert len(user_warnings(lambda: graph.trace_batch(train))) == 1
    # An InferenceGraph traces once and then replays.
    inference = tc.InferenceGraph(model)
    assert len(user_warnings(lambda: inference.predict(X))) == 1
    assert user_warnings(lambda: inference.predict(X)) == []


def test_what_the_warning_says_happens(tmp_path):
    # The unregistered layer keeps its weights through training, and a model loaded
    # from the saved file predicts differently: the fault the warning names.
    tc.set_seed(0)
    model = Unregistered()
    hidden_before = model.hidden.get_weights()
    out_before = model.out.get_weights()
    with pytest.warns(UserWarning, match="neither trained nor saved"):
        graph = traced_graph(model)
    graph.fast_fit(loader(), epochs=3, verbose=False)
    assert np.array_equal(model.hidden.get_weights(), hidden_before)
    assert not np.array_equal(model.out.get_weights(), out_before)

    model.save_weights(str(tmp_path / "net.tvk"))
    tc.set_seed(1)
    reloaded = Unregistered()
    reloaded.load_weights(str(tmp_path / "net.tvk"))
    assert np.array_equal(reloaded.out.get_weights(), model.out.get_weights())
    assert not np.allclose(reloaded.predict(X), model.predict(X))


@pytest.mark.parametrize("registered", [False, True], ids=["left-out", "registered"])
def test_a_frozen_layer_keeps_working(tmp_path, registered):
    # A layer kept fixed on purpose: left out of the model (warned, and the rest
    # still trains) or, as the warning advises, registered with requires_grad off
    # (silent, fixed, and saved with the model).
    tc.set_seed(0)
    model = Registered() if registered else Unregistered()
    for p in model.hidden.parameters():
        p.requires_grad = False
    hidden_before, out_before = model.hidden.get_weights(), model.out.get_weights()

    graph = tc.JITGraph(model, tc.SGD(0.05), tc.MSELoss())
    train = loader()
    messages = user_warnings(lambda: graph.trace_batch(train))
    graph.fast_fit(train, epochs=3, verbose=False)

    assert len(messages) == (0 if registered else 1)
    assert np.array_equal(model.hidden.get_weights(), hidden_before)
    assert not np.array_equal(model.out.get_weights(), out_before)
    if registered:
        model.save_weights(str(tmp_path / "frozen.tvk"))
        tc.set_seed(1)
        reloaded = Registered()
        reloaded.load_weights(str(tmp_path / "frozen.tvk"))
        np.testing.assert_array_equal(reloaded.predict(X), model.predict(X))


@pytest.mark.parametrize(
    "make",
    [Registered, lambda: tc.DenseLayer(2, 1), lambda: ClipsInPython(as_op=True)],
    ids=["module", "bare-layer", "python-op"],
)
@pytest.mark.parametrize("call", list(TRACES))
def test_a_model_that_registers_its_layers_traces_silently(make, call):
    tc.set_seed(0)
    assert user_warnings(lambda: TRACES[call](make())) == []


# ---------------------------------------------------------------- values computed in Python


def test_a_value_computed_in_python_is_named_at_trace_batch():
    tc.set_seed(0)
    messages = user_warnings(lambda: traced_graph(ClipsInPython()))
    assert len(messages) == 1, messages
    # The first layer records ops 0 and 1; the second layer's product reads the clip.
    assert messages[0].startswith(
        "JITGraph.trace_batch: op 2 (matmul) reads a tensor that no recorded op computed"
    )
    assert "Op subclass" in messages[0]
    assert "a true constant, the same for every batch, may stay" in messages[0]


def test_a_returned_value_computed_in_python_is_named():
    tc.set_seed(0)
    messages = user_warnings(lambda: traced_graph(ReturnsPython()))
    assert len(messages) == 1, messages
    assert re.match(
        r"JITGraph\.trace_batch: the forward pass returns a tensor that no recorded op computed",
        messages[0],
    )


def test_what_the_python_value_warning_says_happens():
    # Every replayed batch reads the traced batch's clipped values, so no gradient
    # ever reaches the first layer; written as an op, the clip trains it too.
    tc.set_seed(0)
    model = ClipsInPython()
    first_before = model.first.get_weights()
    with pytest.warns(UserWarning, match=r"op 2 \(matmul\)"):
        graph = traced_graph(model)
    graph.fast_fit(loader(), epochs=2, verbose=False)
    assert np.array_equal(model.first.get_weights(), first_before)

    tc.set_seed(0)
    model = ClipsInPython(as_op=True)
    graph = traced_graph(model)
    graph.fast_fit(loader(), epochs=2, verbose=False)
    assert not np.array_equal(model.first.get_weights(), first_before)


def test_inference_refuses_a_value_computed_in_python_without_a_warning():
    # Inference has its own, stronger answer: an error that names the op.
    tc.set_seed(0)
    graph = tc.InferenceGraph(ClipsInPython())
    with pytest.raises(RuntimeError, match=r"op 2 \(matmul\) reads a tensor that no recorded"):
        graph.predict(X)
