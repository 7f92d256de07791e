"""Write a differentiable op in Python with NumPy and train a model that uses it.

The op is a logistic sigmoid. It subclasses tarvok_core.Op and works on the
tensors' NumPy views: forward writes into its output's .data, backward adds into
its input's .grad. The gradient is checked against finite differences, then the
op is used as the hidden activation of a digits classifier that JITGraph traces
once and replays natively; the native loop takes the interpreter lock back for
each call into the op.

    python examples/python_op.py [--epochs 20]
"""

from __future__ import annotations

import argparse
import sys
from typing import ClassVar

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_digits  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped, unused-ignore]

import tarvok_core as tc

SEED = 11


class Sigmoid(tc.Op):
    """out = 1 / (1 + exp(-x)), element-wise."""

    calls: ClassVar[dict[str, int]] = {"forward": 0, "backward": 0}

    def __init__(self, x: tc.Tensor, out: tc.Tensor) -> None:
        super().__init__()  # builds the native half; required
        self.x = x
        self.out = out

    def forward(self) -> None:
        Sigmoid.calls["forward"] += 1
        x = self.x.data
        if self.out.data.shape != x.shape:
            # A replayed batch with another row count (the last, partial one). An
            # op resizes its own output; the setters reallocate, which invalidates
            # views taken earlier, so the view below is taken afterwards.
            self.out.data = x
            if self.out.requires_grad:
                self.out.grad = np.zeros_like(x)
        out = self.out.data
        # The tanh form cannot overflow, whatever the size of x.
        np.multiply(x, 0.5, out=out)
        np.tanh(out, out=out)
        out += 1.0
        out *= 0.5

    def backward(self) -> None:
        Sigmoid.calls["backward"] += 1
        if self.x.requires_grad:
            s = self.out.data
            # Add, never assign: other ops may feed gradient into the same input.
            self.x.grad[...] += self.out.grad * s * (1.0 - s)


def sigmoid(tape: tc.Tape, x: tc.Tensor) -> tuple[tc.Tensor, Sigmoid]:
    """Apply the op the way the built-in layers apply theirs."""
    rows, cols = x.data.shape
    out = tape.alloc_tensor(rows, cols, requires_grad=x.requires_grad)
    op = Sigmoid(x, out)
    op.forward()  # an op computes its output as soon as it is built
    tape.record_op(op)  # ignored by a tape that does not record (predict's)
    return out, op


def check_gradient() -> float:
    """Largest difference between backward and central finite differences."""
    rng = np.random.default_rng(SEED)
    values = rng.normal(scale=3.0, size=(4, 5)).astype(np.float32)
    weights = rng.normal(size=(4, 5)).astype(np.float32)  # loss = sum(weights * sigmoid(x))
    tape = tc.Tape()
    x = tape.push_tensor(values)
    out, _ = sigmoid(tape, x)
    out.grad = weights
    tape.backward()
    analytic = x.grad.copy()

    def loss(v: npt.NDArray[np.float64]) -> float:
        return float(np.sum(weights / (1.0 + np.exp(-v))))

    step = 1e-3
    numeric = np.zeros_like(analytic)
    for index in np.ndindex(*values.shape):
        shift = np.zeros(values.shape)
        shift[index] = step
        numeric[index] = (loss(values + shift) - loss(values - shift)) / (2 * step)
    return float(np.max(np.abs(analytic - numeric)))


class SigmoidNet(tc.Module):
    """64 -> 32 (Python sigmoid) -> 10 class scores."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.add_module(tc.DenseLayer(64, 32))
        self.scores = self.add_module(tc.DenseLayer(32, 10))
        self.recorded: list[Sigmoid] = []

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        h, op = sigmoid(tape, self.hidden(tape, x))
        if tape.record_ops:
            # The tape holds the native op but not its Python object, and the
            # replays need the Python methods: keep the recorded op alive here.
            self.recorded = [op]
        return self.scores(tape, h)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--epochs", type=int, default=20)
    args = parser.parse_args(argv)

    error = check_gradient()
    print(f"Gradient check: largest |backward - finite difference| = {error:.1e}")

    tc.set_seed(SEED)
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)
    X_train, X_test, y_train, y_test = train_test_split(
        X, digits.target, test_size=0.25, random_state=SEED, stratify=digits.target
    )
    targets = np.eye(10, dtype=np.float32)[y_train]

    model = SigmoidNet()
    graph = tc.JITGraph(model, tc.Adam(learning_rate=0.01), tc.SoftmaxCrossEntropyLoss())
    train_loader = tc.DataLoader(X_train, targets, batch_size=32)
    graph.trace_batch(train_loader)
    Sigmoid.calls.update(forward=0, backward=0)
    graph.fast_fit(train_loader, epochs=args.epochs)
    print(
        "Inside fast_fit the Python op ran forward {forward} times and backward "
        "{backward} times".format(**Sigmoid.calls)
    )

    accuracy = float(np.mean(model.predict(X_test).argmax(axis=1) == y_test))
    print(f"Test accuracy: {accuracy:.2%} on {len(X_test)} images")
    return 0 if error < 1e-3 and accuracy >= 0.9 else 1


if __name__ == "__main__":
    sys.exit(main())
