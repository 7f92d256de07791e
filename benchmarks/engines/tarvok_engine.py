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


class ResidualNet(tc.Module):
    """A dense stem and its ReLU, residual blocks (dense, ReLU, dense, plus the
    block's input), then a dense layer to the class scores; `layers` lists the
    dense layers' (fan_in, fan_out) in that order."""

    def __init__(self, layers):
        super().__init__()
        stem, *inner, head = layers
        self.stem = self.add_module(tc.DenseLayer(*stem))
        self.stem_relu = self.add_module(tc.ReLULayer())
        self.blocks = [
            (
                self.add_module(tc.DenseLayer(*first)),
                self.add_module(tc.ReLULayer()),
                self.add_module(tc.DenseLayer(*second)),
                self.add_module(tc.AddLayer()),
            )
            for first, second in zip(inner[0::2], inner[1::2])
        ]
        self.head = self.add_module(tc.DenseLayer(*head))

    def forward(self, tape, x):
        x = self.stem_relu(tape, self.stem(tape, x))
        for first, relu, second, add in self.blocks:
            # The sum follows the second product, so it fuses into that step.
            x = add(tape, second(tape, relu(tape, first(tape, x))), x)
        return self.head(tape, x)


class ConcatNet(tc.Module):
    """Branches that each read the input (dense, ReLU), their outputs side by
    side, then a dense layer to the class scores; `layers` lists the branches'
    (fan_in, fan_out) and the last layer's."""

    def __init__(self, layers):
        super().__init__()
        self.branches = [
            (self.add_module(tc.DenseLayer(*shape)), self.add_module(tc.ReLULayer()))
            for shape in layers[:-1]
        ]
        # ConcatLayer joins two values: one per branch after the first.
        self.joins = [self.add_module(tc.ConcatLayer()) for _ in layers[1:-1]]
        self.head = self.add_module(tc.DenseLayer(*layers[-1]))

    def forward(self, tape, x):
        outputs = [relu(tape, dense(tape, x)) for dense, relu in self.branches]
        joined = outputs[0]
        for join, other in zip(self.joins, outputs[1:]):
            joined = join(tape, joined, other)
        return self.head(tape, joined)


GRAPH_NETS = {"residual": ResidualNet, "concat": ConcatNet}


def initial_weights(widths, seed):
    """The weights a freshly seeded tarvok model starts from; every peer loads these."""
    tc.set_seed(seed)
    return _weights_of(Net(widths))


def initial_graph_weights(kind, layers, seed):
    """initial_weights for a model of workloads.GRAPHS."""
    tc.set_seed(seed)
    return _weights_of(GRAPH_NETS[kind](layers))


def _weights_of(model):
    return [np.array(p.data, dtype=np.float32, copy=True) for p in model.parameters()]


def _model(widths, weights):
    return _load(Net(widths), weights)


def _graph_model(kind, layers, weights):
    return _load(GRAPH_NETS[kind](layers), weights)


def _load(model, weights):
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
    # Whether warmup refuses a trace that does not replay as fused steps.
    must_fuse = False

    def __init__(self, widths, weights, X, Y, batch, lr):
        self.widths, self.weights, self.batch, self.lr = widths, weights, batch, lr
        count = (len(X) // batch) * batch
        self.X, self.Y = X[:count], Y[:count]

    def _graph(self):
        # The model object is kept here too: the graph alone does not keep the
        # Python subclass (and its forward) alive.
        self.model = self._new_model()
        return tc.JITGraph(self.model, tc.Adam(self.lr), tc.SoftmaxCrossEntropyLoss())

    def _new_model(self):
        return _model(self.widths, self.weights)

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
        described = self.graph.describe()
        # worker.py reports the path with the timings.
        self.path = described["path"]
        if self.must_fuse and self.path != "fused":
            raise RuntimeError(f"JITGraph did not fuse the trace: {described}")
        self.graph.fast_loop(self.loader)
        return losses

    def run(self, epochs):
        steps = 0
        for _ in range(epochs):
            self.loader.reset()
            _, count = self.graph.fast_loop(self.loader)
            steps += int(count)
        return steps


class GraphTrainer(Trainer):
    """Trainer for a model of workloads.GRAPHS: `kind` and its dense `layers`
    stand in for the widths of a chain. Its joins are to train on the fused
    path, so a trace that falls back to replaying ops fails the workload."""

    must_fuse = True

    def __init__(self, kind, layers, weights, X, Y, batch, lr):
        super().__init__(None, weights, X, Y, batch, lr)
        self.kind, self.layers = kind, layers

    def _new_model(self):
        return _graph_model(self.kind, self.layers, self.weights)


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
make_graph_trainer = GraphTrainer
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
