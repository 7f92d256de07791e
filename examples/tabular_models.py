"""Three tabular MLPs on one data set: the plain MLP, the tuned MLP and the ResNet-MLP.

The plain MLP is dense layers with ReLUs, trained with Adam. The tuned MLP adds
dropout after every hidden layer and trains with AdamW on a cosine schedule with
a linear warmup. The ResNet-MLP is a stem, residual blocks (batch norm, dense,
ReLU, dropout, dense, dropout, plus the block's input) and a head with its own
batch norm. Every epoch is trained with `fast_fit`, which validates with the
mode layers evaluating (dropout off, batch norm's running statistics), and the
validation loss of each epoch is drawn for the three side by side.

    python examples/tabular_models.py [--epochs 12] [--out DIR]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Callable

import matplotlib  # type: ignore[import-untyped, unused-ignore]

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # type: ignore[import-untyped, unused-ignore]
import numpy as np
import numpy.typing as npt
from sklearn.datasets import make_classification  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped, unused-ignore]

import tarvok_core as tc

SEED = 0
FEATURES = 50
CLASSES = 2
BATCH = 256
DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "output"


class PlainMLP(tc.Module):
    """FEATURES -> 256 -> 256 -> 256 -> CLASSES with a ReLU after each hidden layer,
    and dropout after each ReLU when `dropout` is above 0."""

    def __init__(self, dropout: float = 0.0) -> None:
        super().__init__()
        self.steps: list[tc.Layer] = []
        width = FEATURES
        for _ in range(3):
            self.steps.append(self.add_module(tc.DenseLayer(width, 256)))
            self.steps.append(self.add_module(tc.ReLULayer()))
            if dropout > 0:
                self.steps.append(self.add_module(tc.DropoutLayer(dropout)))
            width = 256
        self.steps.append(self.add_module(tc.DenseLayer(width, CLASSES)))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        for step in self.steps:
            x = step(tape, x)
        return x


class ResidualBlock(tc.Module):
    """x + dropout(dense(dropout(relu(dense(batch_norm(x))))))."""

    def __init__(self, width: int, inner: int, dropout: float) -> None:
        super().__init__()
        self.norm = self.add_module(tc.BatchNormLayer(width))
        self.widen = self.add_module(tc.DenseLayer(width, inner))
        self.act = self.add_module(tc.ReLULayer())
        self.drop_inner = self.add_module(tc.DropoutLayer(dropout))
        self.narrow = self.add_module(tc.DenseLayer(inner, width))
        self.drop_out = self.add_module(tc.DropoutLayer(dropout))
        # Kept with its own type: it is called with two inputs.
        self.add = tc.AddLayer()
        self.add_module(self.add)

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        h = self.drop_inner(tape, self.act(tape, self.widen(tape, self.norm(tape, x))))
        return self.add(tape, self.drop_out(tape, self.narrow(tape, h)), x)


class ResNetMLP(tc.Module):
    """FEATURES -> 256, three residual blocks of 256 -> 512 -> 256, then batch norm,
    ReLU and the class scores."""

    def __init__(self, dropout: float = 0.1) -> None:
        super().__init__()
        self.stem = self.add_module(tc.DenseLayer(FEATURES, 256))
        self.blocks = [self.add_module(ResidualBlock(256, 512, dropout)) for _ in range(3)]
        self.norm = self.add_module(tc.BatchNormLayer(256))
        self.act = self.add_module(tc.ReLULayer())
        self.head = self.add_module(tc.DenseLayer(256, CLASSES))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        x = self.stem(tape, x)
        for block in self.blocks:
            x = block(tape, x)
        return self.head(tape, self.act(tape, self.norm(tape, x)))


def data() -> tuple[npt.NDArray[np.float32], ...]:
    X, y = make_classification(
        n_samples=12000, n_features=FEATURES, n_informative=30, random_state=SEED
    )
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.4, random_state=SEED)
    X_val, X_test, y_val, y_test = train_test_split(
        X_rest, y_rest, test_size=0.5, random_state=SEED
    )
    # Standardised with the training rows' statistics only.
    mean, std = X_train.mean(axis=0), X_train.std(axis=0)
    scaled = [((part - mean) / std).astype(np.float32) for part in (X_train, X_val, X_test)]
    labels = [np.eye(CLASSES, dtype=np.float32)[part] for part in (y_train, y_val, y_test)]
    return (*scaled, *labels)


def train(
    name: str,
    model: tc.Module,
    optimizer: tc.Optimizer,
    scheduled: bool,
    epochs: int,
    splits: tuple[npt.NDArray[np.float32], ...],
) -> tuple[list[float], float]:
    """Validation loss per epoch, and test accuracy of the best epoch's weights."""
    X_train, X_val, X_test, Y_train, Y_val, Y_test = splits
    # drop_last: batch normalisation needs more than one row in every batch.
    train_loader = tc.DataLoader(X_train, Y_train, BATCH, drop_last=True)
    val_loader = tc.DataLoader(X_val, Y_val, 1024, shuffle=False)
    graph = tc.JITGraph(model, optimizer, tc.SoftmaxCrossEntropyLoss())
    if scheduled:
        steps = epochs * (len(X_train) // BATCH)
        graph.schedule = tc.CosineSchedule(steps, warmup_steps=steps // 20)
    graph.trace_batch(train_loader)
    graph.fast_fit(train_loader, val_loader, epochs=epochs, n_iter_no_change=epochs, verbose=False)
    history = graph.history
    if history is None:  # fast_fit always records one
        raise RuntimeError("fast_fit recorded no history")
    val_losses = [float(v) for v in history["val_loss"]]
    accuracy = float((model.predict(X_test).argmax(axis=1) == Y_test.argmax(axis=1)).mean())
    print(
        f"{name:<12} | path {graph.describe()['path']} | best epoch {history['best_epoch']} "
        f"| val loss {min(val_losses):.4f} | test accuracy {100 * accuracy:.2f}%"
    )
    return val_losses, accuracy


def plot(curves: dict[str, list[float]], path: pathlib.Path) -> None:
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    for name, losses in curves.items():
        ax.plot(np.arange(len(losses)), losses, label=name)
    ax.set_xlabel("epoch")
    ax.set_ylabel("validation loss")
    ax.set_title("Three tabular MLPs, validated with the mode layers evaluating")
    ax.legend()
    fig.tight_layout()
    fig.savefig(str(path))
    plt.close(fig)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    splits = data()
    models: dict[str, tuple[Callable[[], tc.Module], Callable[[], tc.Optimizer], bool]] = {
        "plain MLP": (PlainMLP, lambda: tc.Adam(1e-3), False),
        "tuned MLP": (lambda: PlainMLP(dropout=0.1), lambda: tc.AdamW(1e-3), True),
        "ResNet-MLP": (ResNetMLP, lambda: tc.AdamW(1e-3), True),
    }
    curves: dict[str, list[float]] = {}
    accuracies: list[float] = []
    for name, (make_model, make_optimizer, scheduled) in models.items():
        tc.set_seed(SEED)
        model, optimizer = make_model(), make_optimizer()
        losses, accuracy = train(name, model, optimizer, scheduled, args.epochs, splits)
        curves[name] = losses
        accuracies.append(accuracy)
    path = args.out / "tabular_validation.png"
    plot(curves, path)
    print(f"validation curves written to {path}")
    # Every model must have learned the task well beyond chance.
    return 0 if min(accuracies) > 0.85 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
