"""A dense step's epilogues (the bias, the activation and a residual forward; the
activation's derivative, the bias gradient and the residual's share backward) for
the widths that take different paths through them: one column, two (a bias that
tiles a vector), a few, a vector's worth, two vectors, and a width that leaves a
part of a vector at the end of each row. Training runs fused with the op-by-op
replay's bits at one to five threads, with enough rows for the epilogues and
products to be shared out to them."""

import numpy as np
import pytest
from support.models import OpByOp, Residual, Sequential

import tarvok_core as tc

ACTIVATIONS = {
    "relu": tc.ReLULayer,
    "leaky_relu": lambda: tc.LeakyReLULayer(0.1),
    "sigmoid": tc.SigmoidLayer,  # its derivative reads the output
    "gelu": tc.GELULayer,  # its derivative reads the input, which the step keeps
}


def _model(width, activation):
    tc.set_seed(3)
    if activation == "residual":
        return Residual(width=width, outputs=2, act=tc.ReLULayer())
    act = ACTIVATIONS[activation]
    return Sequential(
        tc.DenseLayer(6, width), act(), tc.DenseLayer(width, width), act(), tc.DenseLayer(width, 2)
    )


def _train(width, activation, op_by_op):
    model = _model(width, activation)
    inputs = width if activation == "residual" else 6
    # Five threads' worth of the epilogues' smallest shares (2^16 values), at most
    # 70000 rows; an odd count, so that the shares are uneven.
    rows = min(70001, 5 * 2**16 // width + 7)
    rng = np.random.default_rng(width)
    X = rng.normal(size=(rows, inputs)).astype(np.float32)
    Y = rng.normal(size=(rows, 2)).astype(np.float32)
    train = tc.DataLoader(X, Y, rows // 2 + 1, shuffle=False)
    graph = tc.JITGraph(OpByOp(model) if op_by_op else model, tc.Adam(0.01), tc.MSELoss())
    graph.trace_batch(train)
    graph.fast_fit(train, epochs=2, verbose=False)
    assert graph.describe()["path"] == ("ops" if op_by_op else "fused")
    return [p.data.copy() for p in model.parameters()], graph.history


@pytest.mark.parametrize("activation", [*ACTIVATIONS, "residual"])
@pytest.mark.parametrize("width", [1, 2, 5, 16, 32, 100])
def test_fused_epilogues_give_the_op_by_op_bits_at_every_thread_count(threads, width, activation):
    tc.set_num_threads(1)
    reference, history = _train(width, activation, op_by_op=True)
    for count in (1, 2, 3, 4, 5):
        tc.set_num_threads(count)
        weights, fused_history = _train(width, activation, op_by_op=False)
        assert fused_history == history, f"{count} threads"
        for want, got in zip(reference, weights):
            assert got.tobytes() == want.tobytes(), f"{count} threads"
