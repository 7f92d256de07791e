"""The losses' options and HuberLoss in every runtime that calls a loss: the
full-batch objective and a traced step give the loss and gradient of the Python
forward; the fused dense path and the op-by-op replay train bit for bit alike, at
any thread count; a member trained in a side-by-side group trains as alone."""

import numpy as np
import pytest
from support.models import dense

import tarvok_core as tc

F32 = np.float32
_rng = np.random.default_rng(33)
# Wide enough for the products and the activation to split over 3 threads.
ROWS, FEATURES, HIDDEN, OUTPUTS = 300, 48, 512, 3
X = _rng.normal(size=(ROWS, FEATURES)).astype(F32)
TARGETS = {
    "classes": np.eye(OUTPUTS, dtype=F32)[_rng.integers(0, OUTPUTS, ROWS)],
    "real": _rng.normal(0, 2.0, (ROWS, OUTPUTS)).astype(F32),
    "bits": (_rng.uniform(size=(ROWS, OUTPUTS)) > 0.5).astype(F32),
}
SW = _rng.uniform(0.3, 2.5, ROWS).astype(F32)
WEIGHTS = [
    _rng.normal(0, 0.15, (FEATURES, HIDDEN)),
    _rng.normal(0, 0.1, (1, HIDDEN)),
    _rng.normal(0, 0.05, (HIDDEN, OUTPUTS)),
    _rng.normal(0, 0.1, (1, OUTPUTS)),
]

LOSSES = {
    "smoothing": (lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=0.1), "classes"),
    "class_weight": (
        lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=0.05, class_weight=[0.5, 2.0, 1.0]),
        "classes",
    ),
    "huber": (lambda: tc.HuberLoss(0.5), "real"),
    "pos_weight": (lambda: tc.BinaryCrossEntropyLoss(pos_weight=[2.0, 0.5, 1.0]), "bits"),
}
CASES = [
    pytest.param(name, weighted, id=f"{name}-{'weighted' if weighted else 'mean'}")
    for name in sorted(LOSSES)
    for weighted in (False, True)
]


class Identity(tc.Op):
    """out = x in Python: it changes no value, but the chain is then replayed op by
    op instead of on the fused dense path."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data
        if self.out.grad.shape != self.x.data.shape:  # a batch of another size
            self.out.grad = np.zeros_like(self.x.data)

    def backward(self):
        self.x.grad[...] += self.out.grad


class Net(tc.Module):
    def __init__(self, opaque=False):
        tc.Module.__init__(self)
        self.first = self.add_module(dense(WEIGHTS[0], WEIGHTS[1]))
        self.act = self.add_module(tc.TanhLayer())
        self.last = self.add_module(dense(WEIGHTS[2], WEIGHTS[3]))
        self.opaque = opaque

    def forward(self, tape, x):
        h = self.act(tape, self.first(tape, x))
        if self.opaque:
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1])
            self.op = Identity(h, out)
            self.op.forward()
            tape.record_op(self.op)
            h = out
        return self.last(tape, h)


def _flat(arrays):
    return np.concatenate([np.asarray(a, np.float64).ravel() for a in arrays])


@pytest.mark.parametrize("name, weighted", CASES)
def test_full_batch_objective_and_traced_step_match_the_python_forward(name, weighted):
    make, kind = LOSSES[name]
    Y, sw = TARGETS[kind], SW if weighted else None

    # The Python runtime: the model's forward on a recording tape, the loss, backward.
    model = Net()
    tape = tc.Tape()
    out = model(tape, tape.push_tensor(X, requires_grad=False))
    targets = tape.push_tensor(Y, requires_grad=False)
    loss = make()
    value = loss.forward_weighted(out, targets, sw) if weighted else loss.forward(out, targets)
    tape.backward()
    gradient = _flat(p.grad for p in model.parameters())

    objective = tc.FullBatchObjective(Net(), make(), X, Y, sample_weight=sw)
    full_value, full_gradient = objective.loss_and_gradient(objective.get_parameters())
    assert full_value == pytest.approx(value, rel=1e-6)
    np.testing.assert_allclose(full_gradient, gradient, rtol=1e-5, atol=1e-8)

    # One full-batch SGD step of rate 1 moves the parameters by minus the gradient.
    stepped = Net()
    graph = tc.JITGraph(stepped, tc.SGD(1.0), make(), None)
    loader = tc.DataLoader(X, Y, batch_size=ROWS, shuffle=False, sample_weight=sw)
    assert graph.trace_batch(loader) == pytest.approx(value, rel=1e-6)
    moved = _flat(p.data for p in stepped.parameters())
    np.testing.assert_allclose(_flat(WEIGHTS) - moved, gradient, rtol=1e-4, atol=1e-7)


def _train(make, kind, sw, opaque, threads):
    previous = tc.get_num_threads()
    tc.set_num_threads(threads)
    try:
        model = Net(opaque)
        graph = tc.JITGraph(model, tc.Adam(0.02), make(), tc.L2Regularizer(1e-3))
        Y = TARGETS[kind]
        # 128-row batches and a last one of 44; validation on a part of the rows.
        tc.set_seed(5)  # the shuffles
        train = tc.DataLoader(X, Y, 128, shuffle=True, sample_weight=sw)
        val_sw = None if sw is None else sw[:100]
        val = tc.DataLoader(X[:100], Y[:100], 64, shuffle=False, sample_weight=val_sw)
        record = [graph.trace_batch(train), graph.fast_loop(train)]
        graph.fast_fit(train, val, epochs=4, verbose=False)
        val.reset()
        record.append(graph.evaluate(val))
        return record, [p.data.copy() for p in model.parameters()]
    finally:
        tc.set_num_threads(previous)


@pytest.mark.parametrize("name, weighted", CASES)
def test_fused_and_op_by_op_training_agree_bit_for_bit_at_any_thread_count(name, weighted):
    make, kind = LOSSES[name]
    sw = SW if weighted else None
    runs = {
        (opaque, threads): _train(make, kind, sw, opaque, threads)
        for opaque in (True, False)
        for threads in (1, 3)
    }
    reference_record, reference_weights = runs[True, 1]
    assert all(np.isfinite(r).all() for r in reference_record)
    for key, (record, weights) in runs.items():
        assert record == reference_record, key
        for a, b in zip(weights, reference_weights):
            np.testing.assert_array_equal(a, b, err_msg=str(key))


def _traced(name, weighted):
    make, kind = LOSSES[name]
    model = Net()
    graph = tc.JITGraph(model, tc.SGD(0.05), make())
    loader = tc.IndexedDataLoader(X, TARGETS[kind], 64, sample_weight=SW if weighted else None)
    graph.trace_batch(loader)
    return graph, loader, model


@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
def test_side_by_side_members_train_as_they_would_alone(weighted):
    names = sorted(LOSSES)
    group = [_traced(name, weighted) for name in names]
    alone = [_traced(name, weighted) for name in names]
    rows = np.arange(ROWS - 1, -1, -1)
    trainer = tc.SideBySideTrainer([graph for graph, _, _ in group])
    results = trainer.train_epoch([[(loader, rows)] for _, loader, _ in group])
    for (graph, loader, model), result, (_, _, grouped) in zip(alone, results, group):
        loader.select(rows)
        assert result == [graph.fast_loop(loader)]
        for p, q in zip(model.parameters(), grouped.parameters()):
            np.testing.assert_array_equal(p.data, q.data)
