"""Creating and dropping engine objects in a loop holds no memory.

A child process repeats each scenario many times. Native memory is the resident
set size read from /proc/self/statm after a garbage collection, compared between a
checkpoint taken after a warm-up and one at the end. Python objects are counted
through the reference counts of their classes: an instance of a heap type holds a
reference to its type, so a class's reference count grows with every instance
that stays alive.
"""

import os

import pytest
from support.process import run_python

# Growth allowed between the two checkpoints. It separates noise (the allocator
# keeping a page or two) from a leak of even a few dozen bytes per repetition.
RSS_TOLERANCE = 1024 * 1024

_SCENARIOS = """
    import gc, json, os, sys, warnings
    import numpy as np
    import tarvok_core as tc

    PAGE = os.sysconf("SC_PAGE_SIZE")
    X = np.arange(64 * 16, dtype=np.float32).reshape(64, 16) / 100
    Y = X[:, :4].copy()


    def rss():
        gc.collect()
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE


    class Square(tc.Op):
        def __init__(self, x, out):
            tc.Op.__init__(self)
            self.x, self.out = x, out

        def forward(self):
            self.out.data = self.x.data * self.x.data

        def backward(self):
            self.x.grad[...] += 2 * self.x.data * self.out.grad


    class Net(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.a = self.add_module(tc.DenseLayer(16, 32))
            self.relu = self.add_module(tc.ReLULayer())
            self.b = self.add_module(tc.DenseLayer(32, 4))

        def forward(self, tape, x):
            h = self.relu(tape, self.a(tape, x))
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1])
            self.op = Square(h, out)
            self.op.forward()
            tape.record_op(self.op)
            return self.b(tape, out)


    class Failing(Net):
        def forward(self, tape, x):
            Net.forward(self, tape, x)
            raise ValueError("from forward")


    def tape_with_layers():
        tape = tc.Tape()
        dense = tc.DenseLayer(16, 8)
        h = tc.LeakyReLULayer()(tape, dense(tape, tape.push_tensor(X)))
        h.grad = np.ones(h.data.shape, np.float32)
        tape.backward()
        tape.reset()
        tape.alloc_tensor(3, 3)
        tc.MSELoss().forward(h, h)


    def python_module():
        net = Net()
        net.predict(X)
        net.parameters()


    def python_op():
        tape = tc.Tape()
        x = tape.push_tensor(X)
        out = tape.alloc_tensor(64, 16)
        op = Square(x, out)
        op.forward()
        tape.record_op(op)
        out.grad = np.ones((64, 16), np.float32)
        tape.backward()


    def traced_graph():
        net = Net()
        data = tc.DataLoader(X, Y, 16, shuffle=True)
        graph = tc.JITGraph(net, tc.Adam(1e-3), tc.MSELoss(), tc.L2Regularizer())
        graph.trace_batch(data)
        graph.fast_loop(data)
        data.reset()
        graph.evaluate(data)
        graph.fast_fit(data, data, epochs=1, verbose=False)
        graph.trace_batch(data)  # a second trace replaces the first


    # A model that keeps an engine object which refers back to it natively: a
    # reference cycle that only the garbage collector can free. It is collected at
    # once, so that the resident size counts what the collector could not free, not
    # garbage still waiting for it.
    def model_keeps_inference_graph():
        net = Net()
        net.graph = tc.InferenceGraph(net)
        net.graph.predict(X)
        del net
        gc.collect()


    def model_keeps_optimizer():
        net = Net()
        net.optimizer = tc.Adam(1e-3)
        graph = tc.JITGraph(net, net.optimizer, tc.MSELoss())
        graph.trace_batch(tc.DataLoader(X, Y, 16))
        del net, graph
        gc.collect()


    def model_keeps_objective():
        net = Net()
        net.objective = tc.FullBatchObjective(net, tc.MSELoss(), X, Y)
        net.objective.loss_and_gradient(net.objective.get_parameters())
        del net
        gc.collect()


    def estimator():
        # Not collected here: a fitted estimator must leave no cycle behind, whose
        # native memory (weights, optimizer state, workspaces) would wait for the
        # collector.
        model = tarvok.MLPRegressor(hidden_layer_sizes=(32,), max_iter=2, random_state=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # max_iter is reached on purpose
            model.fit(X, Y).predict(X)


    def failing_calls():
        for call in (lambda: Net().predict(np.ones((2, 5), np.float32)),
                     lambda: Failing().predict(X),
                     lambda: tc.Tape().alloc_tensor(-1, 2)):
            try:
                call()
            except (RuntimeError, ValueError):
                pass


    SCENARIOS = {
        "tape_with_layers": tape_with_layers,
        "python_module": python_module,
        "python_op": python_op,
        "traced_graph": traced_graph,
        "failing_calls": failing_calls,
        "model_keeps_inference_graph": model_keeps_inference_graph,
        "model_keeps_optimizer": model_keeps_optimizer,
        "model_keeps_objective": model_keeps_objective,
        "estimator": estimator,
    }
    CLASSES = [tc.Tape, tc.Tensor, tc.DenseLayer, tc.ReLULayer, tc.LeakyReLULayer,
               tc.JITGraph, tc.DataLoader, tc.Adam, tc.MSELoss, tc.L2Regularizer,
               tc.InferenceGraph, tc.FullBatchObjective, Net, Failing, Square]


    def python_counts():
        gc.collect()
        counts = {cls.__name__: sys.getrefcount(cls) for cls in CLASSES}
        counts["array X"] = sys.getrefcount(X)
        return counts


    name, repeats = sys.argv[1], int(sys.argv[2])
    if name == "estimator":
        # Imported only here: scikit-learn's many objects would slow every collection.
        import tarvok
        from tarvok._mlp_base import _Network
        CLASSES += [tarvok.MLPRegressor, _Network]
    run = SCENARIOS[name]
    for _ in range(max(1, repeats // 5)):
        run()
    # Objects are counted first: the list that counting makes would otherwise leave
    # its mark on the heap between the two resident-size checkpoints.
    gc.collect()
    objects_early = len(gc.get_objects())
    rss_early, counts_early = rss(), python_counts()
    for _ in range(repeats):
        run()
    rss_late, counts_late = rss(), python_counts()
    print(json.dumps({
        "rss_growth": rss_late - rss_early,
        "per_repeat": (rss_late - rss_early) / repeats,
        "python_growth": {k: counts_late[k] - counts_early[k] for k in counts_early
                          if counts_late[k] != counts_early[k]},
        "object_growth": len(gc.get_objects()) - objects_early,
    }))
"""


def child_environment():
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The sanitizer holds freed memory back for a while to catch late uses,
        # which would read as growth here.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    return env


@pytest.mark.parametrize(
    "scenario, repeats",
    [
        ("tape_with_layers", 10000),
        ("python_module", 10000),
        ("python_op", 10000),
        ("traced_graph", 2000),
        ("failing_calls", 5000),
        ("model_keeps_inference_graph", 1000),
        ("model_keeps_optimizer", 1000),
        ("model_keeps_objective", 1000),
        ("estimator", 300),
    ],
)
def test_repeated_use_holds_no_memory(scenario, repeats):
    if scenario == "estimator":
        pytest.importorskip("sklearn")
    report = run_python(_SCENARIOS, scenario, repeats, env=child_environment(), timeout=600)
    assert report["python_growth"] == {}, report
    assert abs(report["object_growth"]) < 50, report
    assert report["rss_growth"] < RSS_TOLERANCE, report
