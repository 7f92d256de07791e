"""A dense layer's three products, for the shapes that take different kernels
(a few rows, a narrow output, a narrow input, many more rows than columns, the
general blocked product), agree with a float64 reference, accumulate into
existing gradients, and give the same bits whatever the thread count."""

import json
import os

import numpy as np
import pytest
from support.models import Sequential
from support.process import run_python

import tarvok_core as tc


def _dense(rng, n_in, n_out):
    layer = tc.DenseLayer(n_in, n_out)
    weights, bias = layer.parameters()
    weights.data = rng.uniform(-1, 1, (n_in, n_out)).astype(np.float32)
    bias.data = rng.uniform(-1, 1, (1, n_out)).astype(np.float32)
    return layer, weights, bias


def _close(got, want):
    # float32 sums of up to a few thousand terms of size ~1.
    scale = max(1.0, float(np.abs(want).max(initial=0.0)))
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-5 * scale * np.sqrt(want.size + 1))


@pytest.mark.parametrize(
    "rows, n_in, n_out",
    [
        (3, 20, 10),  # a few rows
        (1, 613, 437),  # one row through weights too large for the register tiles
        (9, 100, 10),  # just past the few-rows kernel, narrow output
        (1347, 100, 10),  # a classifier's last layer on a full batch
        (200, 64, 1),
        (200, 17, 12),  # the widest output kept in registers
        (200, 33, 13),  # one column wider: the blocked product
        (300, 31, 16),  # a whole vector of columns
        (300, 5, 17),
        (250, 16, 2),
        (64, 1, 3),
        (130, 64, 100),
        (1347, 64, 100),  # a full-batch gradient: many more rows than columns
        (700, 48, 25),
    ],
)
def test_products_match_a_float64_reference(tape, rows, n_in, n_out):
    rng = np.random.default_rng(rows * 1000 + n_in * 10 + n_out)
    layer, weights, bias = _dense(rng, n_in, n_out)
    X = rng.uniform(-1, 1, (rows, n_in)).astype(np.float32)
    G = rng.uniform(-1, 1, (rows, n_out)).astype(np.float32)
    x = tape.push_tensor(X)
    out = layer(tape, x)
    W, b = weights.data.astype(np.float64), bias.data.astype(np.float64)
    _close(out.data, X.astype(np.float64) @ W + b)

    out.grad = G
    tape.backward()
    # Gradients add up. The second pass also finds the product's own output
    # gradient already holding G, so the product's gradients come to 3 times G's.
    tape.backward()
    G64 = G.astype(np.float64)
    _close(weights.grad, 3 * X.astype(np.float64).T @ G64)
    _close(x.grad, 3 * G64 @ W.T)
    _close(bias.grad, 2 * G64.sum(axis=0, keepdims=True))


_DIGEST = """
import hashlib, json
import numpy as np
import tarvok_core as tc

rng = np.random.default_rng(5)
tape = tc.Tape()
digest = hashlib.sha256()
# Narrow outputs, and a deep weight gradient, over enough rows for the products
# to be split between threads.
for n_in, n_out in [(64, 10), (100, 1), (40, 12), (64, 100)]:
    layer = tc.DenseLayer(n_in, n_out)
    w, b = layer.parameters()
    w.data = rng.uniform(-1, 1, (n_in, n_out)).astype(np.float32)
    x = tape.push_tensor(rng.uniform(-1, 1, (40000, n_in)).astype(np.float32))
    out = layer(tape, x)
    out.grad = rng.uniform(-1, 1, out.data.shape).astype(np.float32)
    tape.backward()
    for a in (out.data, w.grad, x.grad):
        digest.update(np.ascontiguousarray(a).tobytes())
    tape.reset()
print(json.dumps(digest.hexdigest()))
"""


def test_split_products_do_not_depend_on_the_thread_count():
    digests = {
        json.dumps(run_python(_DIGEST, env={**os.environ, "OMP_NUM_THREADS": threads}))
        for threads in ("1", "2")
    }
    assert len(digests) == 1


# Products large enough for one to five threads to split them, with row counts
# whose shares of 2 to 5 threads begin inside a register panel of the blocked
# kernel; inputs and outputs on both sides of the narrow and streamed paths.
_SPLIT_SHAPES = [
    (200, 64, 256),
    (331, 64, 256),
    (600, 203, 64),
    (1001, 48, 100),
    (517, 130, 33),
    (333, 17, 513),
    (2003, 96, 10),
]


@pytest.fixture
def thread_limit():
    before = tc.get_num_threads()
    yield tc.set_num_threads
    tc.set_num_threads(before)


def _every_product(rows, n_in, n_out):
    """The forward product, both gradient products, compiled inference and a few
    fused training steps, for one thread count."""
    rng = np.random.default_rng(rows + n_in + n_out)
    tc.set_seed(0)
    layer, weights, _ = _dense(rng, n_in, n_out)
    X = rng.uniform(-1, 1, (rows, n_in)).astype(np.float32)
    tape = tc.Tape()
    x = tape.push_tensor(X)
    out = layer(tape, x)
    out.grad = rng.uniform(-1, 1, out.data.shape).astype(np.float32)
    tape.backward()
    products = [out.data, weights.grad, x.grad]

    model = Sequential(layer, tc.ReLULayer(), tc.DenseLayer(n_out, 7))
    products.append(tc.InferenceGraph(model).predict(X))
    train = tc.DataLoader(X, rng.uniform(-1, 1, (rows, 7)).astype(np.float32), rows // 2 + 1)
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    graph.trace_batch(train)
    graph.fast_loop(train)
    products += [p.data.copy() for p in model.parameters()]
    return products


@pytest.mark.parametrize("rows, n_in, n_out", _SPLIT_SHAPES)
def test_every_product_gives_the_same_bits_at_one_to_five_threads(thread_limit, rows, n_in, n_out):
    thread_limit(1)
    reference = _every_product(rows, n_in, n_out)
    for threads in (2, 3, 4, 5):
        thread_limit(threads)
        for want, got in zip(reference, _every_product(rows, n_in, n_out)):
            assert got.tobytes() == want.tobytes(), f"{threads} threads"
