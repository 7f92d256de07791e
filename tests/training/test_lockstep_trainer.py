"""LockstepTrainer: traced graphs trained on the same batches, each batch taken from
the loader once, end bit for bit as each graph trained alone by its own fast_loop
over the same batches; its refusals and a member's failure."""

import numpy as np
import pytest

import tarvok
import tarvok_core as tc

ROWS, FEATURES = 83, 5  # a short last batch of 3 rows at batch size 10


def _data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(ROWS, FEATURES)).astype(np.float32)
    y = (X[:, :1] > 0).astype(np.float32)
    return X, y


def _loader():
    X, y = _data()
    return tc.DataLoader(X, y, 10, shuffle=False)


def _clipped(optimizer):
    optimizer.max_grad_norm = 0.5
    return optimizer


# One architecture; the members differ in what steps the weights, and one draws
# its dropout masks from a generator of its own, as a member must to keep its bits.
MEMBERS = {
    "sgd": lambda: (tc.SGD(0.05), None),
    "adam": lambda: (tc.Adam(0.01), None),
    "adamw, clipped": lambda: (_clipped(tc.AdamW(0.01, weight_decay=0.1)), None),
    "dropout": lambda: (tc.Adam(0.003), tc.DropoutLayer(0.3, seed=5)),
}


def _member(name):
    """A graph of the member traced on its own loader's first batch, and its model."""
    tc.set_seed(11)  # the same initial weights for every member
    optimizer, dropout = MEMBERS[name]()
    layers = [tc.DenseLayer(FEATURES, 8), tc.ReLULayer()]
    layers += [dropout] if dropout is not None else []
    model = tarvok.Sequential(*layers, tc.DenseLayer(8, 1))
    graph = tc.JITGraph(model, optimizer, tc.BinaryCrossEntropyLoss(), tc.L2Regularizer(1e-3))
    return graph, model


def _same_weights(a, b):
    for p, q in zip(a.parameters(), b.parameters()):
        np.testing.assert_array_equal(p.data, q.data)


def test_each_graph_trains_as_its_own_fast_loop_would():
    group = [_member(name) for name in MEMBERS]
    alone = [_member(name) for name in MEMBERS]
    for graph, _ in group + alone:
        graph.trace_batch(_loader())
    trainer = tc.LockstepTrainer([graph for graph, _ in group])
    assert len(trainer) == len(MEMBERS)
    loader = _loader()
    for _ in range(3):
        loader.reset()
        results = trainer.fast_loop(loader)
        assert results == [graph.fast_loop(_loader()) for graph, _ in alone]
    for (_, model), (_, own_model) in zip(group, alone):
        _same_weights(model, own_model)
    # Members that differ in what steps the weights did end apart.
    firsts = {model.parameters()[0].data.tobytes() for _, model in group}
    assert len(firsts) == len(MEMBERS)


def test_the_trainer_refuses_what_would_mix_members_up():
    (graph, model), (other, _) = _member("sgd"), _member("adam")
    with pytest.raises(ValueError, match="at least one graph"):
        tc.LockstepTrainer([])
    with pytest.raises(RuntimeError, match="has not been traced"):
        tc.LockstepTrainer([graph])
    graph.trace_batch(_loader())
    other.trace_batch(_loader())
    with pytest.raises(ValueError, match="already in the group"):
        tc.LockstepTrainer([graph, graph])
    twin = tc.JITGraph(model, tc.SGD(0.01), tc.BinaryCrossEntropyLoss())
    twin.trace_batch(_loader())
    with pytest.raises(ValueError, match="parameters another graph of the group trains"):
        tc.LockstepTrainer([graph, twin])
    X, y = _data()
    weighted = tc.DataLoader(X, y, 10, shuffle=False, sample_weight=np.ones((ROWS, 1), np.float32))
    with pytest.raises(RuntimeError, match="without sample weights"):
        tc.LockstepTrainer([graph, other]).fast_loop(weighted)


def test_a_failing_graph_lets_the_others_finish_the_pass():
    (first, first_model), (last, last_model) = (_member(name) for name in ("sgd", "dropout"))
    (own_first, own_first_model), (own_last, own_last_model) = (
        _member(name) for name in ("sgd", "dropout")
    )
    for graph in (first, last, own_first, own_last):
        graph.trace_batch(_loader())
    # Another graph traced with the member's optimizer has taken it over.
    stolen = tc.Adam(0.01)
    failing = tc.JITGraph(tarvok.Sequential(tc.DenseLayer(FEATURES, 1)), stolen, tc.MSELoss())
    failing.trace_batch(_loader())
    thief = tc.JITGraph(tarvok.Sequential(tc.DenseLayer(FEATURES, 1)), stolen, tc.MSELoss())
    thief.trace_batch(_loader())
    trainer = tc.LockstepTrainer([first, failing, last])
    with pytest.raises(RuntimeError, match="bound to other parameters"):
        trainer.fast_loop(_loader())
    own_first.fast_loop(_loader())
    own_last.fast_loop(_loader())
    _same_weights(first_model, own_first_model)
    _same_weights(last_model, own_last_model)
