"""BatchNormLayer and LayerNormLayer against PyTorch: values and gradients, the
running statistics a training loop leaves, the statistics each mode uses, and
the refusals."""

import numpy as np
import pytest
from support.models import Sequential

import tarvok_core as tc

F32 = np.float32


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


@pytest.fixture
def threads():
    before = tc.get_num_threads()
    yield
    tc.set_num_threads(before)


def _data(rows, cols, seed, loc=0.0, spread=1.0):
    return np.random.default_rng(seed).normal(loc, spread, (rows, cols)).astype(F32)


KINDS = {
    "batch_norm": lambda n: tc.BatchNormLayer(n, momentum=0.3, epsilon=1e-3),
    "layer_norm": lambda n: tc.LayerNormLayer(n, epsilon=1e-3),
}


def _close(ours, theirs):
    """Within 1e-5 of PyTorch's, relative to each entry and to the array's scale."""
    theirs = np.asarray(theirs, dtype=np.float64)
    scale = float(np.max(np.abs(theirs)))
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5 * scale)


# Rows x columns, up to more columns than one chunk of the kernels' per-column
# factors (64) holds.
@pytest.mark.parametrize("shape", [(3, 4), (7, 5), (33, 130)], ids=str)
@pytest.mark.parametrize("input_grad", [True, False], ids=["input-grad", "no-input-grad"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_values_and_gradients_match_torch(torch, kind, shape, input_grad):
    rows, cols = shape
    layer = KINDS[kind](cols)
    scale, shift = layer.parameters()
    scale.data = _data(1, cols, 1, 1.0, 0.5)
    shift.data = _data(1, cols, 2)
    X = _data(rows, cols, 3, loc=4.0, spread=2.5)  # far from zero mean, unit variance
    G = _data(rows, cols, 4)
    tape = tc.Tape()
    x = tape.push_tensor(X, requires_grad=input_grad)
    out = layer(tape, x)
    out.grad[...] = G
    tape.backward()

    # PyTorch in float64 on the same float32 values: a batch normalisation's input
    # gradient cancels terms several times its size (on few rows above all), so
    # PyTorch's own float32 result may stray from the exact one by more than 1e-5.
    def exact(values, grad=False):
        return torch.tensor(values, dtype=torch.float64, requires_grad=grad)

    xt = exact(X, input_grad)
    st = exact(scale.data[0], True)
    bt = exact(shift.data[0], True)
    if kind == "batch_norm":
        mean, var = exact(np.zeros(cols)), exact(np.ones(cols))
        expected = torch.nn.functional.batch_norm(xt, mean, var, st, bt, True, 0.3, 1e-3)
    else:
        expected = torch.nn.functional.layer_norm(xt, (cols,), st, bt, 1e-3)
    expected.backward(exact(G))

    _close(out.data, expected.detach().numpy())
    _close(scale.grad, st.grad.numpy()[None])
    _close(shift.grad, bt.grad.numpy()[None])
    if input_grad:
        _close(x.grad, xt.grad.numpy())
    if kind == "batch_norm":
        _close(layer.running_mean, mean.numpy()[None])
        _close(layer.running_var, var.numpy()[None])


class BatchNormNet(tc.Module):
    """5 -> dense 12 -> batch norm -> ReLU -> dense 2."""

    def __init__(self, momentum):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(5, 12))
        self.norm = self.add_module(tc.BatchNormLayer(12, momentum=momentum))
        self.act = self.add_module(tc.ReLULayer())
        self.head = self.add_module(tc.DenseLayer(12, 2))

    def forward(self, tape, x):
        return self.head(tape, self.act(tape, self.norm(tape, self.first(tape, x))))


def _torch_net(torch, model):
    """BatchNormNet in PyTorch, on copies of its parameters and running statistics."""
    net = torch.nn.Sequential(
        torch.nn.Linear(5, 12),
        torch.nn.BatchNorm1d(12, momentum=model.norm.momentum, eps=model.norm.epsilon),
        torch.nn.ReLU(),
        torch.nn.Linear(12, 2),
    )
    w1, b1, scale, shift, w2, b2 = (p.data.copy() for p in model.parameters())
    with torch.no_grad():
        net[0].weight.copy_(torch.tensor(w1.T))
        net[0].bias.copy_(torch.tensor(b1[0]))
        net[1].weight.copy_(torch.tensor(scale[0]))
        net[1].bias.copy_(torch.tensor(shift[0]))
        net[1].running_mean.copy_(torch.tensor(model.norm.running_mean[0]))
        net[1].running_var.copy_(torch.tensor(model.norm.running_var[0]))
        net[3].weight.copy_(torch.tensor(w2.T))
        net[3].bias.copy_(torch.tensor(b2[0]))
    return net


@pytest.mark.parametrize("momentum", [0.1, 0.0, 1.0, 0.37])
def test_running_statistics_after_training_steps_match_torch(torch, momentum):
    tc.set_seed(3)
    model = BatchNormNet(momentum)
    net = _torch_net(torch, model)
    X = _data(50, 5, 5, loc=1.5, spread=2.0)
    Y = _data(50, 2, 6)
    rate = 0.05
    # Six batches of 8, then the fewest rows a training batch takes.
    loader = tc.DataLoader(X, Y, batch_size=8, shuffle=False)
    graph = tc.JITGraph(model, tc.SGD(rate), tc.MSELoss())
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    loader.reset()
    graph.fast_loop(loader)

    optimizer = torch.optim.SGD(net.parameters(), lr=rate)
    net.train()
    for _epoch in range(2):
        for start in range(0, 50, 8):
            x, y = torch.tensor(X[start : start + 8]), torch.tensor(Y[start : start + 8])
            optimizer.zero_grad()
            loss = ((net(x) - y) ** 2).sum() / x.shape[0]
            loss.backward()
            optimizer.step()

    bn = net[1]
    for ours, theirs in [
        (model.norm.running_mean, bn.running_mean),
        (model.norm.running_var, bn.running_var),
        (model.norm.parameters()[0].data, bn.weight.detach()),
        (model.norm.parameters()[1].data, bn.bias.detach()),
    ]:
        np.testing.assert_allclose(ours[0], theirs.numpy(), rtol=2e-6, atol=1e-7)
    assert bn.num_batches_tracked.item() == 14


def test_every_evaluating_runtime_uses_the_running_statistics(torch):
    tc.set_seed(4)
    model = BatchNormNet(0.2)
    X = _data(64, 5, 7, loc=-1.0, spread=3.0)
    Y = _data(64, 2, 8)
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    train = tc.DataLoader(X, Y, batch_size=16)
    graph.trace_batch(train)
    graph.fast_loop(train)
    mean, var = model.norm.running_mean, model.norm.running_var

    net = _torch_net(torch, model).eval()
    want = net(torch.tensor(X)).detach().numpy()
    predicted = model.predict(X)
    _close(predicted, want)
    np.testing.assert_array_equal(tc.InferenceGraph(model).predict(X), predicted)

    def validation():
        return tc.DataLoader(X, Y, batch_size=16, shuffle=False)

    loss = graph.evaluate(validation())
    assert loss == pytest.approx(float(np.mean(((predicted - Y) ** 2).sum(axis=1))), rel=1e-6)
    for before, after in [(mean, model.norm.running_mean), (var, model.norm.running_var)]:
        np.testing.assert_array_equal(after, before)

    # fast_fit's validation pass evaluates too: it leaves the statistics the
    # epoch's training steps moved, which evaluate then reads unchanged.
    graph.fast_fit(train, validation(), epochs=1, verbose=False)
    moved = model.norm.running_mean
    assert not np.array_equal(moved, mean)
    assert graph.history["val_loss"] == [graph.evaluate(validation())]
    np.testing.assert_array_equal(model.norm.running_mean, moved)


def test_fast_fit_restores_the_running_statistics_of_the_best_epoch():
    def fit(epochs):
        tc.set_seed(5)
        model = BatchNormNet(0.5)
        X, Y = _data(48, 5, 9, spread=2.0), _data(48, 2, 10)
        # A rate this high overshoots: validation stops improving after a few
        # epochs, and the fit goes back to the best one.
        graph = tc.JITGraph(model, tc.SGD(0.3), tc.MSELoss())
        train = tc.DataLoader(X, Y, batch_size=12)
        graph.trace_batch(train)
        validation = tc.DataLoader(X[:24], Y[:24], batch_size=24, shuffle=False)
        graph.fast_fit(train, validation, epochs=epochs, n_iter_no_change=3, verbose=False)
        state = [model.norm.running_mean, model.norm.running_var]
        return graph.history, [p.data.copy() for p in model.parameters()] + state

    history, restored = fit(30)
    best = history["best_epoch"]
    assert best < len(history["val_loss"]) - 1  # the fit did go back
    _, at_best = fit(best + 1)  # the same run, stopped at the best epoch
    for got, want in zip(restored, at_best):
        np.testing.assert_array_equal(got, want)


def test_set_seed_repeats_a_fit_at_any_thread_count(threads):
    def fit(count):
        tc.set_num_threads(count)
        tc.set_seed(11)
        model = Sequential(
            tc.DenseLayer(40, 150),
            tc.BatchNormLayer(150),
            tc.ReLULayer(),
            tc.DropoutLayer(0.2),
            tc.DenseLayer(150, 150),
            tc.LayerNormLayer(150),
            tc.DenseLayer(150, 3),
        )
        X, Y = _data(300, 40, 12), _data(300, 3, 13)
        graph = tc.JITGraph(model, tc.Adam(0.01), tc.MSELoss())
        train = tc.DataLoader(X, Y, batch_size=64)  # shuffled by the engine generator
        graph.trace_batch(train)
        graph.fast_fit(train, tc.DataLoader(X, Y, 100, shuffle=False), epochs=2, verbose=False)
        norm = model.layers[1]
        return [p.data.copy() for p in model.parameters()] + [norm.running_mean, norm.running_var]

    reference = fit(1)
    for count in (1, 2, 3):
        for got, want in zip(fit(count), reference):
            assert got.tobytes() == want.tobytes(), f"{count} threads"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: tc.BatchNormLayer(0), "BatchNormLayer: features must be at least 1, got 0."),
        (lambda: tc.LayerNormLayer(-2), "LayerNormLayer: features must be at least 1, got -2."),
        (
            lambda: tc.BatchNormLayer(3, momentum=1.5),
            "BatchNormLayer: momentum must be in [0, 1], got 1.5.",
        ),
        (
            lambda: tc.BatchNormLayer(3, momentum=-0.1),
            "BatchNormLayer: momentum must be in [0, 1], got -0.1.",
        ),
        (
            lambda: tc.BatchNormLayer(3, momentum=float("nan")),
            "BatchNormLayer: momentum must be in [0, 1], got nan.",
        ),
        (
            lambda: tc.BatchNormLayer(3, epsilon=0.0),
            "BatchNormLayer: epsilon must be a positive finite number, got 0.",
        ),
        (
            lambda: tc.LayerNormLayer(3, epsilon=-1e-5),
            "LayerNormLayer: epsilon must be a positive finite number, got -1e-05.",
        ),
        (
            lambda: tc.LayerNormLayer(3, epsilon=float("inf")),
            "LayerNormLayer: epsilon must be a positive finite number, got inf.",
        ),
    ],
    ids=[
        "bn-features",
        "ln-features",
        "momentum-above",
        "momentum-below",
        "momentum-nan",
        "bn-epsilon-zero",
        "ln-epsilon-negative",
        "ln-epsilon-inf",
    ],
)
def test_arguments_out_of_range_are_refused(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_an_input_of_another_width_is_refused_with_both_shapes(tape, kind):
    layer = KINDS[kind](4)
    name = {"batch_norm": "BatchNormLayer", "layer_norm": "LayerNormLayer"}[kind]
    with pytest.raises(RuntimeError) as error:
        layer(tape, tape.push_tensor(np.zeros((3, 5), F32)))
    assert str(error.value) == (
        f"{name} expects inputs with 4 columns, got an input of shape (3, 5)."
    )


def test_a_parameter_of_another_shape_is_refused(tape):
    layer = tc.BatchNormLayer(4)
    layer.parameters()[1].data = np.zeros((2, 2), F32)
    with pytest.raises(RuntimeError) as error:
        layer(tape, tape.push_tensor(np.zeros((3, 4), F32)))
    assert str(error.value) == "BatchNormLayer shift must have shape (1, 4), got (2, 2)."


SINGLE_ROW = (
    "BatchNormLayer: expected more than 1 value per channel when training, got an input of "
    "shape (1, 12): a training step normalises each column by its batch's mean and variance, "
    "which take at least 2 rows. Train on batches of 2 rows or more (drop_last=True drops a "
    "short last batch)."
)


def test_a_training_batch_of_one_row_is_refused_and_one_row_evaluates():
    tc.set_seed(6)
    model = BatchNormNet(0.1)
    X, Y = _data(9, 5, 14), _data(9, 2, 15)
    tape = tc.Tape()
    with pytest.raises(RuntimeError) as error:
        model(tape, tape.push_tensor(X[:1], requires_grad=False))
    assert str(error.value) == SINGLE_ROW
    np.testing.assert_array_equal(model.predict(X[:1]), model.predict(X)[:1])

    graph = tc.JITGraph(model, tc.SGD(0.1), tc.MSELoss())
    loader = tc.DataLoader(X, Y, batch_size=4, shuffle=False)  # 4, 4, then 1
    graph.trace_batch(loader)
    mean = model.norm.running_mean
    with pytest.raises(RuntimeError) as error:
        graph.fast_loop(loader)
    assert str(error.value) == SINGLE_ROW
    assert not np.array_equal(model.norm.running_mean, mean)  # the batch of 4 trained
    # A loader that drops the short batch trains on.
    loader = tc.DataLoader(X, Y, batch_size=4, shuffle=False, drop_last=True)
    assert graph.fast_loop(loader)[1] == 2
    assert graph.evaluate(tc.DataLoader(X, Y, batch_size=4, shuffle=False)) > 0.0
