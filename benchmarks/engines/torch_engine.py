"""PyTorch eager: nn.Linear/nn.ReLU, cross_entropy on one-hot targets, torch.optim.Adam."""

import contextlib

import numpy as np
import torch
import torch.nn.functional as F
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
make_predictor = Predictor


def thread_report():
    return {
        "requested": _threads,
        "torch.get_num_threads": torch.get_num_threads(),
        "torch.get_num_interop_threads": torch.get_num_interop_threads(),
        "parallel_backend": torch.__config__.parallel_info().splitlines()[-1].strip(),
    }
