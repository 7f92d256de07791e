"""JAX: a jit-compiled training step with Adam written out by hand (no optax)."""

import os

import jax
import jax.numpy as jnp
import numpy as np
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
make_predictor = Predictor


def thread_report():
    return {
        "requested": _threads,
        "XLA_FLAGS": os.environ.get("XLA_FLAGS", ""),
        "cpu_affinity": sorted(os.sched_getaffinity(0)),
        "devices": [str(d) for d in jax.devices()],
    }
