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


class Sequential(tc.Module):
    """Runs its children in registration order."""

    def __init__(self, *layers):
        tc.Module.__init__(self)
        self.layers = [self.add_module(layer) for layer in layers]

    def forward(self, tape, x):
        for layer in self.layers:
            x = layer(tape, x)
        return x


class UsedTwice(tc.Module):
    """Runs `layer`, a ReLU and `layer` again: one layer used twice, its weights
    tied. Registers the layer `registrations` times; twice lists its tensors twice
    in parameters(), as Sequential(layer, relu, layer) does."""

    def __init__(self, layer, registrations):
        tc.Module.__init__(self)
        self.layer = self.add_module(layer)
        self.relu = self.add_module(tc.ReLULayer())
        for _ in range(registrations - 1):
            self.add_module(layer)

    def forward(self, tape, x):
        return self.layer(tape, self.relu(tape, self.layer(tape, x)))


def dense(weights, bias):
    """A dense layer holding exactly these weights and this bias."""
    weights = np.asarray(weights, np.float32)
    layer = tc.DenseLayer(*weights.shape)
    w, b = layer.parameters()
    w.data = weights
    b.data = np.asarray(bias, np.float32)
    return layer


def zero_loss_loader(rows=1):
    """Rows of two features whose targets are the features themselves: an
    identity model has loss 0 on them and seeds no gradient."""
    X = np.arange(2 * rows, dtype=np.float32).reshape(rows, 2)
    return tc.DataLoader(X, X.copy(), batch_size=1, shuffle=False)


class Residual(tc.Module):
    """width -> dense, ReLU (or `act`), dense, plus the block's input -> `outputs`.

    With `stem`, the block's input is a dense layer's output, so the sum's gradient
    flows on into it; without, the block adds the model's input itself.
    """

    def __init__(self, width=4, outputs=2, stem=True, act=None):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(width, width)) if stem else None
        self.first = self.add_module(tc.DenseLayer(width, width))
        self.act = self.add_module(act if act is not None else tc.ReLULayer())
        self.second = self.add_module(tc.DenseLayer(width, width))
        self.add = self.add_module(tc.AddLayer())
        self.head = self.add_module(tc.DenseLayer(width, outputs))

    def forward(self, tape, x):
        if self.stem is not None:
            x = self.stem(tape, x)
        h = self.second(tape, self.act(tape, self.first(tape, x)))
        return self.head(tape, self.add(tape, h, x))


class TwoBranches(tc.Module):
    """Two dense branches of one input, concatenated, then a dense head."""

    def __init__(self, inputs=4, left=3, right=2, outputs=2):
        tc.Module.__init__(self)
        self.left = self.add_module(tc.DenseLayer(inputs, left))
        self.right = self.add_module(tc.DenseLayer(inputs, right))
        self.act = self.add_module(tc.ReLULayer())
        self.join = self.add_module(tc.ConcatLayer())
        self.head = self.add_module(tc.DenseLayer(left + right, outputs))

    def forward(self, tape, x):
        joined = self.join(tape, self.act(tape, self.left(tape, x)), self.right(tape, x))
        return self.head(tape, joined)


class Identity(tc.Op):
    """A Python-defined op that passes its input on: no program runs it, so a
    trace that ends in it replays every recorded op one by one."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[...] += self.out.grad


class OpByOp(tc.Module):
    """`inner` (its parameters in the same order), replayed op by op."""

    def __init__(self, inner):
        tc.Module.__init__(self)
        self.inner = self.add_module(inner)

    def forward(self, tape, x):
        y = self.inner(tape, x)
        out = tape.alloc_tensor(*y.data.shape, y.requires_grad)
        self.op = Identity(y, out)
        self.op.forward()
        tape.record_op(self.op)
        return out


def clipped(optimizer, max_grad_norm):
    """`optimizer`, with the global norm of the gradients it steps limited."""
    optimizer.max_grad_norm = max_grad_norm
    return optimizer
