"""Models for tests that set parameters and gradients by hand."""
import numpy as np

import tarvok_core as tc


class Holder(tc.Module):
    """Owns `layers` as parameters; its forward is the identity, so no op
    touches their gradients and a test can set them by hand."""

    def __init__(self, *layers):
        tc.Module.__init__(self)
        for layer in layers:
            self.add_module(layer)

    def forward(self, tape, x):
        return x


def dense(weights, bias):
    """A dense layer holding exactly these weights and this bias."""
    weights = np.asarray(weights, np.float32)
    layer = tc.DenseLayer(*weights.shape)
    w, b = layer.parameters()
    w.data = weights
    b.data = np.asarray(bias, np.float32)
    return layer
