"""tarvok.Sequential is the Module subclass of a chain of layers, written once: it
trains, predicts, compiles and saves exactly like the hand-written subclass."""

import numpy as np
import pytest

import tarvok
import tarvok_core as tc


class HandWritten(tc.Module):
    def __init__(self):
        super().__init__()
        self.l1 = self.add_module(tc.DenseLayer(4, 16))
        self.act = self.add_module(tc.TanhLayer())
        self.l2 = self.add_module(tc.DenseLayer(16, 3))

    def forward(self, tape, x):
        return self.l2(tape, self.act(tape, self.l1(tape, x)))


def data():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((96, 4)).astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[(X[:, 0] > X[:, 1]).astype(int) + (X[:, 2] > 1)]
    return X, Y


def trained(make):
    tc.set_seed(5)
    model = make()
    X, Y = data()
    graph = tc.JITGraph(model, tc.Adam(0.01), tc.SoftmaxCrossEntropyLoss())
    loader = tc.DataLoader(X, Y, batch_size=16)
    losses = [graph.trace_batch(loader)]
    losses.append(graph.fast_loop(loader)[0])
    graph.fast_fit(loader, epochs=3, verbose=False)
    return model, losses


def test_trains_and_predicts_as_the_hand_written_subclass(tmp_path):
    def chain():
        return tarvok.Sequential(tc.DenseLayer(4, 16), tc.TanhLayer(), tc.DenseLayer(16, 3))

    ours, our_losses = trained(chain)
    theirs, their_losses = trained(HandWritten)
    X, _ = data()
    assert our_losses == their_losses
    assert np.array_equal(ours.predict(X), theirs.predict(X))
    assert np.array_equal(tc.InferenceGraph(ours).predict(X), tc.InferenceGraph(theirs).predict(X))
    # The same parameters in the same order, so the weights files are interchangeable.
    ours.save_weights(tmp_path / "chain.tvk")
    again = HandWritten()
    again.load_weights(tmp_path / "chain.tvk")
    assert np.array_equal(again.predict(X), ours.predict(X))


def test_layers_are_children_in_order_and_can_nest():
    first, act, last = tc.DenseLayer(2, 3), tc.ReLULayer(), tc.DenseLayer(3, 1)
    inner = tarvok.Sequential(first, act)
    model = tarvok.Sequential(inner, last)
    assert len(model) == 2 and model[0] is inner and list(inner) == [first, act]
    assert [p.data.shape for p in model.parameters()] == [(2, 3), (1, 3), (3, 1), (1, 1)]
    assert repr(inner) == "Sequential(DenseLayer, ReLULayer)"
    x = np.array([[1.0, -2.0]], np.float32)
    expected = np.maximum(x @ first.get_weights() + first.get_bias(), 0)
    assert np.allclose(model.predict(x), expected @ last.get_weights() + last.get_bias())
    assert np.array_equal(tarvok.Sequential().predict(x), x)  # no layers: the identity


@pytest.mark.parametrize(
    "layers, message",
    [
        (([tc.DenseLayer(2, 2), tc.ReLULayer()],), r"separate arguments: Sequential\(\*layers\)"),
        ((tc.DenseLayer(2, 2), "relu"), "argument 1 is str"),
        ((tc.SGD(),), "argument 0 is SGD"),
    ],
    ids=["a-list", "a-string", "an-optimizer"],
)
def test_refuses_what_is_not_a_layer(layers, message):
    with pytest.raises(TypeError, match=message):
        tarvok.Sequential(*layers)
