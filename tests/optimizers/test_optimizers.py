"""SGD and Adam, driven through the training graph: exact float32 updates
against an independent NumPy reference, and the parameters they refuse."""

import math
import os

import numpy as np
import pytest
from support.models import Holder, dense, zero_loss_loader
from support.process import run_python

import tarvok_core as tc

F32 = np.float32


OPTIMIZERS = [
    pytest.param(lambda: tc.SGD(0.5), "SGD", id="sgd"),
    pytest.param(lambda: tc.Adam(0.5), "Adam", id="adam"),
]


# --- SGD by hand ------------------------------------------------------------


@pytest.mark.parametrize(
    "optimizer, expected",
    [
        # lr 0.5: [1, 2] - 0.5 * [2, 4] = [0, 0].
        (lambda: tc.SGD(learning_rate=0.5), [[0.0, 0.0]]),
        # Default lr is the float32 nearest 0.01: 1 - 0.01f*2, 2 - 0.01f*4.
        (tc.SGD, [[F32(1) - F32(0.01) * F32(2), F32(2) - F32(0.01) * F32(4)]]),
    ],
    ids=["lr_0.5", "default_lr"],
)
def test_sgd_step_by_hand(optimizer, expected):
    layer = dense([[1, 2]], [[0, 0]])
    w, b = layer.parameters()
    w.grad = [[2.0, 4.0]]
    model = Holder(layer)
    tc.JITGraph(model, optimizer(), tc.MSELoss()).trace_batch(zero_loss_loader())
    np.testing.assert_array_equal(w.data, np.array(expected, F32))
    np.testing.assert_array_equal(w.grad, [[2.0, 4.0]])  # only read
    np.testing.assert_array_equal(b.data, [[0.0, 0.0]])  # zero gradient, no move


def test_sgd_applies_an_uncleared_gradient_again():
    layer = dense([[1, 2]], [[0, 0]])
    w = layer.parameters()[0]
    w.grad = [[2.0, 4.0]]
    model = Holder(layer)
    graph = tc.JITGraph(model, tc.SGD(0.25), tc.MSELoss())
    loader = zero_loss_loader(rows=2)
    # Traces clear no gradient: [1, 2] - 0.25*[2, 4] = [0.5, 1], then [0, 0].
    graph.trace_batch(loader)
    np.testing.assert_array_equal(w.data, [[0.5, 1.0]])
    graph.trace_batch(loader)
    np.testing.assert_array_equal(w.data, [[0.0, 0.0]])


# --- Adam by hand -----------------------------------------------------------


@pytest.mark.parametrize("optimizer", [tc.Adam, lambda: tc.Adam(learning_rate=0.001)])
def test_adam_first_step_by_hand(optimizer):
    # Dense 1 -> 1 with w = 1, b = 0, x = 1, target 0.75: output 1, MSE
    # gradient 2 * 0.25 = 0.5 for both w and b. First step: m = 0.05,
    # v = 0.00025, and the bias corrections undo the decay exactly, so
    # m_hat = 0.5, v_hat = 0.25, and w moves by 0.001 * 0.5 / (0.5 + 1e-8).
    layer = dense([[1.0]], [[0.0]])
    loader = tc.DataLoader(np.ones((1, 1)), np.full((1, 1), 0.75), batch_size=1)
    tc.JITGraph(layer, optimizer(), tc.MSELoss()).trace_batch(loader)
    assert layer.get_weights()[0, 0] == F32(0.999)
    assert layer.get_bias()[0, 0] == pytest.approx(-0.001, rel=1e-6)


# --- exact updates through a dense model ------------------------------------
#
# Every feature row has at most two non-zero entries, each a power of two, and
# every batch has two rows. So every product in the forward and backward passes
# is exact and every sum has at most two inexact terms: the engine's and the
# reference's gradients agree to the bit whatever order the matrix library adds
# in, and what remains to compare is the update rule itself. The layer is
# 5 -> 9 so that the update loops run over more elements than one vector
# register holds, and a remainder.

X_TRAIN = np.array(
    [
        [0, 1, -2, 0, 0],
        [0, 0, 0.5, 0, 4],
        [0, -1, 0, 0.25, 0],
        [0, 0, 0, 2, -0.5],
        [0, 0.5, 0, 0, 1],
        [0, 0, -4, 1, 0],
    ],
    F32,
)  # column 0 is always 0: the weights it feeds never get a gradient
_values = np.random.default_rng(1234)
Y_TRAIN = _values.uniform(-3, 3, size=(6, 9)).astype(F32)
W0 = _values.uniform(-1, 1, size=(5, 9)).astype(F32)
B0 = _values.uniform(-0.5, 0.5, size=(1, 9)).astype(F32)


def reference_gradients(w, b, X, Y):
    P = np.zeros((len(X), w.shape[1]), F32)
    for k in range(w.shape[0]):
        P = P + X[:, k : k + 1] * w[k]  # adds exact zeros except for two terms
    P = P + b
    G = ((P - Y) * F32(2.0)) / F32(len(X))
    gw = np.stack([X[0, k] * G[0] + X[1, k] * G[1] for k in range(w.shape[0])])
    gb = (G[0] + G[1]).reshape(1, -1)
    return gw, gb


class ReferenceSGD:
    def __init__(self, lr):
        self.lr = F32(lr)

    def step(self, params, grads):
        return [p - self.lr * g for p, g in zip(params, grads)]


class ReferenceAdam:
    def __init__(self, lr):
        self.lr = F32(lr)
        self.beta1, self.beta2, self.eps = F32(0.9), F32(0.999), F32(1e-8)
        self.t = 0
        self.m = self.v = None

    def step(self, params, grads):
        if self.m is None:
            self.m = [np.zeros_like(p) for p in params]
            self.v = [np.zeros_like(p) for p in params]
        self.t += 1
        # Bias corrections in double precision, rounded once to float32.
        c1 = F32(1.0 - math.pow(float(self.beta1), self.t))
        c2 = F32(1.0 - math.pow(float(self.beta2), self.t))
        out = []
        for i, (p, g) in enumerate(zip(params, grads)):
            self.m[i] = (F32(1) - self.beta1) * g + self.beta1 * self.m[i]
            self.v[i] = (g * g) * (F32(1) - self.beta2) + self.beta2 * self.v[i]
            m_hat = self.m[i] / c1
            v_hat = self.v[i] / c2
            out.append(p - (m_hat * self.lr) / (np.sqrt(v_hat) + self.eps))
        return out


@pytest.mark.parametrize(
    "make, reference, l2",
    [
        pytest.param(lambda: tc.SGD(0.1), lambda: ReferenceSGD(0.1), None, id="sgd"),
        pytest.param(lambda: tc.SGD(0.3), lambda: ReferenceSGD(0.3), 0.05, id="sgd_l2"),
        pytest.param(lambda: tc.Adam(0.01), lambda: ReferenceAdam(0.01), None, id="adam"),
        pytest.param(tc.Adam, lambda: ReferenceAdam(0.001), None, id="adam_default"),
        pytest.param(lambda: tc.Adam(0.2), lambda: ReferenceAdam(0.2), 0.05, id="adam_l2"),
    ],
)
def test_updates_match_the_reference_bit_for_bit(make, reference, l2):
    layer = dense(W0, B0)
    regularizer = None if l2 is None else tc.L2Regularizer(l2)
    graph = tc.JITGraph(layer, make(), tc.MSELoss(), regularizer)
    loader = tc.DataLoader(X_TRAIN, Y_TRAIN, batch_size=2, shuffle=False)
    graph.trace_batch(loader)  # step 1
    assert graph.fast_loop(loader)[1] == 2  # steps 2 and 3

    ref = reference()
    params = [W0.copy(), B0.copy()]
    for start in (0, 2, 4):
        grads = reference_gradients(
            params[0], params[1], X_TRAIN[start : start + 2], Y_TRAIN[start : start + 2]
        )
        if l2 is not None:
            # The penalty gradient is added after the backward pass: d * l2 + g.
            grads = [p * F32(l2) + g for p, g in zip(params, grads)]
        params = ref.step(params, grads)

    for got, want in zip((layer.get_weights(), layer.get_bias()), params):
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    # The reference really moved the parameters, except where no gradient ever
    # arrived (without a penalty those weights keep every bit).
    assert not np.array_equal(params[0][1:], W0[1:])
    if l2 is None:
        np.testing.assert_array_equal(layer.get_weights()[0], W0[0])


def test_adam_restarts_from_zero_moments_when_traced_again():
    # Two identical layers: one trained on other batches first, then reset to
    # the starting values; one fresh. The same trace on the same batch must
    # then give both the same parameters, because tracing rebinds Adam.
    fresh, used = dense(W0, B0), dense(W0, B0)
    adam = tc.Adam(0.05)
    warmup = tc.DataLoader(X_TRAIN, Y_TRAIN, batch_size=2, shuffle=False)
    graph_used = tc.JITGraph(used, adam, tc.MSELoss())
    graph_used.trace_batch(warmup)
    graph_used.fast_loop(warmup)
    assert not np.array_equal(used.get_weights(), W0)
    for p, start in zip(used.parameters(), (W0, B0)):
        p.data = start
        p.grad = np.zeros_like(start)

    batch = (X_TRAIN[2:4], Y_TRAIN[2:4])
    graph_used.trace_batch(tc.DataLoader(*batch, batch_size=2, shuffle=False))
    tc.JITGraph(fresh, tc.Adam(0.05), tc.MSELoss()).trace_batch(
        tc.DataLoader(*batch, batch_size=2, shuffle=False)
    )
    for a, b in zip(used.parameters(), fresh.parameters()):
        np.testing.assert_array_equal(a.data.view(np.uint32), b.data.view(np.uint32))


# --- parameters the optimizers skip or refuse -------------------------------


@pytest.mark.parametrize("optimizer, name", OPTIMIZERS)
def test_parameters_without_gradients_are_skipped(optimizer, name):
    layer = dense([[1, 2]], [[3, 4]])
    w, b = layer.parameters()
    w.requires_grad = False
    w.grad = np.ones((5, 5), F32)  # stale and misshapen, but never looked at
    b.grad = [[1.0, -1.0]]
    model = Holder(layer)
    graph = tc.JITGraph(model, optimizer(), tc.MSELoss(), tc.L2Regularizer(0.0))
    graph.trace_batch(zero_loss_loader())
    np.testing.assert_array_equal(w.data, [[1, 2]])
    assert not np.array_equal(b.data, [[3, 4]])


@pytest.mark.parametrize("optimizer, name", OPTIMIZERS)
@pytest.mark.parametrize("grad_shape", [(2, 1), (3, 3)])
def test_gradient_of_another_shape_is_refused(optimizer, name, grad_shape):
    layer = dense([[1, 2]], [[3, 4]])
    w, b = layer.parameters()
    w.grad = [[1.0, 1.0]]  # would move w if the update ran before the check
    b.grad = np.zeros(grad_shape, F32)
    model = Holder(layer)
    graph = tc.JITGraph(model, optimizer(), tc.MSELoss())
    with pytest.raises(RuntimeError) as excinfo:
        graph.trace_batch(zero_loss_loader())
    assert str(excinfo.value) == (
        f"{name}: parameter 1 has a gradient of shape {grad_shape} but data of shape (1, 2)."
    )
    np.testing.assert_array_equal(w.data, [[1, 2]])
    np.testing.assert_array_equal(b.data, [[3, 4]])


def test_adam_refuses_a_parameter_reshaped_since_it_was_bound():
    layer = dense([[1, 2]], [[3, 4]])
    w, b = layer.parameters()
    model = Holder(layer)
    graph = tc.JITGraph(model, tc.Adam(0.5), tc.MSELoss())
    loader = zero_loss_loader(rows=3)
    graph.trace_batch(loader)  # binds moments of shapes (1, 2) and (1, 2)
    w.data = np.ones((2, 2), F32)
    w.grad = np.ones((2, 2), F32)  # consistent with its data, so only the binding is stale
    with pytest.raises(RuntimeError) as excinfo:
        graph.fast_loop(loader)
    assert str(excinfo.value) == (
        "Adam: parameter 0 changed shape from (1, 2) to (2, 2) since the optimizer was bound; "
        "trace the graph again."
    )
    np.testing.assert_array_equal(w.data, np.ones((2, 2)))
    np.testing.assert_array_equal(b.data, [[3, 4]])
    # A new trace binds the new shape and steps normally. (The refused replay
    # had already cleared the gradient.)
    w.grad = np.ones((2, 2), F32)
    graph.trace_batch(loader)
    assert w.data.shape == (2, 2) and not np.array_equal(w.data, np.ones((2, 2)))


def test_sgd_keeps_no_shapes_so_a_reshaped_parameter_is_fine():
    layer = dense([[1, 2]], [[3, 4]])
    w = layer.parameters()[0]
    model = Holder(layer)
    graph = tc.JITGraph(model, tc.SGD(0.5), tc.MSELoss())
    loader = zero_loss_loader(rows=2)
    graph.trace_batch(loader)
    w.data = np.ones((2, 2), F32)
    w.grad = np.ones((2, 2), F32)
    # Replays clear the gradient first, so the step moves nothing.
    assert graph.fast_loop(loader) == (0.0, 1)
    np.testing.assert_array_equal(w.data, np.ones((2, 2)))


_STEPS_DIGEST = """
import hashlib, json
import numpy as np
import tarvok_core as tc

class Net(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.a = self.add_module(tc.DenseLayer(256, 512))
        self.relu = self.add_module(tc.ReLULayer())
        self.b = self.add_module(tc.DenseLayer(512, 10))

    def forward(self, tape, x):
        return self.b(tape, self.relu(tape, self.a(tape, x)))

rng = np.random.default_rng(3)
X = rng.standard_normal((400, 256)).astype(np.float32)
Y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 400)]
digest = hashlib.sha256()
for make in (lambda: tc.SGD(0.05), lambda: tc.Adam(0.01), lambda: tc.MomentumSGD(0.05, 0.9, True),
             lambda: tc.ScaledStepAdam(0.01, 0.9, 0.999, 1e-8)):
    tc.set_seed(1)
    net = Net()
    graph = tc.JITGraph(net, make(), tc.SoftmaxCrossEntropyLoss())
    # Batches of 200 rows: the layers' epilogues are shared out to the threads too.
    loader = tc.DataLoader(X, Y, 200, shuffle=False)
    graph.trace_batch(loader)
    assert graph.describe()["path"] == "fused"
    graph.fast_fit(loader, epochs=3, verbose=False)
    for p in net.parameters():
        digest.update(np.ascontiguousarray(p.data).tobytes())
print(json.dumps(digest.hexdigest()))
"""


def test_training_large_models_does_not_depend_on_the_thread_count():
    # 136k parameters: enough for the update to be shared out to the threads.
    digests = {
        run_python(_STEPS_DIGEST, env={**os.environ, "OMP_NUM_THREADS": threads})
        for threads in ("1", "2", "3")
    }
    assert len(digests) == 1
