"""EmbeddingLayer, PeriodicEmbeddingLayer and PiecewiseLinearEmbeddingLayer:
values and gradients against PyTorch, their initialisation, the refusals of bad
arguments and of values that are not category codes in every runtime, and
tarvok.piecewise_linear_bins."""

import math
import re

import numpy as np
import pytest
from support.models import OpByOp

import tarvok
import tarvok_core as tc

F32 = np.float32


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


def _codes(rows, cols, categories, seed):
    return np.random.default_rng(seed).integers(0, categories, (rows, cols)).astype(F32)


def _numbers(rows, cols, seed):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, (rows, cols)).astype(F32)


BINS = [np.array([-1.0, -0.25, 0.5, 1.5], F32), np.array([0.0, 1.0], F32)]


def _at_the_edges(X, column):
    """X with values exactly on a bin edge in `column`: the side a component's
    gradient is taken from shows there."""
    X = X.copy()
    X[:3, column] = [-0.25, 0.5, 1.5]
    return X


def _torch_embedding(torch, params, x, categories, dim, columns):
    codes = x[:, columns].long()
    return torch.nn.functional.embedding(codes, params[0]).reshape(len(x), -1)


def _torch_periodic(torch, params, x, columns):
    v = 2 * math.pi * params[0][None, :, :] * x[:, columns][:, :, None]
    return torch.cat([torch.cos(v), torch.sin(v)], dim=2).reshape(len(x), -1)


def _torch_piecewise(torch, bins, x, columns):
    parts = []
    for edges, column in zip(bins, columns):
        value = x[:, column : column + 1]
        left, right = torch.tensor(edges[:-1]), torch.tensor(edges[1:])
        ratio = (value - left) / (right - left)
        t = torch.arange(len(edges) - 1)
        last = len(edges) - 2
        # The encoding as written: 0 under a bin (but the first), 1 from its
        # right edge on (but the last), else the linear part.
        ratio = torch.where((t > 0) & (value < left), torch.zeros_like(ratio), ratio)
        ratio = torch.where((t < last) & (value >= right), torch.ones_like(ratio), ratio)
        parts.append(ratio)
    return torch.cat(parts, dim=1)


# name: (layer builder, input, whether the input tracks a gradient, the same in torch)
CASES = {
    "embedding-every-column": (
        lambda: tc.EmbeddingLayer(7, 3),
        _codes(9, 2, 7, 1),
        False,
        lambda torch, p, x: _torch_embedding(torch, p, x, 7, 3, [0, 1]),
    ),
    # A code repeated across rows and columns: the table's gradient sums them.
    "embedding-columns": (
        lambda: tc.EmbeddingLayer(4, 5, columns=[2, 0]),
        np.concatenate([_codes(9, 1, 4, 2), _numbers(9, 1, 3), _codes(9, 1, 4, 4)], axis=1),
        False,
        lambda torch, p, x: _torch_embedding(torch, p, x, 4, 5, [2, 0]),
    ),
    # The codes take no gradient, even from an input that tracks one.
    "embedding-tracked-input": (
        lambda: tc.EmbeddingLayer(3, 2),
        _codes(6, 3, 3, 5),
        True,
        lambda torch, p, x: _torch_embedding(torch, p, x, 3, 2, [0, 1, 2]),
    ),
    "periodic": (
        lambda: tc.PeriodicEmbeddingLayer(3, 4, 0.7),
        _numbers(9, 3, 6),
        True,
        lambda torch, p, x: _torch_periodic(torch, p, x, [0, 1, 2]),
    ),
    "periodic-columns": (
        lambda: tc.PeriodicEmbeddingLayer(2, 3, 0.4, columns=[3, 1]),
        _numbers(9, 4, 7),
        True,
        lambda torch, p, x: _torch_periodic(torch, p, x, [3, 1]),
    ),
    "piecewise-linear": (
        lambda: tc.PiecewiseLinearEmbeddingLayer(BINS),
        _at_the_edges(_numbers(12, 2, 8), 0),
        True,
        lambda torch, p, x: _torch_piecewise(torch, BINS, x, [0, 1]),
    ),
    "piecewise-linear-columns": (
        lambda: tc.PiecewiseLinearEmbeddingLayer(BINS, columns=[2, 0]),
        _at_the_edges(_numbers(12, 3, 9), 2),
        True,
        lambda torch, p, x: _torch_piecewise(torch, BINS, x, [2, 0]),
    ),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_values_and_gradients_match_torch(torch, name):
    build, X, tracked, reference = CASES[name]
    tc.set_seed(2)
    layer = build()
    tape = tc.Tape()
    x = tape.push_tensor(X, requires_grad=tracked)
    out = layer(tape, x)
    target = np.random.default_rng(0).standard_normal(out.data.shape).astype(F32)
    loss = tc.MSELoss().forward(out, tape.push_tensor(target, requires_grad=False))
    tape.backward()

    params = [torch.tensor(p.data.copy(), requires_grad=True) for p in layer.parameters()]
    xt = torch.tensor(X, requires_grad=tracked and not name.startswith("embedding"))
    expected = reference(torch, params, xt)
    expected_loss = ((expected - torch.tensor(target)) ** 2).sum() / len(X)
    expected_loss.backward()
    np.testing.assert_allclose(out.data, expected.detach().numpy(), rtol=1e-5, atol=1e-6)
    assert loss == pytest.approx(expected_loss.item(), rel=1e-5)
    for ours, theirs in zip(layer.parameters(), params):
        np.testing.assert_allclose(ours.grad, theirs.grad.numpy(), rtol=1e-5, atol=1e-6)
    if tracked:
        want = xt.grad.numpy() if xt.requires_grad else np.zeros_like(X)
        np.testing.assert_allclose(x.grad, want, rtol=1e-5, atol=1e-6)


def test_the_encodings_lay_out_their_columns_as_documented():
    tc.set_seed(0)
    periodic = tc.PeriodicEmbeddingLayer(2, 3, 1.0, columns=[1, 0])
    X = np.array([[0.25, -1.5]], F32)
    tape = tc.Tape(False)
    got = periodic(tape, tape.push_tensor(X, False)).data
    (c,) = periodic.parameters()
    for j, column in enumerate([1, 0]):
        v = (F32(2 * np.pi) * c.data[j]) * X[0, column]
        np.testing.assert_allclose(got[0, 6 * j : 6 * j + 3], np.cos(v), rtol=1e-6)
        np.testing.assert_allclose(got[0, 6 * j + 3 : 6 * j + 6], np.sin(v), rtol=1e-6)

    piecewise = tc.PiecewiseLinearEmbeddingLayer(BINS)
    X = np.array([[-2.0, 3.0], [0.0, -1.0], [2.0, 0.5]], F32)
    got = piecewise(tape, tape.push_tensor(X, False)).data
    # The first bin is open below and the last above: values outside the edges
    # go on linearly there.
    want = [
        [-4 / 3, 0.0, 0.0, 3.0],
        [1.0, 1 / 3, 0.0, -1.0],
        [1.0, 1.0, 1.5, 0.5],
    ]
    np.testing.assert_allclose(got, want, rtol=1e-6)


def test_tables_and_coefficients_are_drawn_from_the_engine_generator():
    tc.set_seed(5)
    table = tc.EmbeddingLayer(400, 50).parameters()[0].data
    coefficients = tc.PeriodicEmbeddingLayer(200, 100, 0.3).parameters()[0].data
    tc.set_seed(5)
    assert np.array_equal(tc.EmbeddingLayer(400, 50).parameters()[0].data, table)
    assert table.dtype == F32 and table.shape == (400, 50)
    # Standard normal: mean 0 and deviation 1 to within a few standard errors.
    assert abs(table.mean()) < 0.02 and abs(table.std() - 1.0) < 0.02
    assert abs(np.mean(np.abs(table) < 1.0) - 0.6827) < 0.01
    assert abs(coefficients.mean()) < 0.01 and abs(coefficients.std() - 0.3) < 0.006


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: tc.EmbeddingLayer(0, 3), "EmbeddingLayer: categories must be at least 1, got 0."),
        (lambda: tc.EmbeddingLayer(3, -1), "EmbeddingLayer: dim must be at least 1, got -1."),
        (
            lambda: tc.EmbeddingLayer(3, 2, columns=[]),
            "EmbeddingLayer: columns must list at least one column; pass None to read every "
            "column.",
        ),
        (
            lambda: tc.EmbeddingLayer(3, 2, columns=[1, -2]),
            "EmbeddingLayer: columns must be non-negative, got -2.",
        ),
        (
            lambda: tc.EmbeddingLayer(3, 2, columns=[4, 1, 4]),
            "EmbeddingLayer: columns lists column 4 twice.",
        ),
        (
            lambda: tc.PeriodicEmbeddingLayer(0, 2, 1.0),
            "PeriodicEmbeddingLayer: features must be at least 1, got 0.",
        ),
        (
            lambda: tc.PeriodicEmbeddingLayer(2, 0, 1.0),
            "PeriodicEmbeddingLayer: frequencies must be at least 1, got 0.",
        ),
        *[
            (
                lambda sigma=sigma: tc.PeriodicEmbeddingLayer(2, 2, sigma),
                f"PeriodicEmbeddingLayer: sigma must be positive and finite, got {text}.",
            )
            for sigma, text in [(0.0, "0"), (-0.5, "-0.5"), (math.inf, "inf"), (math.nan, "nan")]
        ],
        (
            lambda: tc.PeriodicEmbeddingLayer(3, 2, 1.0, columns=[0, 1]),
            "PeriodicEmbeddingLayer: columns lists 2 columns for 3 features.",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer([]),
            "PiecewiseLinearEmbeddingLayer: bins must hold the edges of at least one feature.",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer([[0, 1], [2]]),
            "PiecewiseLinearEmbeddingLayer: feature 1 has 1 edge; a feature needs at least 2 "
            "(one bin).",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer([[0, 1, 1]]),
            "PiecewiseLinearEmbeddingLayer: the edges of feature 0 must increase strictly (as "
            "float32), but edge 2 (1) follows 1.",
        ),
        (
            # Apart in float64, equal in float32.
            lambda: tc.PiecewiseLinearEmbeddingLayer([np.array([0.0, 1.0, 1.0 + 1e-9])]),
            "PiecewiseLinearEmbeddingLayer: the edges of feature 0 must increase strictly (as "
            "float32), but edge 2 (1) follows 1.",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer([[0, 1], [0, np.nan]]),
            "PiecewiseLinearEmbeddingLayer: edge 1 of feature 1 is nan; edges must be finite.",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer(np.array([0.0, 1.0, 2.0])),
            "PiecewiseLinearEmbeddingLayer: the edges of feature 0 must be a one-dimensional "
            "array, got one of shape (); pass one array of edges per feature.",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer([[0, 1], [0, 1]], columns=[1]),
            "PiecewiseLinearEmbeddingLayer: columns lists 1 column for 2 features.",
        ),
    ],
)
def test_bad_arguments_are_refused(build, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        build()


@pytest.mark.parametrize(
    "layer, cols, message",
    [
        (
            lambda: tc.EmbeddingLayer(3, 2, columns=[0, 4]),
            4,
            "EmbeddingLayer reads input column 4, but the input has shape (5, 4).",
        ),
        (
            lambda: tc.PeriodicEmbeddingLayer(3, 2, 1.0),
            4,
            "PeriodicEmbeddingLayer expects inputs with 3 columns, got an input of shape (5, 4).",
        ),
        (
            lambda: tc.PiecewiseLinearEmbeddingLayer(BINS, columns=[1, 5]),
            3,
            "PiecewiseLinearEmbeddingLayer reads input column 5, but the input has shape (5, 3).",
        ),
    ],
)
def test_inputs_without_the_columns_read_are_refused(layer, cols, message):
    tape = tc.Tape()
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        layer()(tape, tape.push_tensor(np.zeros((5, cols), F32), False))


def test_the_layers_describe_themselves():
    tc.set_seed(0)
    embedding = tc.EmbeddingLayer(6, 2, columns=np.array([3, 1]))
    assert (embedding.categories, embedding.dim, embedding.columns) == (6, 2, [3, 1])
    assert tc.EmbeddingLayer(6, 2).columns is None
    periodic = tc.PeriodicEmbeddingLayer(2, 5, 0.25)
    assert (periodic.features, periodic.frequencies, periodic.sigma, periodic.columns) == (
        2,
        5,
        0.25,
        None,
    )
    piecewise = tc.PiecewiseLinearEmbeddingLayer([[0, 1.5], (-1, 0, 2)], columns=[0, 2])
    assert piecewise.columns == [0, 2]
    assert [b.tolist() for b in piecewise.bins] == [[0.0, 1.5], [-1.0, 0.0, 2.0]]
    assert all(b.dtype == F32 for b in piecewise.bins)
    assert piecewise.parameters() == []


class CodesAndNumbers(tc.Module):
    """Codes in columns 0 and 2 embedded, the numbers in columns 1 and 3 encoded
    piecewise-linearly, joined, then a dense head."""

    def __init__(self):
        tc.Module.__init__(self)
        self.codes = self.add_module(tc.EmbeddingLayer(5, 4, columns=[0, 2]))
        self.numbers = self.add_module(
            tc.PiecewiseLinearEmbeddingLayer([[-1.0, 0.0, 1.0], [-1.0, 1.0]], columns=[1, 3])
        )
        self.join = self.add_module(tc.ConcatLayer())
        self.head = self.add_module(tc.DenseLayer(8 + 3, 2))

    def forward(self, tape, x):
        return self.head(tape, self.join(tape, self.codes(tape, x), self.numbers(tape, x)))


def _mixed_inputs(rows, seed):
    X = _numbers(rows, 4, seed)
    X[:, [0, 2]] = _codes(rows, 2, 5, seed + 1)
    return X


def _predict_with_graph(model, X):
    graph = tc.InferenceGraph(model)
    graph.trace(X[:1])
    return graph.predict(X)


def _train_on(model, X, batch):
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    good = _mixed_inputs(len(X), 3)
    graph.trace_batch(tc.DataLoader(good, np.zeros((len(X), 2), F32), batch, shuffle=False))
    graph.fast_loop(tc.DataLoader(X, np.zeros((len(X), 2), F32), batch, shuffle=False))


def _evaluate_on(model, X, batch):
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    good = _mixed_inputs(len(X), 3)
    graph.trace_batch(tc.DataLoader(good, np.zeros((len(X), 2), F32), batch, shuffle=False))
    graph.evaluate(tc.DataLoader(X, np.zeros((len(X), 2), F32), batch, shuffle=False))


def _tape_forward(model, X):
    tape = tc.Tape()
    model(tape, tape.push_tensor(X, False))


# Each runtime and the row it names: the row of X for a prediction, of the batch
# for a training step (batches of 8 rows).
RUNTIMES = {
    "tape": (_tape_forward, lambda row: row),
    "predict": (lambda model, X: model.predict(X), lambda row: row),
    "inference-graph": (_predict_with_graph, lambda row: row),
    "inference-graph-op-by-op": (
        lambda model, X: _predict_with_graph(OpByOp(model), X),
        lambda row: row,
    ),
    "training-step": (lambda model, X: _train_on(model, X, 8), lambda row: row % 8),
    "training-step-op-by-op": (lambda model, X: _train_on(OpByOp(model), X, 8), lambda r: r % 8),
    "evaluation": (lambda model, X: _evaluate_on(model, X, 8), lambda row: row % 8),
}

BAD_CODES = {
    "fraction": (2.5, "2.5"),
    "negative": (-1.0, "-1"),
    "too-large": (5.0, "5"),
    "nan": (np.nan, "nan"),
    "inf": (np.inf, "inf"),
    "minus-inf": (-np.inf, "-inf"),
}


@pytest.mark.parametrize("value", sorted(BAD_CODES))
@pytest.mark.parametrize("runtime", sorted(RUNTIMES))
def test_a_value_that_is_not_a_code_is_refused_in_every_runtime(runtime, value):
    tc.set_seed(0)
    run, row_named = RUNTIMES[runtime]
    X = _mixed_inputs(40, 1)
    X[21, 2], text = BAD_CODES[value]
    X[37, 0] = 9.0  # a later one: the first is named
    message = (
        f"EmbeddingLayer: the input holds {text} at row {row_named(21)}, column 2, which is not "
        "a category code (an integer from 0 to 4)."
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        run(CodesAndNumbers(), X)


def test_a_model_of_codes_and_numbers_trains_like_torch(torch):
    tc.set_seed(1)
    model = CodesAndNumbers()
    X, Y = _mixed_inputs(20, 4), _numbers(20, 2, 5)
    params = [torch.tensor(p.data.copy(), requires_grad=True) for p in model.parameters()]
    bins = [np.array([-1.0, 0.0, 1.0], F32), np.array([-1.0, 1.0], F32)]

    def forward(x):
        codes = _torch_embedding(torch, params, x, 5, 4, [0, 2])
        numbers = _torch_piecewise(torch, bins, x, [1, 3])
        return torch.cat([codes, numbers], dim=1) @ params[1] + params[2]

    rate = 0.05
    graph = tc.JITGraph(model, tc.SGD(rate), tc.MSELoss())
    loader = tc.DataLoader(X, Y, 8, shuffle=False)  # 8, 8, then 4 rows
    losses = [graph.trace_batch(loader)]
    total, _ = graph.fast_loop(loader)
    assert graph.describe()["path"] == "fused"
    expected = []
    for start in range(0, 20, 8):
        batch = slice(start, start + 8)
        prediction = forward(torch.tensor(X[batch]))
        loss = ((prediction - torch.tensor(Y[batch])) ** 2).sum() / len(prediction)
        for p in params:
            p.grad = None
        loss.backward()
        with torch.no_grad():
            for p in params:
                p -= rate * p.grad
        expected.append(loss.item())
    assert losses[0] == pytest.approx(expected[0], rel=1e-5)
    assert total == pytest.approx(sum(expected[1:]), rel=1e-5)
    for ours, theirs in zip(model.parameters(), params):
        np.testing.assert_allclose(ours.data, theirs.detach().numpy(), rtol=1e-5, atol=1e-6)


def test_piecewise_linear_bins_are_quantiles_without_repeats():
    X = np.array(
        [
            [0.0, 1.0, 7.0, -2.0],
            [1.0, 1.0, 7.0, 2.0],
            [2.0, 1.0, 7.0, -2.0],
            [3.0, 2.0, 7.0, 2.0],
            [4.0, 9.0, 7.0, -2.0],
        ]
    )
    bins = tarvok.piecewise_linear_bins(X, 4)
    assert all(b.dtype == F32 for b in bins)
    np.testing.assert_array_equal(bins[0], np.quantile(X[:, 0], [0, 0.25, 0.5, 0.75, 1]))
    # Quantiles 1, 1, 1, 2, 9: the repeats are dropped, leaving two bins.
    np.testing.assert_array_equal(bins[1], [1.0, 2.0, 9.0])
    # A constant column: one bin from its value, which it encodes as 0.
    np.testing.assert_array_equal(bins[2], [7.0, 8.0])
    np.testing.assert_array_equal(bins[3], [-2.0, 2.0])
    # Interpolated between the values where a quantile falls between them.
    (thirds,) = tarvok.piecewise_linear_bins(X[:, :1], 3)
    np.testing.assert_allclose(thirds, [0.0, 4 / 3, 8 / 3, 4.0], rtol=1e-7)
    layer = tc.PiecewiseLinearEmbeddingLayer(bins)
    tape = tc.Tape(False)
    encoded = layer(tape, tape.push_tensor(X.astype(F32), False)).data
    assert encoded.shape == (5, 4 + 2 + 1 + 1)
    np.testing.assert_array_equal(encoded[:, 6], 0.0)
    # Past the float32 range of v + 1, a constant column's bin is one step wide.
    (big,) = tarvok.piecewise_linear_bins(np.full((3, 1), 2.0**30), 2)
    assert big[0] == F32(2.0**30) and big[1] == np.nextafter(F32(2.0**30), F32(np.inf))
    (top,) = tarvok.piecewise_linear_bins(np.full((2, 1), np.finfo(F32).max), 3)
    assert top[1] == np.finfo(F32).max and top[0] < top[1]


@pytest.mark.parametrize(
    "X, n_bins, error, message",
    [
        (np.zeros((3, 2)), 0, ValueError, "n_bins must be at least 1, got 0"),
        (np.zeros((3, 2)), 2.0, TypeError, "n_bins must be an integer, got 2.0"),
        (np.zeros((3, 2)), True, TypeError, "n_bins must be an integer, got True"),
        (np.zeros(3), 2, ValueError, r"two-dimensional array .* got one of shape \(3,\)"),
        (np.zeros((0, 2)), 2, ValueError, "X has no rows"),
        (np.array([[0.0, 1.0], [np.nan, 2.0]]), 2, ValueError, "holds nan at row 1, column 0"),
        (np.array([[0.0, 1e39]]), 2, ValueError, "holds 1e[+]39 at row 0, column 1"),
    ],
)
def test_piecewise_linear_bins_refuses_what_it_cannot_bin(X, n_bins, error, message):
    with pytest.raises(error, match=message):
        tarvok.piecewise_linear_bins(X, n_bins)
