"""tarvok: traced once, then trained natively by JITGraph.fast_loop."""

import numpy as np
import workloads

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


def _batch_norm(features):
    return tc.BatchNormLayer(
        features,
        momentum=workloads.BATCH_NORM_MOMENTUM,
        epsilon=workloads.BATCH_NORM_EPSILON,
    )


class TabularNet(tc.Module):
    """What the tabular models share: their dense layers and batch norms listed
    in the order of workloads.parameter_shapes, for loading the shared weights."""

    def __init__(self):
        super().__init__()
        self.weighted = []

    def _weighted(self, layer):
        self.weighted.append(self.add_module(layer))
        return layer


class TabularMLP(TabularNet):
    """A "mlp" of workloads.TABULAR: dense layers, each hidden one followed by a
    ReLU, then a batch norm and a dropout where the model asks for them."""

    def __init__(self, layout):
        super().__init__()
        widths, p = layout["widths"], layout["dropout"]
        self.stack = []
        for i, (fan_in, fan_out) in enumerate(zip(widths[:-1], widths[1:])):
            self.stack.append(self._weighted(tc.DenseLayer(fan_in, fan_out)))
            if i == len(widths) - 2:
                break
            self.stack.append(self.add_module(tc.ReLULayer()))
            if layout["batch_norm"]:
                self.stack.append(self._weighted(_batch_norm(fan_out)))
            if p:
                self.stack.append(self.add_module(tc.DropoutLayer(p)))

    def forward(self, tape, x):
        for layer in self.stack:
            x = layer(tape, x)
        return x


class TabularResNet(TabularNet):
    """A "resnet" of workloads.TABULAR: a dense stem, blocks of batch norm, dense,
    ReLU, dropout, dense, dropout plus the block's input, then batch norm, ReLU
    and the class scores."""

    def __init__(self, layout):
        super().__init__()
        width, hidden, p = layout["width"], layout["hidden"], layout["dropout"]
        self.stem = self._weighted(tc.DenseLayer(layout["input"], width))
        self.blocks = []
        for _ in range(layout["blocks"]):
            norm = self._weighted(_batch_norm(width))
            first = self._weighted(tc.DenseLayer(width, hidden))
            second = self._weighted(tc.DenseLayer(hidden, width))
            relu, add = self.add_module(tc.ReLULayer()), self.add_module(tc.AddLayer())
            drops = [self.add_module(tc.DropoutLayer(p)) for _ in range(2)] if p else []
            self.blocks.append((norm, first, relu, second, drops, add))
        self.norm = self._weighted(_batch_norm(width))
        self.relu = self.add_module(tc.ReLULayer())
        self.head = self._weighted(tc.DenseLayer(width, layout["classes"]))

    def forward(self, tape, x):
        x = self.stem(tape, x)
        for norm, first, relu, second, drops, add in self.blocks:
            h = relu(tape, first(tape, norm(tape, x)))
            if drops:
                h = drops[0](tape, h)
            h = second(tape, h)
            if drops:
                h = drops[1](tape, h)
            x = add(tape, h, x)
        return self.head(tape, self.relu(tape, self.norm(tape, x)))


TABULAR_NETS = {"mlp": TabularMLP, "resnet": TabularResNet}


def initial_weights(widths, seed):
    """The weights a freshly seeded tarvok model starts from; every peer loads these."""
    tc.set_seed(seed)
    return _weights_of(Net(widths))


def initial_graph_weights(kind, layers, seed):
    """initial_weights for a model of workloads.GRAPHS."""
    tc.set_seed(seed)
    return _weights_of(GRAPH_NETS[kind](layers))


def initial_tabular_weights(layout, seed):
    """initial_weights for a model of workloads.TABULAR: its dense layers as
    freshly seeded tarvok layers make them, in order; every batch norm starts as
    the identity (scale 1, shift 0)."""
    tc.set_seed(seed)
    weights = []
    for shape in workloads.parameter_shapes(layout):
        if shape[0] == "dense":
            weights += _weights_of(tc.DenseLayer(*shape[1:]))
        else:
            weights += [np.ones((1, shape[1]), np.float32), np.zeros((1, shape[1]), np.float32)]
    return weights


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

    def _check_graph(self):
        return self._graph()

    def _loss_check(self, record):
        # fast_loop only reports a sum, so each early step gets a loader of its own
        # batch: the graph is traced on the first and replayed on the others.
        graph = self._check_graph()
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


# What the tabular models need beyond the chains' layers.
TABULAR_NEEDS = ("AdamW", "CosineSchedule", "DropoutLayer")


def tabular_model(layout, weights):
    """A model of workloads.TABULAR holding `weights`."""
    model = TABULAR_NETS[layout["kind"]](layout)
    layers = model.weighted
    if 2 * len(layers) != len(weights):
        raise RuntimeError(f"expected {len(weights)} parameter tensors, got {2 * len(layers)}")
    for i, layer in enumerate(layers):
        # A batch norm's scale and shift come first; its running statistics, if
        # the layer lists them too, keep their initial values.
        for tensor, values in zip(layer.parameters()[:2], weights[2 * i : 2 * i + 2]):
            tensor.data = values.reshape(np.asarray(tensor.data).shape)
    return model


class TabularTrainer(Trainer):
    """Trainer for a model of workloads.TABULAR, with AdamW and the cosine
    schedule over the warm-up epoch and the `epochs` timed ones. Its early
    losses are checked without dropout: every engine draws its own masks."""

    def __init__(self, layout, weights, X, Y, batch, lr, epochs):
        needs = TABULAR_NEEDS + (("BatchNormLayer",) if _uses_batch_norm(layout) else ())
        missing = [name for name in needs if not hasattr(tc, name)]
        if missing:
            raise RuntimeError("this tarvok_core has no " + ", ".join(missing))
        super().__init__(None, weights, X, Y, batch, lr)
        self.layout = layout
        self.total, self.warmup_updates = workloads.schedule_steps(len(self.X) // batch, epochs)

    def _new_model(self, layout=None):
        return tabular_model(layout or self.layout, self.weights)

    def _graph(self, layout=None):
        self.model = self._new_model(layout)
        return tabular_graph(self.model, self.lr, self.total, self.warmup_updates)

    def _check_graph(self):
        return self._graph(dict(self.layout, dropout=0.0))


def tabular_graph(model, lr, total, warmup):
    """A JITGraph training `model` with AdamW and the cosine schedule over `total`
    updates, `warmup` of them warming up."""
    optimizer = tc.AdamW(
        lr, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=workloads.WEIGHT_DECAY
    )
    graph = tc.JITGraph(model, optimizer, tc.SoftmaxCrossEntropyLoss())
    graph.schedule = tc.CosineSchedule(total, warmup_steps=warmup, min_rate=workloads.MIN_RATE)
    return graph


def _uses_batch_norm(layout):
    return layout["kind"] == "resnet" or layout["batch_norm"]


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
make_tabular_trainer = TabularTrainer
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
