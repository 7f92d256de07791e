"""AddLayer and ConcatLayer: the layers called with two inputs, in models that
train and predict through every runtime, against PyTorch."""

import re

import numpy as np
import pytest
from support.models import OpByOp, Residual, TwoBranches

import tarvok_core as tc

F32 = np.float32


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


def _data(rows, cols, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, (rows, cols)).astype(F32)


# name: (model builder, input width, output width)
MODELS = {
    "residual-block": (lambda: Residual(width=4, outputs=2), 4, 2),
    "residual-on-input": (lambda: Residual(width=4, outputs=2, stem=False), 4, 2),
    "two-branches": (lambda: TwoBranches(inputs=4, left=3, right=2, outputs=2), 4, 2),
}


# How a trace replays: as its lowering decides, or forced op by op.
REPLAYS = ["as-lowered", "op-by-op"]


def _build(name, replay="as-lowered", seed=0):
    """The model, and the network inside it that the PyTorch mirror copies."""
    tc.set_seed(seed)
    network = MODELS[name][0]()
    if isinstance(network, TwoBranches):
        # A bias pushes some left-branch units below zero, so the ReLU masks a few.
        network.left.parameters()[1].data = np.array([[0.3, -0.4, 0.1]], F32)
    return (OpByOp(network) if replay == "op-by-op" else network), network


def _torch_model(torch, model):
    """The same network in PyTorch on copies of the engine's parameters, in the
    order of model.parameters(); returns (forward, parameters)."""
    params = [torch.tensor(p.data.copy(), requires_grad=True) for p in model.parameters()]

    def dense(x, w, b):
        return x @ w + b

    def forward(x):
        p = list(params)
        if isinstance(model, TwoBranches):
            left = torch.relu(dense(x, p[0], p[1]))
            right = dense(x, p[2], p[3])
            return dense(torch.cat([left, right], dim=1), p[4], p[5])
        if model.stem is not None:
            x = dense(x, p.pop(0), p.pop(0))
        h = dense(torch.relu(dense(x, p[0], p[1])), p[2], p[3])
        return dense(h + x, p[4], p[5])

    return forward, params


def _torch_mse(torch, predictions, targets):
    # MSELoss: the squared errors summed over outputs, averaged over rows.
    return ((predictions - targets) ** 2).sum() / predictions.shape[0]


@pytest.mark.parametrize("name", sorted(MODELS))
def test_forward_and_backward_match_torch(torch, name):
    model, _ = _build(name)
    _, inputs, outputs = MODELS[name]
    X, y = _data(6, inputs, 1), _data(6, outputs, 2)
    tape = tc.Tape()
    out = model(tape, tape.push_tensor(X, requires_grad=False))
    loss = tc.MSELoss().forward(out, tape.push_tensor(y, requires_grad=False))
    tape.backward()

    forward, params = _torch_model(torch, model)
    expected = forward(torch.tensor(X))
    expected_loss = _torch_mse(torch, expected, torch.tensor(y))
    expected_loss.backward()
    np.testing.assert_allclose(out.data, expected.detach().numpy(), rtol=1e-5, atol=1e-6)
    assert loss == pytest.approx(expected_loss.item(), rel=1e-5)
    for ours, theirs in zip(model.parameters(), params):
        np.testing.assert_allclose(ours.grad, theirs.grad.numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("replay", REPLAYS)
@pytest.mark.parametrize("name", sorted(MODELS))
def test_sgd_steps_of_a_jit_graph_match_torch_with_a_short_last_batch(torch, name, replay):
    model, network = _build(name, replay)
    _, inputs, outputs = MODELS[name]
    X, y = _data(10, inputs, 3), _data(10, outputs, 4)
    rate = 0.1
    forward, params = _torch_model(torch, network)
    loader = tc.DataLoader(X, y, batch_size=4, shuffle=False)  # batches of 4, 4, then 2
    graph = tc.JITGraph(model, tc.SGD(learning_rate=rate), tc.MSELoss())
    losses = [graph.trace_batch(loader)]
    total, count = graph.fast_loop(loader)
    assert count == 2
    loader.reset()
    second_total, second_count = graph.fast_loop(loader)
    assert second_count == 3

    if replay == "op-by-op":
        assert graph.describe()["path"] == "ops"

    expected = []
    for _epoch in range(2):
        for start in range(0, 10, 4):
            batch = slice(start, start + 4)
            loss = _torch_mse(torch, forward(torch.tensor(X[batch])), torch.tensor(y[batch]))
            for p in params:
                p.grad = None
            loss.backward()
            with torch.no_grad():
                for p in params:
                    p -= rate * p.grad
            expected.append(loss.item())
    assert losses[0] == pytest.approx(expected[0], rel=1e-5)
    assert total == pytest.approx(sum(expected[1:3]), rel=1e-5)
    assert second_total == pytest.approx(sum(expected[3:]), rel=1e-5)
    for ours, theirs in zip(model.parameters(), params):
        np.testing.assert_allclose(ours.data, theirs.detach().numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("replay", REPLAYS)
@pytest.mark.parametrize("name", sorted(MODELS))
def test_the_full_batch_objective_matches_torch_at_other_parameters(torch, name, replay):
    model, network = _build(name, replay)
    _, inputs, outputs = MODELS[name]
    X, y = _data(9, inputs, 8), _data(9, outputs, 9)
    objective = tc.FullBatchObjective(model, tc.MSELoss(), X, y)
    if replay == "op-by-op":
        assert objective.describe()["path"] == "ops"
    # Parameters the traced ones are not, so a replay that kept the trace's values shows.
    params = objective.get_parameters() * 0.75 + 0.05
    loss, gradient = objective.loss_and_gradient(params)

    forward, torch_params = _torch_model(torch, network)
    offset = 0
    with torch.no_grad():
        for p in torch_params:
            p.copy_(torch.tensor(params[offset : offset + p.numel()].reshape(p.shape)))
            offset += p.numel()
    expected = _torch_mse(torch, forward(torch.tensor(X)), torch.tensor(y))
    expected.backward()
    assert loss == pytest.approx(expected.item(), rel=1e-5)
    expected_gradient = np.concatenate([p.grad.numpy().ravel() for p in torch_params])
    np.testing.assert_allclose(gradient, expected_gradient, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("replay", REPLAYS)
@pytest.mark.parametrize("name", sorted(MODELS))
def test_every_prediction_path_gives_the_tapes_values(name, replay):
    model, _ = _build(name, replay)
    X = _data(37, MODELS[name][1], 5)
    tape = tc.Tape()
    on_tape = model(tape, tape.push_tensor(X, requires_grad=False)).data.copy()
    graph = tc.InferenceGraph(model)
    np.testing.assert_array_equal(graph.predict(X), on_tape)
    np.testing.assert_array_equal(model.predict(X), on_tape)
    if replay == "op-by-op":
        assert graph.describe()["compiled"] is False


@pytest.mark.parametrize(
    "layer, a_shape, b_shape, message",
    [
        (
            tc.AddLayer,
            (4, 3),
            (4, 5),
            "AddLayer: cannot add values of shape (4, 3) and (4, 5): both inputs need the "
            "same shape.",
        ),
        (
            tc.AddLayer,
            (4, 3),
            (2, 3),
            "AddLayer: cannot add values of shape (4, 3) and (2, 3): both inputs need the "
            "same shape.",
        ),
        (
            tc.ConcatLayer,
            (4, 3),
            (5, 3),
            "ConcatLayer: cannot concatenate values of shape (4, 3) and (5, 3): both inputs "
            "need the same number of rows.",
        ),
    ],
    ids=["add-columns", "add-rows", "concat-rows"],
)
def test_shapes_that_do_not_fit_are_named(tape, layer, a_shape, b_shape, message):
    a = tape.push_tensor(np.zeros(a_shape, F32))
    b = tape.push_tensor(np.zeros(b_shape, F32))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        layer()(tape, a, b)


def test_concat_takes_any_widths(tape):
    a = tape.push_tensor(np.arange(6, dtype=F32).reshape(3, 2))
    empty = tape.push_tensor(np.zeros((3, 0), F32))
    out = tc.ConcatLayer()(tape, empty, a)
    np.testing.assert_array_equal(out.data, a.data)
    out.grad = np.ones((3, 2), F32)
    tape.backward()
    np.testing.assert_array_equal(a.grad, np.ones((3, 2)))


JOINING = {"AddLayer": tc.AddLayer, "ConcatLayer": tc.ConcatLayer}


@pytest.mark.parametrize("name", sorted(JOINING))
def test_a_one_input_call_says_to_give_two(tape, name):
    layer = JOINING[name]()
    x = tape.push_tensor(np.ones((2, 3), F32))
    message = f"{name} joins two values: call it with two inputs, as layer(tape, a, b)."
    # The Layer interface's one-input forward, as a runtime calls a model.
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tc.Layer.forward(layer, tape, x)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tc.InferenceGraph(layer).predict(np.ones((2, 3), F32))
    graph = tc.JITGraph(layer, tc.SGD(learning_rate=0.1), tc.MSELoss())
    with pytest.raises(RuntimeError, match=re.escape(message)):
        graph.trace_batch(tc.DataLoader(np.ones((2, 3), F32), np.ones((2, 3), F32), 2))
    # Python's own call names the signature it takes.
    with pytest.raises(TypeError, match=r"arg2: tarvok_core\.Tensor"):
        layer(tape, x)


@pytest.mark.parametrize("name", sorted(JOINING))
@pytest.mark.parametrize("missing", ["tape", "a", "b"])
def test_none_is_refused_by_name(tape, name, missing):
    x = tape.push_tensor(np.ones((2, 3), F32))
    args = {"tape": tape, "a": x, "b": x}
    args[missing] = None
    kind = "a Tape" if missing == "tape" else "a Tensor"
    with pytest.raises(TypeError, match=re.escape(f"forward: {missing} must be {kind}, not None.")):
        JOINING[name]()(*args.values())


def test_a_second_input_computed_in_python_is_named_at_trace_batch():
    # The replays never compute such a value again, whichever operand reads it.
    class AddsPythonValue(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(3, 3))
            self.add = self.add_module(tc.AddLayer())

        def forward(self, tape, x):
            h = self.dense(tape, x)
            return self.add(tape, h, tape.push_tensor(np.tanh(x.data), False))

    tc.set_seed(0)
    loader = tc.DataLoader(_data(8, 3, 6), _data(8, 3, 7), batch_size=4, shuffle=False)
    graph = tc.JITGraph(AddsPythonValue(), tc.SGD(learning_rate=0.1), tc.MSELoss())
    with pytest.warns(UserWarning, match=r"op 2 \(add\) reads a tensor that no recorded op"):
        graph.trace_batch(loader)
