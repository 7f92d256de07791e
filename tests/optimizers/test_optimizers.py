"""SGD, Adam and AdamW, with and without a limit on the gradients' norm, driven
through the training graph: exact float32 updates against an independent NumPy
reference, many steps against PyTorch, and the parameters and limits they refuse."""

import math
import os

import numpy as np
import pytest
from support.models import Holder, Sequential, clipped, dense, zero_loss_loader
from support.process import run_python

import tarvok_core as tc

F32 = np.float32


OPTIMIZERS = [
    pytest.param(lambda: tc.SGD(0.5), "SGD", id="sgd"),
    pytest.param(lambda: tc.Adam(0.5), "Adam", id="adam"),
    pytest.param(lambda: tc.AdamW(0.5), "AdamW", id="adamw"),
    pytest.param(lambda: clipped(tc.AdamW(0.5), 0.1), "AdamW", id="adamw_clipped"),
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
    """Adam; with a weight decay, AdamW: each parameter is first multiplied by
    1 - lr * weight_decay, formed in double precision and rounded."""

    def __init__(self, lr, beta1=0.9, beta2=0.999, eps=1e-8, weight_decay=0.0):
        self.lr = F32(lr)
        self.beta1, self.beta2, self.eps = F32(beta1), F32(beta2), F32(eps)
        self.decay = F32(1.0 - float(self.lr) * float(F32(weight_decay)))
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
            if self.decay != F32(1):
                p = p * self.decay
            out.append(p - (m_hat * self.lr) / (np.sqrt(v_hat) + self.eps))
        return out


def clip_reference(grads, limit):
    """torch.nn.utils.clip_grad_norm_'s rule in float32, from the exact norm."""
    norm = F32(math.sqrt(math.fsum(float(x) ** 2 for g in grads for x in g.ravel())))
    coefficient = min((F32(1) / (norm + F32(1e-6))) * F32(limit), F32(1))
    assert coefficient < 1  # the limit is reached in every case below
    return [g * coefficient for g in grads]


class ClippedReference:
    def __init__(self, inner, limit):
        self.inner, self.limit = inner, limit

    def step(self, params, grads):
        return self.inner.step(params, clip_reference(grads, self.limit))


@pytest.mark.parametrize(
    "make, reference, l2",
    [
        pytest.param(lambda: tc.SGD(0.1), lambda: ReferenceSGD(0.1), None, id="sgd"),
        pytest.param(lambda: tc.SGD(0.3), lambda: ReferenceSGD(0.3), 0.05, id="sgd_l2"),
        pytest.param(lambda: tc.Adam(0.01), lambda: ReferenceAdam(0.01), None, id="adam"),
        pytest.param(tc.Adam, lambda: ReferenceAdam(0.001), None, id="adam_default"),
        pytest.param(lambda: tc.Adam(0.2), lambda: ReferenceAdam(0.2), 0.05, id="adam_l2"),
        pytest.param(
            tc.AdamW, lambda: ReferenceAdam(0.001, weight_decay=0.01), None, id="adamw_default"
        ),
        pytest.param(
            lambda: tc.AdamW(0.01, beta1=0.8, beta2=0.99, epsilon=1e-3, weight_decay=0.5),
            lambda: ReferenceAdam(0.01, 0.8, 0.99, 1e-3, 0.5),
            None,
            id="adamw_options",
        ),
        pytest.param(
            lambda: tc.AdamW(0.2, weight_decay=0.1),
            lambda: ReferenceAdam(0.2, weight_decay=0.1),
            0.05,
            id="adamw_l2",
        ),
        # The limit applies to the gradient the step sees, the penalty's included.
        pytest.param(
            lambda: clipped(tc.SGD(0.1), 0.5),
            lambda: ClippedReference(ReferenceSGD(0.1), 0.5),
            0.05,
            id="sgd_clipped_l2",
        ),
        pytest.param(
            lambda: clipped(tc.Adam(0.01), 2.0),
            lambda: ClippedReference(ReferenceAdam(0.01), 2.0),
            None,
            id="adam_clipped",
        ),
        pytest.param(
            lambda: clipped(tc.AdamW(0.05, epsilon=0.1, weight_decay=0.2), 1.0),
            lambda: ClippedReference(ReferenceAdam(0.05, eps=0.1, weight_decay=0.2), 1.0),
            None,
            id="adamw_clipped",
        ),
    ],
)
def test_updates_match_the_reference_bit_for_bit(make, reference, l2):
    layer = dense(W0, B0)
    regularizer = None if l2 is None else tc.L2Regularizer(l2)
    optimizer = make()
    graph = tc.JITGraph(layer, optimizer, tc.MSELoss(), regularizer)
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
    # arrived (without a penalty or a decay those weights keep every bit).
    assert not np.array_equal(params[0][1:], W0[1:])
    if l2 is None and not isinstance(optimizer, tc.AdamW):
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


# --- many steps against PyTorch ---------------------------------------------
#
# A tanh network trained for 200 steps, here and by torch.optim with
# torch.nn.utils.clip_grad_norm_: the update rules agree to float32 rounding, which
# the steps carry along but do not amplify.

_rng = np.random.default_rng(11)
X_MANY = _rng.standard_normal((64, 6)).astype(F32)
Y_MANY = _rng.standard_normal((64, 3)).astype(F32)
NET_MANY = [
    _rng.uniform(-0.5, 0.5, (6, 8)).astype(F32),
    _rng.uniform(-0.1, 0.1, (1, 8)).astype(F32),
    _rng.uniform(-0.5, 0.5, (8, 3)).astype(F32),
    _rng.uniform(-0.1, 0.1, (1, 3)).astype(F32),
]


def _f(value):
    """The float32 value the engine holds, as the Python float PyTorch is given."""
    return float(F32(value))


# (ours, PyTorch's, the gradients' norm limit)
TORCH_RUNS = {
    "AdamW": (
        lambda: tc.AdamW(0.01, weight_decay=0.1),
        lambda torch, p: torch.optim.AdamW(
            p, lr=_f(0.01), betas=(_f(0.9), _f(0.999)), eps=_f(1e-8), weight_decay=_f(0.1)
        ),
        None,
    ),
    "AdamW options": (
        lambda: tc.AdamW(0.01, beta1=0.8, beta2=0.99, epsilon=1e-3, weight_decay=0.5),
        lambda torch, p: torch.optim.AdamW(
            p, lr=_f(0.01), betas=(_f(0.8), _f(0.99)), eps=_f(1e-3), weight_decay=_f(0.5)
        ),
        None,
    ),
    "AdamW clipped": (
        lambda: tc.AdamW(0.003),
        lambda torch, p: torch.optim.AdamW(
            p, lr=_f(0.003), betas=(_f(0.9), _f(0.999)), eps=_f(1e-8), weight_decay=_f(0.01)
        ),
        0.05,
    ),
    "Adam clipped": (
        lambda: tc.Adam(0.01),
        lambda torch, p: torch.optim.Adam(p, lr=_f(0.01), betas=(_f(0.9), _f(0.999)), eps=_f(1e-8)),
        0.1,
    ),
    "SGD clipped": (
        lambda: tc.SGD(0.05),
        lambda torch, p: torch.optim.SGD(p, lr=_f(0.05)),
        0.5,
    ),
}


@pytest.mark.parametrize("case", TORCH_RUNS)
def test_many_steps_follow_pytorch(case):
    torch = pytest.importorskip("torch")
    ours, theirs, limit = TORCH_RUNS[case]
    model = Sequential(dense(*NET_MANY[:2]), tc.TanhLayer(), dense(*NET_MANY[2:]))
    optimizer = ours()
    assert optimizer.max_grad_norm is None
    optimizer.max_grad_norm = limit
    graph = tc.JITGraph(model, optimizer, tc.MSELoss())
    loader = tc.DataLoader(X_MANY, Y_MANY, batch_size=8, shuffle=False)
    losses = [graph.trace_batch(loader) + graph.fast_loop(loader)[0]]
    for _ in range(24):
        loader.reset()
        losses.append(graph.fast_loop(loader)[0])

    first, second = torch.nn.Linear(6, 8), torch.nn.Linear(8, 3)
    with torch.no_grad():
        for linear, (w, b) in ((first, NET_MANY[:2]), (second, NET_MANY[2:])):
            linear.weight.copy_(torch.from_numpy(w.T.copy()))
            linear.bias.copy_(torch.from_numpy(b[0]))
    net = torch.nn.Sequential(first, torch.nn.Tanh(), second)
    step = theirs(torch, net.parameters())
    expected, clipped_steps = [], 0
    for _ in range(25):
        total = 0.0
        for start in range(0, 64, 8):
            x, y = (torch.from_numpy(a[start : start + 8]) for a in (X_MANY, Y_MANY))
            step.zero_grad()
            loss = ((net(x) - y) ** 2).sum() / 8  # MSELoss: summed over outputs
            loss.backward()
            if limit is not None:
                norm = torch.nn.utils.clip_grad_norm_(net.parameters(), limit)
                clipped_steps += float(norm) > limit
            step.step()
            total += loss.item()
        expected.append(total)

    assert limit is None or clipped_steps > 100  # the limit is what shapes the run
    np.testing.assert_allclose(losses, expected, rtol=1e-5)
    want = [first.weight.T, first.bias[None], second.weight.T, second.bias[None]]
    for got, start, reference in zip(model.parameters(), NET_MANY, want):
        reference = reference.detach().numpy()
        assert np.abs(reference - start).max() > 0.05
        np.testing.assert_allclose(got.data, reference, rtol=1e-5, atol=1e-6)


# --- the gradients' norm limit -----------------------------------------------


def test_a_limit_scales_the_gradients_by_hand():
    # Gradients [3, 4] and [12]: norm 13. A limit of 6.5 halves them (to float32
    # rounding of 6.5 / (13 + 1e-6)), SGD at rate 1 steps by exactly that, and the
    # scaled gradients are what the parameters hold afterwards, as after
    # clip_grad_norm_.
    layer = dense([[1.0, 2.0]], [[0.0, 5.0]])
    w, b = layer.parameters()
    w.grad = [[3.0, 4.0]]
    b.grad = [[0.0, 12.0]]
    optimizer = clipped(tc.SGD(1.0), 6.5)
    tc.JITGraph(Holder(layer), optimizer, tc.MSELoss()).trace_batch(zero_loss_loader())
    coefficient = (F32(1) / (F32(13) + F32(1e-6))) * F32(6.5)
    assert 0.4999 < coefficient < 0.5
    np.testing.assert_array_equal(w.grad, np.array([[3, 4]], F32) * coefficient)
    np.testing.assert_array_equal(b.grad, np.array([[0, 12]], F32) * coefficient)
    np.testing.assert_array_equal(w.data, np.array([[1, 2]], F32) - w.grad)
    np.testing.assert_array_equal(b.data, np.array([[0, 5]], F32) - b.grad)


def _trained(make, limit, unset=False):
    """The parameters after three steps of `make()` on the exact data set above."""
    layer = dense(W0, B0)
    optimizer = make()
    optimizer.max_grad_norm = limit
    if unset:
        optimizer.max_grad_norm = None
    graph = tc.JITGraph(layer, optimizer, tc.MSELoss(), tc.L2Regularizer(0.05))
    loader = tc.DataLoader(X_TRAIN, Y_TRAIN, batch_size=2, shuffle=False)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    return [p.data for p in layer.parameters()]


EVERY_OPTIMIZER = {
    "SGD": lambda: tc.SGD(0.1),
    "Adam": lambda: tc.Adam(0.01),
    "AdamW": lambda: tc.AdamW(0.01),
    "MomentumSGD": lambda: tc.MomentumSGD(0.1, 0.9, True),
    "ScaledStepAdam": lambda: tc.ScaledStepAdam(0.01),
}


@pytest.mark.parametrize("name", EVERY_OPTIMIZER)
def test_no_limit_and_one_never_reached_change_no_bit(name):
    make = EVERY_OPTIMIZER[name]
    assert make().max_grad_norm is None
    plain = _trained(make, None)
    for limit, unset in ((1e30, False), (0.01, True)):
        for got, want in zip(_trained(make, limit, unset), plain):
            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    # ...while a limit that is reached changes the run.
    assert not np.array_equal(_trained(make, 0.01)[0], plain[0])


@pytest.mark.parametrize("value", [2.5, 1e-30, 3.0e38])
def test_a_limit_reads_back_as_the_float_it_is_held_as(value):
    optimizer = tc.Adam()
    optimizer.max_grad_norm = value
    assert optimizer.max_grad_norm == float(F32(value))
    optimizer.max_grad_norm = None
    assert optimizer.max_grad_norm is None


@pytest.mark.parametrize(
    "value, shown",
    [
        (0.0, "0"),
        (-1.0, "-1"),
        (math.nan, "nan"),
        (math.inf, "inf"),
        (1e-50, "1e-50"),
        (1e39, "1e+39"),
    ],
    ids=["zero", "negative", "nan", "inf", "zero-as-float32", "inf-as-float32"],
)
def test_a_limit_that_is_not_a_positive_finite_number_is_refused(value, shown):
    optimizer = clipped(tc.SGD(), 2.0)
    with pytest.raises(ValueError) as refused:
        optimizer.max_grad_norm = value
    assert str(refused.value) == (
        "max_grad_norm must be a positive finite number (or None to turn clipping off), "
        f"got {shown}."
    )
    assert optimizer.max_grad_norm == 2.0  # unchanged
    with pytest.raises(TypeError):
        optimizer.max_grad_norm = "1.0"


def test_a_non_finite_gradient_norm_is_not_hidden():
    # As with clip_grad_norm_: an infinite norm makes the coefficient 0, so the
    # infinite element becomes NaN and the others 0; nothing is skipped silently.
    layer = dense([[1.0, 2.0]], [[0.0, 0.0]])
    w = layer.parameters()[0]
    w.grad = [[np.inf, 1.0]]
    tc.JITGraph(Holder(layer), clipped(tc.SGD(1.0), 1.0), tc.MSELoss()).trace_batch(
        zero_loss_loader()
    )
    assert np.isnan(w.grad[0, 0]) and w.grad[0, 1] == 0.0
    assert np.isnan(w.data[0, 0]) and w.data[0, 1] == 2.0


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
def clipped(optimizer):
    # Low enough to be reached at every step: the norm is summed in blocks that
    # the threads share out.
    optimizer.max_grad_norm = 0.05
    return optimizer

for make in (lambda: tc.SGD(0.05), lambda: tc.Adam(0.01), lambda: tc.MomentumSGD(0.05, 0.9, True),
             lambda: tc.ScaledStepAdam(0.01, 0.9, 0.999, 1e-8),
             lambda: tc.AdamW(0.01, weight_decay=0.1),
             lambda: clipped(tc.SGD(0.05)), lambda: clipped(tc.AdamW(0.01))):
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
