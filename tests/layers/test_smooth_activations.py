"""TanhLayer and SigmoidLayer: values against NumPy, finite gradients at any |x|,
and their derivatives against finite differences."""

import numpy as np
import pytest
from support.gradcheck import check_gradients, tape_piece

import tarvok_core as tc

F32 = np.float32


def sigmoid(x):
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-np.asarray(x, np.float64)))


KINDS = [
    pytest.param(tc.TanhLayer, np.tanh, lambda y: 1 - y * y, id="tanh"),
    pytest.param(tc.SigmoidLayer, sigmoid, lambda y: y * (1 - y), id="sigmoid"),
]


@pytest.mark.parametrize("layer_cls, reference, slope", KINDS)
def test_values_and_backward_match_the_formula(tape, layer_cls, reference, slope):
    x = np.linspace(-6, 6, 25, dtype=F32).reshape(5, 5)
    xt = tape.push_tensor(x)
    xt.grad[...] = 1.0  # backward adds to what is there
    out = layer_cls()(tape, xt)
    np.testing.assert_allclose(out.data, reference(x), rtol=2e-6, atol=2e-7)
    g = np.random.default_rng(0).uniform(-1, 1, x.shape).astype(F32)
    out.grad = g
    tape.backward()
    np.testing.assert_allclose(xt.grad, 1.0 + g * slope(out.data), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("layer_cls, reference, slope", KINDS)
def test_saturation_is_finite_and_has_a_zero_gradient(tape, layer_cls, reference, slope):
    # exp(-x) overflows float32 from x = -89 on; the outputs must still be exact
    # limits, and the gradient once the output rounds to its limit is exactly 0
    # (not NaN).
    x = np.array([[-1e30, -500.0, -200.0, 200.0, 500.0, 1e30, np.inf, -np.inf]], F32)
    xt = tape.push_tensor(x)
    out = layer_cls()(tape, xt)
    np.testing.assert_array_equal(out.data, reference(x).astype(F32))
    out.grad = np.ones_like(x)
    tape.backward()
    assert np.all(np.isfinite(xt.grad)) and not np.any(xt.grad)


@pytest.mark.parametrize("layer_cls, reference, slope", KINDS)
def test_nan_passes_through(tape, layer_cls, reference, slope):
    out = layer_cls()(tape, tape.push_tensor([[np.nan, 0.0]]))
    assert np.isnan(out.data[0, 0]) and out.data[0, 1] == reference(0.0)


@pytest.mark.parametrize("layer_cls", [tc.TanhLayer, tc.SigmoidLayer])
def test_gradients_match_finite_differences(layer_cls):
    layer = layer_cls()
    x = np.random.default_rng(3).uniform(-3, 3, (4, 3))
    objective, pairs = tape_piece(lambda tape, t: layer(tape, t), [x])
    check_gradients(objective, pairs)


@pytest.mark.parametrize("layer_cls", [tc.TanhLayer, tc.SigmoidLayer])
def test_layer_protocol(tape, layer_cls):
    layer = layer_cls()
    assert layer.parameters() == []
    quiet = tc.Tape(record_ops=False)
    out = layer(quiet, quiet.push_tensor([[1.0]]))
    assert not out.requires_grad
    with pytest.raises(TypeError, match="tape must be a Tape, not None"):
        layer.forward(None, tape.push_tensor([[1.0]]))


def test_a_network_with_smooth_layers_trains_and_replays():
    class Net(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.steps = [
                self.add_module(m)
                for m in (
                    tc.DenseLayer(2, 8),
                    tc.TanhLayer(),
                    tc.DenseLayer(8, 8),
                    tc.SigmoidLayer(),
                    tc.DenseLayer(8, 1),
                )
            ]

        def forward(self, tape, x):
            for step in self.steps:
                x = step(tape, x)
            return x

    tc.set_seed(0)
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (64, 2)).astype(F32)
    y = (X[:, :1] * X[:, 1:]).astype(F32)
    loader = tc.DataLoader(X, y, batch_size=16)
    net = Net()  # the graph does not keep the Python object alive
    graph = tc.JITGraph(net, tc.Adam(0.01), tc.MSELoss())
    first = graph.trace_batch(loader)
    for _ in range(150):
        loader.reset()
        graph.fast_loop(loader)
    loader.reset()
    assert graph.evaluate(loader) < 0.2 * first
