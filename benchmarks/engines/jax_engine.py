"""JAX: a jit-compiled training step with Adam written out by hand (no optax); the
tabular models with batch norm, dropout, AdamW and the cosine schedule written
out the same way, inside the one step."""

import os

import jax
import jax.numpy as jnp
import numpy as np
import workloads
from workloads import warmup_steps

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return {
        "version": jax.__version__,
        "jaxlib": getattr(jax.lib, "__version__", None) or _jaxlib_version(),
    }


def _jaxlib_version():
    import jaxlib

    return getattr(jaxlib, "__version__", None)


def forward(params, x):
    layers = len(params) // 2
    for i in range(layers):
        x = x @ params[2 * i] + params[2 * i + 1]
        if i < layers - 1:
            x = jnp.maximum(x, 0.0)
    return x


def forward_residual(params, x):
    """A stem and its ReLU, blocks (dense, ReLU, dense, plus the block's input), a head."""
    x = jnp.maximum(x @ params[0] + params[1], 0.0)
    for first in range(2, len(params) - 2, 4):
        u = jnp.maximum(x @ params[first] + params[first + 1], 0.0)
        x = u @ params[first + 2] + params[first + 3] + x
    return x @ params[-2] + params[-1]


def forward_concat(params, x):
    """Branches (dense, ReLU) on the input, side by side, then a head."""
    branches = [
        jnp.maximum(x @ params[i] + params[i + 1], 0.0) for i in range(0, len(params) - 2, 2)
    ]
    return jnp.concatenate(branches, axis=1) @ params[-2] + params[-1]


GRAPH_FORWARDS = {"residual": forward_residual, "concat": forward_concat}


def loss_of(params, x, y, forward=forward):
    log_probs = jax.nn.log_softmax(forward(params, x), axis=1)
    return -(log_probs * y).sum() / x.shape[0]


def _make_step(lr, forward=forward):
    def step(params, m, v, t, x, y):
        loss, grads = jax.value_and_grad(loss_of)(params, x, y, forward)
        t = t + 1.0
        c1 = 1.0 - 0.9**t
        c2 = 1.0 - 0.999**t
        m = [0.9 * mi + 0.1 * g for mi, g in zip(m, grads)]
        v = [0.999 * vi + 0.001 * (g * g) for vi, g in zip(v, grads)]
        params = [
            p - (mi / c1) * lr / (jnp.sqrt(vi / c2) + 1e-8) for p, mi, vi in zip(params, m, v)
        ]
        return params, m, v, t, loss

    # Parameters and moments are replaced every step; donating them lets XLA
    # update the buffers in place.
    return jax.jit(step, donate_argnums=(0, 1, 2))


class Trainer:
    forward = staticmethod(forward)

    def __init__(self, widths, weights, X, Y, batch, lr):
        self.weights = weights
        count = len(X) // batch
        self.batches = [
            (
                jax.device_put(X[i * batch : (i + 1) * batch]),
                jax.device_put(Y[i * batch : (i + 1) * batch]),
            )
            for i in range(count)
        ]
        self.step = _make_step(np.float32(lr), self.forward)

    def _reset(self):
        self.params = [jnp.asarray(w) for w in self.weights]
        self.m = [jnp.zeros_like(p) for p in self.params]
        self.v = [jnp.zeros_like(p) for p in self.params]
        self.t = jnp.zeros((), dtype=jnp.float32)

    def _advance(self, x, y):
        self.params, self.m, self.v, self.t, loss = self.step(
            self.params, self.m, self.v, self.t, x, y
        )
        return loss

    def warmup(self, record):
        self._reset()
        losses = []
        for k in range(warmup_steps(len(self.batches), record)):
            loss = self._advance(*self.batches[k % len(self.batches)])
            if k < record:
                losses.append(float(loss))
        jax.block_until_ready(self.params)
        return losses

    def run(self, epochs):
        for _ in range(epochs):
            for x, y in self.batches:
                self._advance(x, y)
        # Dispatch is asynchronous: the clock stops when the last update is done.
        jax.block_until_ready(self.params)
        return epochs * len(self.batches)


class GraphTrainer(Trainer):
    """A model of workloads.GRAPHS: `kind` and its dense `layers` stand in for widths."""

    def __init__(self, kind, layers, weights, X, Y, batch, lr):
        self.forward = GRAPH_FORWARDS[kind]
        super().__init__(None, weights, X, Y, batch, lr)


def _batch_norm(x, scale, shift, stats):
    """Normalised by the batch's mean and biased variance; the running estimates
    move by the momentum towards the batch's mean and unbiased variance."""
    mean = x.mean(axis=0, keepdims=True)
    var = x.var(axis=0, keepdims=True)
    y = (x - mean) * jax.lax.rsqrt(var + workloads.BATCH_NORM_EPSILON) * scale + shift
    rows, momentum = x.shape[0], workloads.BATCH_NORM_MOMENTUM
    running_mean, running_var = stats
    running_mean = (1.0 - momentum) * running_mean + momentum * jax.lax.stop_gradient(mean)
    unbiased = jax.lax.stop_gradient(var) * (rows / (rows - 1))
    running_var = (1.0 - momentum) * running_var + momentum * unbiased
    return y, (running_mean, running_var)


def _dropout(x, p, key):
    keep = jax.random.bernoulli(key, 1.0 - p, x.shape)
    return jnp.where(keep, x / (1.0 - p), 0.0)


def dropout_count(layout):
    if not layout["dropout"]:
        return 0
    return len(layout["widths"]) - 2 if layout["kind"] == "mlp" else 2 * layout["blocks"]


def forward_tabular(layout, params, stats, x, key):
    """A model of workloads.TABULAR in a training step: its class scores and the
    batch norms' new running statistics."""
    p = layout["dropout"]
    keys = list(jax.random.split(key, dropout_count(layout))) if p else []
    stats, new_stats = list(stats), []

    def dense(x, i):
        return x @ params[i] + params[i + 1]

    def norm(x, i):
        y, updated = _batch_norm(x, params[i], params[i + 1], stats[len(new_stats)])
        new_stats.append(updated)
        return y

    def drop(x):
        return _dropout(x, p, keys.pop()) if p else x

    if layout["kind"] == "mlp":
        i, hidden = 0, len(layout["widths"]) - 2
        for _ in range(hidden):
            x = jnp.maximum(dense(x, i), 0.0)
            i += 2
            if layout["batch_norm"]:
                x = norm(x, i)
                i += 2
            x = drop(x)
        return dense(x, i), new_stats
    x = dense(x, 0)
    for i in range(2, 2 + 6 * layout["blocks"], 6):
        h = drop(jnp.maximum(dense(norm(x, i), i + 2), 0.0))
        x = drop(dense(h, i + 4)) + x
    return dense(jnp.maximum(norm(x, len(params) - 4), 0.0), len(params) - 2), new_stats


def _cosine_rate(step, total, warmup, base):
    """workloads.cosine_rate on a traced step count."""
    warm = base * step / warmup
    progress = jnp.minimum(1.0, (step - warmup) / max(1, total - warmup))
    low = workloads.MIN_RATE
    decayed = low + (base - low) * 0.5 * (1.0 + jnp.cos(jnp.pi * progress))
    return jnp.where(step < warmup, warm, decayed)


def _make_tabular_step(layout, lr, total, warmup):
    def loss_fn(params, stats, x, y, key):
        logits, stats = forward_tabular(layout, params, stats, x, key)
        log_probs = jax.nn.log_softmax(logits, axis=1)
        return -(log_probs * y).sum() / x.shape[0], stats

    def step(params, m, v, stats, t, key, x, y):
        key, sub = jax.random.split(key)
        (loss, stats), grads = jax.value_and_grad(loss_fn, has_aux=True)(params, stats, x, y, sub)
        # t counts the updates before this one: the schedule's step number.
        rate = _cosine_rate(t, total, warmup, lr)
        t = t + 1.0
        c1 = 1.0 - 0.9**t
        c2 = 1.0 - 0.999**t
        m = [0.9 * mi + 0.1 * g for mi, g in zip(m, grads)]
        v = [0.999 * vi + 0.001 * (g * g) for vi, g in zip(v, grads)]
        decay = workloads.WEIGHT_DECAY
        params = [
            p - rate * ((mi / c1) / (jnp.sqrt(vi / c2) + 1e-8) + decay * p)
            for p, mi, vi in zip(params, m, v)
        ]
        return params, m, v, stats, t, key, loss

    return jax.jit(step, donate_argnums=(0, 1, 2, 3))


class TabularTrainer(Trainer):
    """A model of workloads.TABULAR. The early losses are taken without dropout,
    with a step of their own: every engine draws its own masks."""

    def __init__(self, layout, weights, X, Y, batch, lr, epochs):
        super().__init__(None, weights, X, Y, batch, lr)
        self.layout = layout
        total, warmup = workloads.schedule_steps(len(self.batches), epochs)
        self.make = lambda s: _make_tabular_step(s, np.float32(lr), total, warmup)

    def _reset(self, layout=None):
        layout = layout or self.layout
        self.step = self.make(layout)
        self.params = [jnp.asarray(w) for w in self.weights]
        self.m = [jnp.zeros_like(p) for p in self.params]
        self.v = [jnp.zeros_like(p) for p in self.params]
        self.stats = [
            (jnp.zeros((1, shape[1]), jnp.float32), jnp.ones((1, shape[1]), jnp.float32))
            for shape in workloads.parameter_shapes(layout)
            if shape[0] == "batch_norm"
        ]
        self.t = jnp.zeros((), dtype=jnp.float32)
        self.key = jax.random.key(workloads.SEED)

    def _advance(self, x, y):
        self.params, self.m, self.v, self.stats, self.t, self.key, loss = self.step(
            self.params, self.m, self.v, self.stats, self.t, self.key, x, y
        )
        return loss

    def warmup(self, record):
        losses = []
        if record:
            self._reset(dict(self.layout, dropout=0.0))
            losses = [float(self._advance(*self.batches[k])) for k in range(record)]
        # Then the warm-up epoch that the schedule counts, with dropout.
        self._reset()
        for x, y in self.batches:
            self._advance(x, y)
        jax.block_until_ready(self.params)
        return losses


class Predictor:
    def __init__(self, widths, weights):
        self.params = [jnp.asarray(w) for w in weights]
        self.forward = jax.jit(forward)

    def prepare(self, X):
        return jax.device_put(np.ascontiguousarray(X, dtype=np.float32))

    def __call__(self, x):
        return self.forward(self.params, x).block_until_ready()

    def to_numpy(self, out):
        return np.asarray(out)


make_trainer = Trainer
make_graph_trainer = GraphTrainer
make_tabular_trainer = TabularTrainer
make_predictor = Predictor


def thread_report():
    return {
        "requested": _threads,
        "XLA_FLAGS": os.environ.get("XLA_FLAGS", ""),
        "cpu_affinity": sorted(os.sched_getaffinity(0)),
        "devices": [str(d) for d in jax.devices()],
    }
