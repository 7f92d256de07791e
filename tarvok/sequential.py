"""``Sequential``: a model that runs its layers one after the other.

Most models are a chain of layers, and a ``Module`` subclass for one repeats the
same ``__init__`` and ``forward`` every time. ``Sequential(*layers)`` is that
subclass, written once::

    import tarvok
    import tarvok_core as tc

    model = tarvok.Sequential(tc.DenseLayer(64, 128), tc.ReLULayer(), tc.DenseLayer(128, 10))

It is a ``tarvok_core.Module`` like any other: it trains in a ``JITGraph``,
predicts, compiles into an ``InferenceGraph``, saves and loads its weights (in
the order of its layers) and nests in other modules.
"""

from __future__ import annotations

from collections.abc import Iterator

import tarvok_core as tc

__all__ = ["Sequential"]


class Sequential(tc.Module):
    """A model whose forward passes its input through `layers`, in order.

    Each layer is registered as a child (``add_module``), so ``parameters()`` lists
    the layers' tensors in the order given. With no layers, forward returns its
    input.
    """

    def __init__(self, *layers: tc.Layer) -> None:
        super().__init__()
        if len(layers) == 1 and isinstance(layers[0], (list, tuple)):
            raise TypeError(
                "Sequential takes the layers as separate arguments: "
                "Sequential(*layers), not Sequential(layers)."
            )
        for position, layer in enumerate(layers):
            if not isinstance(layer, tc.Layer):
                raise TypeError(
                    f"Sequential takes tarvok_core layers; argument {position} is "
                    f"{type(layer).__name__}."
                )
        self.layers: list[tc.Layer] = [self.add_module(layer) for layer in layers]

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        for layer in self.layers:
            x = layer(tape, x)
        return x

    def __len__(self) -> int:
        return len(self.layers)

    def __getitem__(self, index: int) -> tc.Layer:
        return self.layers[index]

    def __iter__(self) -> Iterator[tc.Layer]:
        return iter(self.layers)

    def __repr__(self) -> str:
        inner = ", ".join(type(layer).__name__ for layer in self.layers)
        return f"Sequential({inner})"
