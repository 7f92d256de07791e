"""tarvok: traced once, then trained natively by JITGraph.fast_loop."""

import numpy as np

import tarvok_core as tc

_threads = None


class Net(tc.Module):
    """Dense layers of the given widths with a ReLU after every hidden one."""

    def __init__(self, widths):
        super().__init__()
        self.stack = []
        for i, (fan_in, fan_out) in enumerate(zip(widths[:-1], widths[1:])):
            self.stack.append(self.add_module(tc.DenseLayer(fan_in, fan_out)))
            if i < len(widths) - 2:
                self.stack.append(self.add_module(tc.ReLULayer()))

    def forward(self, tape, x):
        for layer in self.stack:
            x = layer(tape, x)
        return x


def initial_weights(widths, seed):
    """The weights a freshly seeded tarvok model starts from; every peer loads these."""
    tc.set_seed(seed)
    return [np.array(p.data, dtype=np.float32, copy=True) for p in Net(widths).parameters()]


def _model(widths, weights):
    model = Net(widths)
    params = model.parameters()
    if len(params) != len(weights):
        raise RuntimeError(f"expected {len(weights)} parameter tensors, got {len(params)}")
    for tensor, values in zip(params, weights):
        tensor.data = values
    return model


def setup(threads):
    global _threads
    _threads = threads
    return {"version": getattr(tc, "__version__", None) or _dist_version("tarvok")}


def _dist_version(name):
    try:
        from importlib import metadata

        return metadata.version(name)
    except Exception:
        return None


class Trainer:
    def __init__(self, widths, weights, X, Y, batch, lr):
        self.widths, self.weights, self.batch, self.lr = widths, weights, batch, lr
        count = (len(X) // batch) * batch
        self.X, self.Y = X[:count], Y[:count]

    def _graph(self):
        # The model object is kept here too: the graph alone does not keep the
        # Python subclass (and its forward) alive.
        self.model = _model(self.widths, self.weights)
        return tc.JITGraph(self.model, tc.Adam(self.lr), tc.SoftmaxCrossEntropyLoss())

    def _loss_check(self, record):
        # fast_loop only reports a sum, so each early step gets a loader of its own
        # batch: the graph is traced on the first and replayed on the others.
        graph = self._graph()
        losses = []
        for k in range(record):
            rows = slice(k * self.batch, (k + 1) * self.batch)
            loader = tc.DataLoader(self.X[rows], self.Y[rows], self.batch, shuffle=False)
            if k == 0:
                losses.append(float(graph.trace_batch(loader)))
            else:
                total, count = graph.fast_loop(loader)
                losses.append(float(total) / max(int(count), 1))
        return losses

    def warmup(self, record):
        record = min(record, len(self.X) // self.batch)
        losses = self._loss_check(record) if record else []
        self.graph = self._graph()
        self.loader = tc.DataLoader(self.X, self.Y, self.batch, shuffle=False, drop_last=True)
        self.graph.trace_batch(self.loader)
        self.graph.fast_loop(self.loader)
        return losses

    def run(self, epochs):
        steps = 0
        for _ in range(epochs):
            self.loader.reset()
            _, count = self.graph.fast_loop(self.loader)
            steps += int(count)
        return steps


class Predictor:
    def __init__(self, widths, weights):
        self.model = _model(widths, weights)

    def prepare(self, X):
        return np.ascontiguousarray(X, dtype=np.float32)

    def __call__(self, x):
        return self.model.predict(x)

    def to_numpy(self, out):
        return np.asarray(out, dtype=np.float32)


make_trainer = Trainer
make_predictor = Predictor


def thread_report():
    report = {"requested": _threads, "note": "Eigen inside tarvok_core runs on OpenMP"}
    try:
        from threadpoolctl import threadpool_info

        report["openmp"] = [
            {
                "library": i.get("filepath", "").rsplit("/", 1)[-1],
                "num_threads": i.get("num_threads"),
            }
            for i in threadpool_info()
            if i.get("user_api") == "openmp"
        ]
    except ImportError:
        pass
    return report
