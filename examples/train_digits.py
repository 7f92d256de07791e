"""Train a handwritten-digits classifier end to end with tarvok.

The data set is scikit-learn's bundled digits (1,797 images of 8x8 pixels, 10
classes), so nothing is downloaded. The model is a Python subclass of Module; it
is traced once and then trained natively by JITGraph.fast_fit with validation and
early stopping. The run is seeded: two runs print the same numbers (the wall time
goes to stderr).

    python examples/train_digits.py [--epochs 100] [--l2 1e-4] [--weights PATH]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_digits  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped, unused-ignore]

import tarvok_core as tc

SEED = 7


class DigitsNet(tc.Module):
    """64 -> 128 -> 64 -> 10 with ReLU activations; outputs raw class scores."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden1 = self.add_module(tc.DenseLayer(64, 128))
        self.act1 = self.add_module(tc.ReLULayer())
        self.hidden2 = self.add_module(tc.DenseLayer(128, 64))
        self.act2 = self.add_module(tc.ReLULayer())
        self.scores = self.add_module(tc.DenseLayer(64, 10))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        x = self.act1(tape, self.hidden1(tape, x))
        x = self.act2(tape, self.hidden2(tape, x))
        return self.scores(tape, x)


def load_splits() -> tuple[npt.NDArray[Any], ...]:
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)
    y = digits.target
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.2, random_state=SEED, stratify=y
    )
    X_train, X_val, y_train, y_val = train_test_split(
        X_train, y_train, test_size=0.15, random_state=SEED, stratify=y_train
    )
    return X_train, y_train, X_val, y_val, X_test, y_test


def one_hot(labels: npt.NDArray[np.int64], classes: int = 10) -> npt.NDArray[np.float32]:
    return np.eye(classes, dtype=np.float32)[labels]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--epochs", type=int, default=100)
    parser.add_argument(
        "--l2", type=float, default=1e-4, help="L2 penalty coefficient; 0 disables the regularizer"
    )
    parser.add_argument(
        "--weights",
        default=None,
        help="where to save the trained weights (default: a temporary file)",
    )
    args = parser.parse_args(argv)

    started = time.perf_counter()
    tc.set_seed(SEED)
    X_train, y_train, X_val, y_val, X_test, y_test = load_splits()
    print(f"Digits: {len(X_train)} training, {len(X_val)} validation, {len(X_test)} test images")

    model = DigitsNet()
    train_loader = tc.DataLoader(X_train, one_hot(y_train), batch_size=32, shuffle=True)
    val_loader = tc.DataLoader(X_val, one_hot(y_val), batch_size=256, shuffle=True)
    regularizer = tc.L2Regularizer(args.l2) if args.l2 > 0 else None
    graph = tc.JITGraph(
        model, tc.Adam(learning_rate=0.002), tc.SoftmaxCrossEntropyLoss(), regularizer
    )

    first_loss = graph.trace_batch(train_loader)
    print(f"Traced one batch: loss {first_loss:.4f}")
    graph.fast_fit(train_loader, val_loader, epochs=args.epochs, n_iter_no_change=10)

    predictions = model.predict(X_test)
    accuracy = float(np.mean(predictions.argmax(axis=1) == y_test))
    print(f"Test accuracy: {accuracy:.2%} on {len(X_test)} held-out images")

    with tempfile.TemporaryDirectory() as scratch:
        path = args.weights or os.path.join(scratch, "digits.tvk")
        model.save_weights(path)
        reloaded = DigitsNet()
        reloaded.load_weights(path)
        same = np.array_equal(reloaded.predict(X_test), predictions)
        print(
            "Saved weights ({} bytes), reloaded into a fresh model: predictions {}".format(
                os.path.getsize(path), "identical" if same else "DIFFER"
            )
        )

    sys.stdout.flush()
    print(f"Wall time: {time.perf_counter() - started:.2f} s", file=sys.stderr)
    return 0 if same and accuracy >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
