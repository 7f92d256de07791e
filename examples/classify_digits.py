"""Classify handwritten digits, recording the loss of every epoch.

Where train_digits.py hands the whole run to JITGraph.fast_fit, this example
drives the epochs from Python: one fast_loop over the training batches and one
evaluate over the validation batches per epoch, which is what you need to record
learning curves or to decide when to stop by your own rule. The weights of the
best epoch are kept in a weights file and loaded back at the end. It draws the
loss curves and the test set's confusion matrix as PNG images.

    python examples/classify_digits.py [--epochs 30] [--out DIR]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
from typing import Sequence

import matplotlib  # type: ignore[import-untyped, unused-ignore]

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # type: ignore[import-untyped, unused-ignore]
import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_digits  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped, unused-ignore]

import tarvok_core as tc

SEED = 3
CLASSES = 10
DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "output"


class DigitsNet(tc.Module):
    """64 -> 64 -> 10 with a ReLU; outputs raw class scores (the loss applies softmax)."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.add_module(tc.DenseLayer(64, 64))
        self.act = self.add_module(tc.ReLULayer())
        self.scores = self.add_module(tc.DenseLayer(64, CLASSES))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        return self.scores(tape, self.act(tape, self.hidden(tape, x)))


def one_hot(labels: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
    return np.eye(CLASSES, dtype=np.float32)[labels]


def train(
    model: tc.Module,
    graph: tc.JITGraph,
    train_loader: tc.DataLoader,
    val_loader: tc.DataLoader,
    epochs: int,
    best_path: str,
) -> tuple[list[float], list[float], int]:
    """Per-epoch mean training loss and validation loss; index of the best epoch."""
    train_losses: list[float] = []
    val_losses: list[float] = []
    # The trace runs the Python forward once and makes the first update on the
    # first batch; fast_loop then replays the rest of epoch 0.
    traced_loss = graph.trace_batch(train_loader)
    for epoch in range(epochs):
        if epoch > 0:
            train_loader.reset()  # a new epoch, reshuffled
        total, batches = graph.fast_loop(train_loader)
        if epoch == 0:
            total, batches = total + traced_loss, batches + 1
        val_loader.reset()
        train_losses.append(total / batches)
        val_losses.append(graph.evaluate(val_loader))
        if val_losses[-1] == min(val_losses):
            model.save_weights(best_path)
        print(
            f"Epoch {epoch:2d} | train loss {train_losses[-1]:.4f} | val loss {val_losses[-1]:.4f}"
        )
    return train_losses, val_losses, int(np.argmin(val_losses))


def plot_losses(
    train_losses: Sequence[float],
    val_losses: Sequence[float],
    best: int,
    title: str,
    path: pathlib.Path,
) -> None:
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    epochs = np.arange(len(train_losses))
    ax.plot(epochs, train_losses, label="training (mean over the epoch's batches)")
    ax.plot(epochs, val_losses, label="validation (after the epoch)")
    ax.axvline(best, color="0.6", linestyle=":", label=f"best epoch ({best})")
    ax.set_yscale("log")
    ax.set_xlabel("epoch")
    ax.set_ylabel("loss")
    ax.set_title(title)
    ax.legend()
    fig.tight_layout()
    fig.savefig(str(path))
    plt.close(fig)


def plot_confusion(counts: npt.NDArray[np.int64], title: str, path: pathlib.Path) -> None:
    fig, ax = plt.subplots(figsize=(5, 4.6), dpi=100)
    image = ax.imshow(counts, cmap="Blues")
    for (row, col), count in np.ndenumerate(counts):
        if count:
            dark = count > counts.max() / 2
            ax.text(
                col,
                row,
                str(count),
                ha="center",
                va="center",
                fontsize=8,
                color="white" if dark else "black",
            )
    ax.set_xticks(range(CLASSES))
    ax.set_yticks(range(CLASSES))
    ax.set_xlabel("predicted digit")
    ax.set_ylabel("true digit")
    ax.set_title(title)
    fig.colorbar(image, ax=ax, shrink=0.8)
    fig.tight_layout()
    fig.savefig(str(path))
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=DEFAULT_OUT,
        help="directory for the images (default: examples/output)",
    )
    args = parser.parse_args(argv)

    tc.set_seed(SEED)
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)
    y = digits.target
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.2, random_state=SEED, stratify=y
    )
    X_train, X_val, y_train, y_val = train_test_split(
        X_train, y_train, test_size=0.15, random_state=SEED, stratify=y_train
    )
    print(f"Digits: {len(X_train)} training, {len(X_val)} validation, {len(X_test)} test images")

    model = DigitsNet()
    graph = tc.JITGraph(model, tc.Adam(learning_rate=0.003), tc.SoftmaxCrossEntropyLoss())
    train_loader = tc.DataLoader(X_train, one_hot(y_train), batch_size=32)
    val_loader = tc.DataLoader(X_val, one_hot(y_val), batch_size=256, shuffle=False)
    with tempfile.TemporaryDirectory() as scratch:
        best_path = os.path.join(scratch, "best.tvk")
        train_losses, val_losses, best = train(
            model, graph, train_loader, val_loader, args.epochs, best_path
        )
        model.load_weights(best_path)

    predicted = model.predict(X_test).argmax(axis=1)
    accuracy = float(np.mean(predicted == y_test))
    print(
        f"Best epoch {best} (val loss {val_losses[best]:.4f}); "
        f"test accuracy {accuracy:.2%} on {len(X_test)} images"
    )

    counts = np.zeros((CLASSES, CLASSES), dtype=np.int64)
    np.add.at(counts, (y_test, predicted), 1)
    args.out.mkdir(parents=True, exist_ok=True)
    curves, confusion = args.out / "digits_loss.png", args.out / "digits_confusion.png"
    plot_losses(train_losses, val_losses, best, "Digits classifier: softmax cross-entropy", curves)
    plot_confusion(counts, f"Digits test set: accuracy {accuracy:.1%}", confusion)
    print(f"Wrote {curves} and {confusion}")
    return 0 if accuracy >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
