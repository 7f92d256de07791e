"""TanhLayer and SigmoidLayer: values against NumPy (the sigmoid's within 2 ulps
of float64), finite gradients at any |x|, and their derivatives against finite
differences. GELULayer and SiLULayer: values and gradients against PyTorch's,
over the whole float32 range, and the same bits from every runtime and thread
count. Each of them gives a value the same bits wherever in an array it sits."""

import math
import os

import numpy as np
import pytest
from support.floats import float_grid, ulps
from support.gradcheck import check_gradients, tape_piece
from support.process import run_python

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


def test_sigmoid_is_within_two_ulps_of_float64(tape):
    # Up to where sigmoid(-|x|) is 0 in float32: the subnormal range included.
    x = float_grid(120.0, 4099)[None, :]
    out = tc.SigmoidLayer()(tape, tape.push_tensor(x))
    assert ulps(out.data, sigmoid(x)).max() <= 2


SMOOTH_LAYERS = [tc.TanhLayer, tc.SigmoidLayer, tc.GELULayer, tc.SiLULayer]


@pytest.mark.parametrize("layer_cls", SMOOTH_LAYERS)
def test_a_value_has_the_same_bits_wherever_it_sits(tape, layer_cls):
    # The same values after 0 to 16 others, in a row and in a column: each goes
    # through a full vector or the zero-padded last one depending on where it sits.
    rng = np.random.default_rng(8)
    x = rng.normal(0, 4, 37).astype(F32)
    layer = layer_cls()
    want = layer(tape, tape.push_tensor(x[None, :])).data[0].copy()
    for shift in range(17):
        shifted = np.concatenate([rng.normal(0, 4, shift).astype(F32), x])
        got = layer(tape, tape.push_tensor(shifted[None, :])).data[0, shift:]
        assert got.tobytes() == want.tobytes(), shift
        column = layer(tape, tape.push_tensor(shifted[:, None])).data[shift:, 0]
        assert column.tobytes() == want.tobytes(), shift


@pytest.mark.parametrize("layer_cls", SMOOTH_LAYERS)
def test_gradients_match_finite_differences(layer_cls):
    layer = layer_cls()
    x = np.random.default_rng(3).uniform(-3, 3, (4, 3))
    objective, pairs = tape_piece(lambda tape, t: layer(tape, t), [x])
    check_gradients(objective, pairs)


@pytest.mark.parametrize("layer_cls", SMOOTH_LAYERS)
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


# PyTorch's torch.nn.GELU() (approximate="none") and torch.nn.SiLU().
GATED = [
    pytest.param(tc.GELULayer, "gelu", id="gelu"),
    pytest.param(tc.SiLULayer, "silu", id="silu"),
]
TINY = 8 * np.finfo(F32).smallest_subnormal


def torch_reference(name, x, g):
    """PyTorch's values and input gradients in float64, for float32 x and g.

    Below x = -5 PyTorch's GELU loses digits even in float64 (1 + erf cancels,
    and is 0 from x = -8.3 on), so there the same formula is taken with erfc."""
    torch = pytest.importorskip("torch")
    xt = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    y = getattr(torch.nn.functional, name)(xt)
    y.backward(torch.tensor(g, dtype=torch.float64))
    value, slope = y.detach().numpy(), xt.grad.numpy()
    if name == "gelu":
        x64 = x.astype(np.float64)
        cdf = 0.5 * np.vectorize(math.erfc)(-x64 / math.sqrt(2.0))
        with np.errstate(invalid="ignore"):
            density = np.exp(-0.5 * x64 * x64) / math.sqrt(2.0 * math.pi)
            tail = x64 < -5
            value = np.where(tail, x64 * cdf, value)
            slope = np.where(tail, g * (cdf + x64 * density), slope)
    return value, slope


def run_layer(tape, layer_cls, x, g):
    xt = tape.push_tensor(x)
    out = layer_cls()(tape, xt)
    out.grad = g
    tape.backward()
    return out.data.copy(), xt


@pytest.mark.parametrize("layer_cls, name", GATED)
def test_values_and_gradients_match_pytorch(tape, layer_cls, name):
    rng = np.random.default_rng(11)
    # Steps of 1/128 over both tails (GELU's negative one ends in subnormals and 0
    # near -14), typical values, and a length that is no multiple of a vector's.
    x = np.concatenate([np.arange(-16, 16, 1 / 128), rng.normal(0, 2, 997)]).astype(F32)
    x = x.reshape(1, -1)
    g = rng.uniform(0.5, 2.0, x.shape).astype(F32) * rng.choice([-1, 1], x.shape)
    y, xt = run_layer(tape, layer_cls, x, g)
    expected, slope = torch_reference(name, x, g)
    np.testing.assert_allclose(y, expected, rtol=1e-6, atol=TINY)
    # 1e-5 of each gradient, or float32 rounding of the derivative's two terms
    # where they cancel (its zero, near -0.75 and -1.28).
    np.testing.assert_allclose(xt.grad, slope, rtol=1e-5, atol=3e-7)
    tail = x < -2  # where the gradients are small: relative there too
    np.testing.assert_allclose(xt.grad[tail], slope[tail], rtol=1e-5, atol=TINY)
    # backward adds into what the gradient holds
    first = xt.grad.copy()
    tape.backward()
    np.testing.assert_array_equal(xt.grad, 2 * first)


@pytest.mark.parametrize("layer_cls, name", GATED)
def test_special_values_are_pytorchs(tape, layer_cls, name):
    # Infinities give NaN where PyTorch's formulas multiply them by 0 (GELU at
    # -inf, SiLU at -inf, both gradients at both); GELU(+inf) is +inf, as PyTorch
    # gives in float64 (its float32 kernel gives NaN there).
    # Past -13.1 GELU's values are subnormal, and SiLU's past -87.
    x = [np.inf, -np.inf, np.nan, 0.0, -0.0, 1e30, -1e30, 100, -100, 20, -20, 1e-30]
    x = np.array([[*x, -13.5, -14.0, -14.5, -110.0, -130.0]], F32)
    g = np.ones_like(x)
    y, xt = run_layer(tape, layer_cls, x, g)
    expected, slope = torch_reference(name, x, g)
    np.testing.assert_allclose(y, expected.astype(F32), rtol=1e-6, atol=TINY)
    np.testing.assert_allclose(xt.grad, slope.astype(F32), rtol=1e-6, atol=TINY)
    zero = expected == 0
    assert np.array_equal(np.signbit(y[zero]), np.signbit(expected[zero]))


_THREADS_DIGEST = """
import hashlib, json
import numpy as np
import tarvok
import tarvok_core as tc

# Wide enough for every epilogue and product to be split between five threads.
tc.set_seed(2)
rng = np.random.default_rng(2)
net = tarvok.Sequential(tc.DenseLayer(32, 512), tc.GELULayer(), tc.DenseLayer(512, 640),
                        tc.SiLULayer(), tc.DenseLayer(640, 4))
X = rng.standard_normal((1280, 32)).astype(np.float32)
Y = np.eye(4, dtype=np.float32)[rng.integers(0, 4, len(X))]
graph = tc.JITGraph(net, tc.Adam(1e-3), tc.SoftmaxCrossEntropyLoss())
data = tc.DataLoader(X, Y, 640, shuffle=False)
graph.trace_batch(data)
data.reset()
graph.fast_loop(data)
objective = tc.FullBatchObjective(net, tc.SoftmaxCrossEntropyLoss(), X, Y)
loss, gradient = objective.loss_and_gradient(objective.get_parameters())
digest = hashlib.sha256(np.float64(loss).tobytes() + gradient.tobytes())
digest.update(tc.InferenceGraph(net).predict(X).tobytes())
digest.update(net.predict(X).tobytes())
for p in net.parameters():
    digest.update(p.data.tobytes())
print(json.dumps([graph.describe()["path"], objective.describe()["path"], digest.hexdigest()]))
"""


def test_training_and_prediction_do_not_depend_on_the_thread_count():
    reports = [
        run_python(_THREADS_DIGEST, env={**os.environ, "OMP_NUM_THREADS": threads})
        for threads in ("1", "3", "5")
    ]
    assert reports[0][:2] == ["fused", "fused"]
    assert all(report == reports[0] for report in reports)
