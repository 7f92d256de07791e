"""NumPy: hand-written forward, backward and Adam in float32.

Written the way a careful NumPy user would: matrix products through BLAS,
in-place updates with out= where they save an allocation, nothing cleverer.
"""

import numpy as np
from workloads import warmup_steps

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return {"version": np.__version__}


def _split(weights):
    Ws = [np.array(w, dtype=np.float32) for w in weights[0::2]]
    bs = [np.array(b, dtype=np.float32).reshape(1, -1) for b in weights[1::2]]
    return Ws, bs


def softmax_cross_entropy(logits, targets):
    """Mean loss over the rows and its gradient with respect to the logits."""
    shifted = logits - logits.max(axis=1, keepdims=True)
    exp = np.exp(shifted)
    sums = exp.sum(axis=1, keepdims=True)
    log_probs = shifted - np.log(sums)
    rows = np.float32(logits.shape[0])
    loss = -(log_probs * targets).sum() / rows
    grad = (exp / sums - targets) / rows
    return loss, grad


class Trainer:
    def __init__(self, widths, weights, X, Y, batch, lr):
        self.weights, self.lr = weights, np.float32(lr)
        count = len(X) // batch
        self.batches = [
            (X[i * batch : (i + 1) * batch], Y[i * batch : (i + 1) * batch]) for i in range(count)
        ]

    def _reset(self):
        Ws, bs = _split(self.weights)
        # Parameters interleaved as the optimizer sees them: W1, b1, W2, b2, ...
        self.params = [p for pair in zip(Ws, bs) for p in pair]
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0

    def step(self, x, y):
        params = self.params
        layers = len(params) // 2
        activations = [x]
        for i in range(layers):
            z = activations[-1] @ params[2 * i] + params[2 * i + 1]
            if i < layers - 1:
                np.maximum(z, 0, out=z)
            activations.append(z)
        loss, g = softmax_cross_entropy(activations[-1], y)
        grads = [None] * len(params)
        for i in reversed(range(layers)):
            grads[2 * i] = activations[i].T @ g
            grads[2 * i + 1] = g.sum(axis=0, keepdims=True)
            if i > 0:
                g = g @ params[2 * i].T
                g *= activations[i] > 0
        self._adam(grads)
        return loss

    def _adam(self, grads):
        self.t += 1
        b1, b2, eps = np.float32(0.9), np.float32(0.999), np.float32(1e-8)
        c1 = np.float32(1.0 - 0.9**self.t)
        c2 = np.float32(1.0 - 0.999**self.t)
        for p, g, m, v in zip(self.params, grads, self.m, self.v):
            m *= b1
            m += (1 - b1) * g
            v *= b2
            v += (1 - b2) * (g * g)
            p -= (m / c1) * self.lr / (np.sqrt(v / c2) + eps)

    def warmup(self, record):
        self._reset()
        losses = []
        for k in range(warmup_steps(len(self.batches), record)):
            loss = self.step(*self.batches[k % len(self.batches)])
            if k < record:
                losses.append(float(loss))
        return losses

    def run(self, epochs):
        for _ in range(epochs):
            for x, y in self.batches:
                self.step(x, y)
        return epochs * len(self.batches)


class GraphTrainer(Trainer):
    """The models of workloads.GRAPHS, forward and backward written out the same
    way: `kind` and its dense `layers` stand in for the widths of a chain."""

    def __init__(self, kind, layers, weights, X, Y, batch, lr):
        super().__init__(None, weights, X, Y, batch, lr)
        self.step = {"residual": self._residual_step, "concat": self._concat_step}[kind]

    def _residual_step(self, x, y):
        params = self.params
        Ws, bs = params[0::2], params[1::2]
        h = x @ Ws[0] + bs[0]
        np.maximum(h, 0, out=h)
        saved = []  # per block: its input and its inner activation
        for first in range(1, len(Ws) - 1, 2):
            u = h @ Ws[first] + bs[first]
            np.maximum(u, 0, out=u)
            out = u @ Ws[first + 1]
            out += bs[first + 1]
            out += h
            saved.append((h, u))
            h = out
        loss, g = softmax_cross_entropy(h @ Ws[-1] + bs[-1], y)
        grads = [None] * len(params)
        grads[-2] = h.T @ g
        grads[-1] = g.sum(axis=0, keepdims=True)
        g = g @ Ws[-1].T
        for first, (block_in, u) in zip(reversed(range(1, len(Ws) - 1, 2)), reversed(saved)):
            second = first + 1
            grads[2 * second] = u.T @ g
            grads[2 * second + 1] = g.sum(axis=0, keepdims=True)
            gu = g @ Ws[second].T
            gu *= u > 0
            grads[2 * first] = block_in.T @ gu
            grads[2 * first + 1] = gu.sum(axis=0, keepdims=True)
            # The block's input feeds both its first layer and the sum.
            skip = g
            g = gu @ Ws[first].T
            g += skip
        g *= saved[0][0] > 0
        grads[0] = x.T @ g
        grads[1] = g.sum(axis=0, keepdims=True)
        self._adam(grads)
        return loss

    def _concat_step(self, x, y):
        params = self.params
        Ws, bs = params[0::2], params[1::2]
        branches = []
        for W, b in zip(Ws[:-1], bs[:-1]):
            a = x @ W + b
            np.maximum(a, 0, out=a)
            branches.append(a)
        joined = np.concatenate(branches, axis=1)
        loss, g = softmax_cross_entropy(joined @ Ws[-1] + bs[-1], y)
        grads = [None] * len(params)
        grads[-2] = joined.T @ g
        grads[-1] = g.sum(axis=0, keepdims=True)
        g = g @ Ws[-1].T
        start = 0
        for i, a in enumerate(branches):
            ga = g[:, start : start + a.shape[1]] * (a > 0)
            start += a.shape[1]
            grads[2 * i] = x.T @ ga
            grads[2 * i + 1] = ga.sum(axis=0, keepdims=True)
        self._adam(grads)
        return loss


class Predictor:
    def __init__(self, widths, weights):
        self.Ws, self.bs = _split(weights)

    def prepare(self, X):
        return np.ascontiguousarray(X, dtype=np.float32)

    def __call__(self, x):
        last = len(self.Ws) - 1
        for i, (W, b) in enumerate(zip(self.Ws, self.bs)):
            x = x @ W + b
            if i < last:
                x = np.maximum(x, 0)
        return x

    def to_numpy(self, out):
        return out


make_trainer = Trainer
make_graph_trainer = GraphTrainer
make_predictor = Predictor


def thread_report():
    report = {"requested": _threads}
    try:
        from threadpoolctl import threadpool_info

        report["blas"] = [
            {
                "library": i.get("internal_api"),
                "num_threads": i.get("num_threads"),
                "architecture": i.get("architecture"),
            }
            for i in threadpool_info()
            if i.get("user_api") == "blas"
        ]
    except ImportError:
        pass
    return report
