"""PyTorch eager: nn.Linear/nn.ReLU, cross_entropy on one-hot targets, torch.optim.Adam;
the tabular models with nn.BatchNorm1d, nn.Dropout, torch.optim.AdamW and a LambdaLR."""

import contextlib

import numpy as np
import torch
import torch.nn.functional as F
import workloads
from workloads import warmup_steps

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    torch.set_num_threads(threads)
    # Nothing here runs operators concurrently; one inter-op thread keeps the
    # process at the requested count. Refused once parallel work has started.
    with contextlib.suppress(RuntimeError):
        torch.set_num_interop_threads(1)
    return {"version": torch.__version__}


def _linears(shapes, weights):
    linears = []
    for i, (fan_in, fan_out) in enumerate(shapes):
        linear = torch.nn.Linear(fan_in, fan_out)
        with torch.no_grad():
            # nn.Linear keeps its weight as (out, in).
            linear.weight.copy_(torch.from_numpy(np.ascontiguousarray(weights[2 * i].T)))
            linear.bias.copy_(torch.from_numpy(weights[2 * i + 1].reshape(-1)))
        linears.append(linear)
    return linears


def build_model(widths, weights):
    layers = []
    for i, linear in enumerate(_linears(zip(widths[:-1], widths[1:]), weights)):
        layers.append(linear)
        if i < len(widths) - 2:
            layers.append(torch.nn.ReLU())
    return torch.nn.Sequential(*layers)


class ResidualNet(torch.nn.Module):
    """A stem and its ReLU, blocks of Linear, ReLU, Linear plus the block's input, a head."""

    def __init__(self, linears):
        super().__init__()
        self.stem, self.head = linears[0], linears[-1]
        inner = linears[1:-1]
        self.blocks = torch.nn.ModuleList(
            torch.nn.ModuleList(pair) for pair in zip(inner[0::2], inner[1::2])
        )

    def forward(self, x):
        x = F.relu(self.stem(x))
        for first, second in self.blocks:
            x = second(F.relu(first(x))) + x
        return self.head(x)


class ConcatNet(torch.nn.Module):
    """Branches of Linear and ReLU on the input, concatenated, then a head."""

    def __init__(self, linears):
        super().__init__()
        self.branches = torch.nn.ModuleList(linears[:-1])
        self.head = linears[-1]

    def forward(self, x):
        return self.head(torch.cat([F.relu(branch(x)) for branch in self.branches], dim=1))


GRAPH_NETS = {"residual": ResidualNet, "concat": ConcatNet}


def _tabular_layers(layout, weights):
    """The dense layers and batch norms of a model of workloads.TABULAR, in the
    order of workloads.parameter_shapes, loaded with the shared weights."""
    layers = []
    for i, shape in enumerate(workloads.parameter_shapes(layout)):
        if shape[0] == "dense":
            layers += _linears([shape[1:]], weights[2 * i : 2 * i + 2])
            continue
        norm = torch.nn.BatchNorm1d(
            shape[1], eps=workloads.BATCH_NORM_EPSILON, momentum=workloads.BATCH_NORM_MOMENTUM
        )
        with torch.no_grad():
            norm.weight.copy_(torch.from_numpy(weights[2 * i].reshape(-1)))
            norm.bias.copy_(torch.from_numpy(weights[2 * i + 1].reshape(-1)))
        layers.append(norm)
    return layers


def tabular_mlp(layout, layers):
    """Linear, ReLU, then BatchNorm1d and Dropout where the model asks, per hidden layer."""
    modules, layers = [], iter(layers)
    hidden = len(layout["widths"]) - 2
    for i in range(hidden + 1):
        modules.append(next(layers))
        if i == hidden:
            break
        modules.append(torch.nn.ReLU())
        if layout["batch_norm"]:
            modules.append(next(layers))
        if layout["dropout"]:
            modules.append(torch.nn.Dropout(layout["dropout"]))
    return torch.nn.Sequential(*modules)


class TabularResNet(torch.nn.Module):
    """A stem, blocks of BatchNorm1d, Linear, ReLU, Dropout, Linear, Dropout plus
    the block's input, then BatchNorm1d, ReLU and the head."""

    def __init__(self, layout, layers):
        super().__init__()
        self.stem, self.norm, self.head = layers[0], layers[-2], layers[-1]
        inner = layers[1:-2]
        self.blocks = torch.nn.ModuleList(
            torch.nn.ModuleList(inner[i : i + 3]) for i in range(0, len(inner), 3)
        )
        p = layout["dropout"]
        self.dropout = torch.nn.Dropout(p) if p else torch.nn.Identity()

    def forward(self, x):
        x = self.stem(x)
        for norm, first, second in self.blocks:
            x = self.dropout(second(self.dropout(F.relu(first(norm(x)))))) + x
        return self.head(F.relu(self.norm(x)))


def tabular_model(layout, weights):
    layers = _tabular_layers(layout, weights)
    if layout["kind"] == "mlp":
        return tabular_mlp(layout, layers)
    return TabularResNet(layout, layers)


class Trainer:
    compiled = False

    def __init__(self, widths, weights, X, Y, batch, lr):
        self.widths, self.weights, self.lr = widths, weights, lr
        count = len(X) // batch
        self.batches = [
            (
                torch.from_numpy(X[i * batch : (i + 1) * batch]),
                torch.from_numpy(Y[i * batch : (i + 1) * batch]),
            )
            for i in range(count)
        ]

    def _new_model(self):
        return build_model(self.widths, self.weights)

    def _reset(self):
        self.model = self._new_model()
        self.optimizer = torch.optim.Adam(self.model.parameters(), lr=self.lr)
        model = self.model

        def loss_of(x, y):
            return F.cross_entropy(model(x), y)

        optimizer = self.optimizer

        def update():
            optimizer.step()

        if self.compiled:
            # The usual recipe: compile the forward and loss (AOTAutograd compiles
            # their backward too) and the optimizer step; backward() stays a call.
            self.loss_of = torch.compile(loss_of)
            self.update = torch.compile(update, fullgraph=False)
        else:
            self.loss_of, self.update = loss_of, update

    def step(self, x, y):
        self.optimizer.zero_grad(set_to_none=True)
        loss = self.loss_of(x, y)
        loss.backward()
        self.update()
        return loss

    def warmup(self, record):
        self._reset()
        losses = []
        for k in range(warmup_steps(len(self.batches), record)):
            loss = self.step(*self.batches[k % len(self.batches)])
            if k < record:
                losses.append(float(loss.detach()))
        return losses

    def run(self, epochs):
        for _ in range(epochs):
            for x, y in self.batches:
                self.step(x, y)
        return epochs * len(self.batches)


class GraphTrainer(Trainer):
    """A model of workloads.GRAPHS: `kind` and its dense `layers` stand in for widths."""

    def __init__(self, kind, layers, weights, X, Y, batch, lr):
        super().__init__(None, weights, X, Y, batch, lr)
        self.kind, self.layers = kind, layers

    def _new_model(self):
        return GRAPH_NETS[self.kind](_linears(self.layers, self.weights))


def tabular_optimizer(model, lr, total, warmup, compiled=False):
    """AdamW over the model's parameters and a LambdaLR giving it the cosine
    schedule over `total` updates, to be stepped after each."""
    # A compiled step reads the rate from a tensor the scheduler fills in place;
    # a float would be a constant of the compiled code.
    optimizer = torch.optim.AdamW(
        model.parameters(),
        lr=torch.tensor(lr) if compiled else lr,
        betas=(0.9, 0.999),
        eps=1e-8,
        weight_decay=workloads.WEIGHT_DECAY,
    )
    # The compiled step divides by the rate, so the warm-up's first rate of 0
    # would turn a parameter whose gradient is 0 into NaN: it runs at 1e-30
    # instead, which moves a weight by about 1e-30 at most.
    floor = 1e-30 / lr if compiled else 0.0
    scheduler = torch.optim.lr_scheduler.LambdaLR(
        optimizer, lambda step: max(floor, workloads.cosine_rate(step, total, warmup, 1.0))
    )
    return optimizer, scheduler


class TabularTrainer(Trainer):
    """A model of workloads.TABULAR with AdamW and the cosine schedule (a LambdaLR
    stepped after every update). The early losses are taken without dropout, on
    a model of their own: every engine draws its own masks."""

    def __init__(self, layout, weights, X, Y, batch, lr, epochs):
        super().__init__(None, weights, X, Y, batch, lr)
        self.layout = layout
        self.total, self.warmup_updates = workloads.schedule_steps(len(self.batches), epochs)

    def _reset(self, layout=None):
        self.model = model = tabular_model(layout or self.layout, self.weights)
        optimizer, self.scheduler = tabular_optimizer(
            model, self.lr, self.total, self.warmup_updates, self.compiled
        )
        self.optimizer = optimizer

        def loss_of(x, y):
            return F.cross_entropy(model(x), y)

        def update():
            optimizer.step()

        if self.compiled:
            # As the chains': the forward and loss, and the AdamW step.
            self.loss_of = torch.compile(loss_of)
            self.update = torch.compile(update, fullgraph=False)
        else:
            self.loss_of, self.update = loss_of, update

    def step(self, x, y):
        loss = super().step(x, y)
        self.scheduler.step()
        return loss

    def warmup(self, record):
        losses = []
        if record:
            self._reset(dict(self.layout, dropout=0.0))
            losses = [float(self.step(*self.batches[k]).detach()) for k in range(record)]
        # Then the warm-up epoch that the schedule counts, with dropout.
        self._reset()
        for x, y in self.batches:
            self.step(x, y)
        return losses


class Predictor:
    def __init__(self, widths, weights):
        self.model = build_model(widths, weights).eval()
        # No parameter asks for a gradient, so no autograd graph is recorded and
        # no grad-mode context is needed around each call.
        for p in self.model.parameters():
            p.requires_grad_(False)

    def prepare(self, X):
        return torch.from_numpy(np.ascontiguousarray(X, dtype=np.float32))

    def __call__(self, x):
        return self.model(x)

    def to_numpy(self, out):
        return out.detach().numpy()


make_trainer = Trainer
make_graph_trainer = GraphTrainer
make_tabular_trainer = TabularTrainer
make_predictor = Predictor


def thread_report():
    return {
        "requested": _threads,
        "torch.get_num_threads": torch.get_num_threads(),
        "torch.get_num_interop_threads": torch.get_num_interop_threads(),
        "parallel_backend": torch.__config__.parallel_info().splitlines()[-1].strip(),
    }
