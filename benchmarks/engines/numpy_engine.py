"""NumPy: hand-written forward, backward and Adam in float32; for the tabular
models batch norm, dropout, AdamW and the cosine schedule written out too.

Written the way a careful NumPy user would: matrix products through BLAS,
in-place updates with out= where they save an allocation, nothing cleverer.
"""

import numpy as np
import workloads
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


class TabularTrainer(Trainer):
    """The models of workloads.TABULAR, forward and backward by hand, with AdamW
    and the cosine schedule. The early losses are taken without dropout: every
    engine draws its own masks."""

    def __init__(self, layout, weights, X, Y, batch, lr, epochs):
        super().__init__(None, weights, X, Y, batch, lr)
        self.layout = layout
        self.total, self.warmup_updates = workloads.schedule_steps(len(self.batches), epochs)

    def _reset(self, layout=None):
        self.current = layout = layout or self.layout
        # Parameters in the order of workloads.parameter_shapes.
        self.params = [np.array(w, dtype=np.float32) for w in self.weights]
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0
        self.stats = [
            (np.zeros((1, shape[1]), np.float32), np.ones((1, shape[1]), np.float32))
            for shape in workloads.parameter_shapes(layout)
            if shape[0] == "batch_norm"
        ]
        self.rng = np.random.default_rng(workloads.SEED)
        self.step = self._mlp_step if layout["kind"] == "mlp" else self._resnet_step

    def warmup(self, record):
        losses = []
        if record:
            self._reset(dict(self.layout, dropout=0.0))
            losses = [float(self.step(*self.batches[k])) for k in range(record)]
        # Then the warm-up epoch that the schedule counts, with dropout.
        self._reset()
        for x, y in self.batches:
            self.step(x, y)
        return losses

    def _mask(self, shape):
        """Inverted dropout's multiplier: 0, or 1 / (1 - p) for the values kept."""
        p = self.current["dropout"]
        keep = self.rng.random(shape, dtype=np.float32) >= p
        return np.multiply(keep, np.float32(1.0 / (1.0 - p)), dtype=np.float32)

    def _norm(self, x, k, index):
        """Batch norm of x with the scale and shift at params[k], params[k + 1];
        moves running statistics `index`. Returns the output and what the
        backward pass needs."""
        rows, momentum = x.shape[0], np.float32(workloads.BATCH_NORM_MOMENTUM)
        mean = x.mean(axis=0, keepdims=True)
        centred = x - mean
        var = (centred * centred).mean(axis=0, keepdims=True)
        inv = 1.0 / np.sqrt(var + np.float32(workloads.BATCH_NORM_EPSILON))
        xhat = centred
        xhat *= inv
        out = xhat * self.params[k]
        out += self.params[k + 1]
        running_mean, running_var = self.stats[index]
        running_mean *= 1 - momentum
        running_mean += momentum * mean
        running_var *= 1 - momentum
        running_var += np.float32(momentum * rows / (rows - 1)) * var
        return out, (k, xhat, inv)

    def _norm_backward(self, g, saved, grads):
        """The gradient at a batch norm's input from the one at its output."""
        k, xhat, inv = saved
        grads[k] = (g * xhat).sum(axis=0, keepdims=True)
        grads[k + 1] = g.sum(axis=0, keepdims=True)
        gx = g * self.params[k]
        dx = gx - gx.mean(axis=0, keepdims=True)
        dx -= xhat * (gx * xhat).mean(axis=0, keepdims=True)
        dx *= inv
        return dx

    def _dense_backward(self, g, x, k, grads, into_input=True):
        grads[k] = x.T @ g
        grads[k + 1] = g.sum(axis=0, keepdims=True)
        return g @ self.params[k].T if into_input else None

    def _mlp_step(self, x, y):
        layout, params = self.current, self.params
        dropout, hidden = layout["dropout"], len(layout["widths"]) - 2
        k, norms = 0, 0
        saved = []  # per hidden layer: its input, ReLU output, batch norm, mask
        a = x
        for _ in range(hidden):
            r = a @ params[k]
            r += params[k + 1]
            np.maximum(r, 0, out=r)
            layer, out, norm, mask = k, r, None, None
            k += 2
            if layout["batch_norm"]:
                out, norm = self._norm(r, k, norms)
                k, norms = k + 2, norms + 1
            if dropout:
                mask = self._mask(out.shape)
                out = out * mask
            saved.append((layer, a, r, norm, mask))
            a = out
        loss, g = softmax_cross_entropy(a @ params[k] + params[k + 1], y)
        grads = [None] * len(params)
        g = self._dense_backward(g, a, k, grads)
        for i in reversed(range(hidden)):
            layer, a_in, r, norm, mask = saved[i]
            if mask is not None:
                g *= mask
            if norm is not None:
                g = self._norm_backward(g, norm, grads)
            g *= r > 0
            g = self._dense_backward(g, a_in, layer, grads, into_input=i > 0)
        self._adamw(grads)
        return loss

    def _resnet_step(self, x, y):
        layout, params = self.current, self.params
        dropout = layout["dropout"]
        h = x @ params[0]
        h += params[1]
        saved = []  # per block: its batch norm, its output, the ReLU output, masks
        for index, k in enumerate(range(2, 2 + 6 * layout["blocks"], 6)):
            n, norm = self._norm(h, k, index)
            u = n @ params[k + 2]
            u += params[k + 3]
            np.maximum(u, 0, out=u)
            first = u
            masks = (self._mask(u.shape), self._mask(h.shape)) if dropout else None
            if masks:
                first = u * masks[0]
            v = first @ params[k + 4]
            v += params[k + 5]
            if masks:
                v *= masks[1]
            v += h
            saved.append((k, norm, n, u, first, masks))
            h = v
        last = len(params) - 4
        n, norm = self._norm(h, last, layout["blocks"])
        r = np.maximum(n, 0)
        loss, g = softmax_cross_entropy(r @ params[last + 2] + params[last + 3], y)
        grads = [None] * len(params)
        g = self._dense_backward(g, r, last + 2, grads)
        g *= r > 0
        g = self._norm_backward(g, norm, grads)
        for k, norm, n, u, first, masks in reversed(saved):
            # g is the gradient at the block's output, which is its input plus
            # the second product's (dropped) output.
            gv = g * masks[1] if masks else g
            gu = self._dense_backward(gv, first, k + 4, grads)
            if masks:
                gu *= masks[0]
            gu *= u > 0
            gn = self._dense_backward(gu, n, k + 2, grads)
            g = g + self._norm_backward(gn, norm, grads)
        self._dense_backward(g, x, 0, grads, into_input=False)
        self._adamw(grads)
        return loss

    def _adamw(self, grads):
        rate = np.float32(
            workloads.cosine_rate(self.t, self.total, self.warmup_updates, float(self.lr))
        )
        self.t += 1
        b1, b2, eps = np.float32(0.9), np.float32(0.999), np.float32(1e-8)
        c1 = np.float32(1.0 - 0.9**self.t)
        c2 = np.float32(1.0 - 0.999**self.t)
        decay = np.float32(1.0 - rate * workloads.WEIGHT_DECAY)
        for p, g, m, v in zip(self.params, grads, self.m, self.v):
            m *= b1
            m += (1 - b1) * g
            v *= b2
            v += (1 - b2) * (g * g)
            p *= decay
            p -= (m / c1) * rate / (np.sqrt(v / c2) + eps)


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
make_tabular_trainer = TabularTrainer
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
