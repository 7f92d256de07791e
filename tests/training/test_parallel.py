"""The engine used from several Python threads at once, and from a forked child.

Every model here gets its weights from NumPy and every loader keeps its row order,
because the engine random generator is shared by the whole process: with threads
interleaving, which thread draws what would change from run to run.
"""

import os
import threading

import numpy as np
from support.process import run_python

import tarvok_core as tc

JOIN_TIMEOUT = 60.0


class Stack(tc.Module):
    """Dense layers with ReLU between them, weights drawn by NumPy; optionally a
    Python-defined op after the first layer."""

    def __init__(self, dims, seed, python_op=False):
        tc.Module.__init__(self)
        rng = np.random.default_rng(seed)
        self.dense = []
        for n_in, n_out in zip(dims, dims[1:]):
            layer = self.add_module(tc.DenseLayer(n_in, n_out))
            w, b = layer.parameters()
            w.data = rng.uniform(-0.3, 0.3, (n_in, n_out)).astype(np.float32)
            b.data = rng.uniform(-0.1, 0.1, (1, n_out)).astype(np.float32)
            self.dense.append(layer)
        self.relu = tc.ReLULayer()
        self.python_op = python_op

    def forward(self, tape, x):
        for i, layer in enumerate(self.dense):
            if i > 0:
                x = self.relu(tape, x)
            x = layer(tape, x)
            if i == 0 and self.python_op:
                out = tape.alloc_tensor(x.data.shape[0], x.data.shape[1])
                self.op = Halve(x, out)
                self.op.forward()
                tape.record_op(self.op)
                x = out
        return x


class Halve(tc.Op):
    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data * np.float32(0.5)

    def backward(self):
        self.x.grad[...] += np.float32(0.5) * self.out.grad


def training_job(k):
    """A training run whose result depends only on k: weights after trace,
    fast_loop, evaluate and a validated fast_fit."""
    dims = (32, 128, 128, 4)
    rng = np.random.default_rng(100 + k)
    X = rng.standard_normal((1280, dims[0])).astype(np.float32)
    Y = rng.standard_normal((1280, dims[-1])).astype(np.float32)
    if k % 2:
        Y = np.eye(dims[-1], dtype=np.float32)[rng.integers(0, dims[-1], len(X))]
    model = Stack(dims, seed=k, python_op=(k == 1))
    graph = tc.JITGraph(
        model,
        tc.Adam(1e-3) if k % 2 else tc.SGD(1e-2),
        tc.SoftmaxCrossEntropyLoss() if k % 2 else tc.MSELoss(),
        tc.L2Regularizer(1e-3) if k in (0, 3) else None,
    )
    train = tc.DataLoader(X[:1024], Y[:1024], 32, shuffle=False)
    val = tc.DataLoader(X[1024:], Y[1024:], 64, shuffle=False)
    losses = [graph.trace_batch(train), graph.fast_loop(train), graph.evaluate(val)]
    graph.fast_fit(train, val, epochs=6, verbose=False)
    return losses, [p.data.copy() for p in model.parameters()]


def run_in_threads(target, args_list):
    """Starts one thread per argument tuple at the same moment; returns their results
    in order, re-raising the first exception a thread met."""
    results = [None] * len(args_list)
    errors = []
    start = threading.Barrier(len(args_list))

    def run(i, args):
        try:
            start.wait()
            results[i] = target(*args)
        except BaseException as exc:  # handed to the main thread
            errors.append(exc)

    threads = [
        threading.Thread(target=run, args=(i, a), daemon=True) for i, a in enumerate(args_list)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


def test_trainings_in_parallel_threads_match_the_same_trainings_in_turn():
    jobs = [(k,) for k in range(4)]
    in_turn = [training_job(*job) for job in jobs]
    in_parallel = run_in_threads(training_job, jobs)
    for k, ((losses_a, weights_a), (losses_b, weights_b)) in enumerate(zip(in_turn, in_parallel)):
        assert losses_a == losses_b, k
        for a, b in zip(weights_a, weights_b):
            np.testing.assert_array_equal(a, b, err_msg=f"job {k}")


def test_threads_predicting_with_one_model_agree_with_one_thread():
    model = Stack((32, 96, 96, 8), seed=7, python_op=True)
    rng = np.random.default_rng(7)
    inputs = [rng.standard_normal((64 + 16 * i, 32)).astype(np.float32) for i in range(4)]
    alone = [model.predict(x) for x in inputs]

    def predict_repeatedly(x):
        return [model.predict(x) for _ in range(15)]

    together = run_in_threads(predict_repeatedly, [(x,) for x in inputs])
    for expected, outputs in zip(alone, together):
        for out in outputs:
            np.testing.assert_array_equal(out, expected)


def test_layers_built_while_a_shuffling_fit_draws_from_the_generator():
    # Both draw from the one engine generator at the same time; no particular
    # values are owed, only an intact generator and an intact run.
    rng = np.random.default_rng(3)
    X = rng.standard_normal((512, 8)).astype(np.float32)
    Y = X[:, :2] * 0.5
    model = Stack((8, 16, 2), seed=3)
    graph = tc.JITGraph(model, tc.SGD(1e-2), tc.MSELoss())
    train = tc.DataLoader(X, Y, 128, shuffle=True)
    graph.trace_batch(train)
    done = threading.Event()
    fit_errors = []

    def fit():
        try:
            graph.fast_fit(train, epochs=300, n_iter_no_change=1000, verbose=False)
        except BaseException as exc:
            fit_errors.append(exc)
        finally:
            done.set()

    limit = np.sqrt(np.float32(6.0) / np.float32(60.0))
    thread = threading.Thread(target=fit, daemon=True)
    thread.start()
    built = 0
    while not done.is_set() or built < 3:
        w = tc.DenseLayer(40, 20).get_weights()
        assert np.all((w >= -limit) & (w < limit))
        assert len(np.unique(w)) > w.size // 2  # still random draws, not a stuck state
        built += 1
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive() and not fit_errors, fit_errors
    for p in model.parameters():
        assert np.all(np.isfinite(p.data))
    # The fit went through the full data every epoch, shuffled or not.
    train.reset()
    assert graph.fast_loop(train)[1] == 4


_FORK_AFTER_PARALLEL_PRODUCT = """
    import json, multiprocessing, sys, warnings
    import numpy as np
    import tarvok_core as tc

    class Single(tc.Module):
        def __init__(self, n_in, n_out, seed):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(n_in, n_out))
            rng = np.random.default_rng(seed)
            w, b = self.dense.parameters()
            w.data = rng.uniform(-0.05, 0.05, (n_in, n_out)).astype(np.float32)
            b.data = rng.uniform(-0.05, 0.05, (1, n_out)).astype(np.float32)

        def forward(self, tape, x):
            return self.dense(tape, x)

    def train(seed):
        model = Single(256, 64, seed)
        rng = np.random.default_rng(seed)
        X = rng.standard_normal((512, 256)).astype(np.float32)
        data = tc.DataLoader(X, X[:, :64], 128, shuffle=False)
        graph = tc.JITGraph(model, tc.Adam(1e-3), tc.MSELoss())
        graph.trace_batch(data)
        graph.fast_fit(data, epochs=2, verbose=False)
        return [p.data for p in model.parameters()]

    def child(conn):
        try:
            out = big.predict(X)
            weights = train(5)
            conn.send({
                "predict_diff": float(np.abs(out - expected_out).max()),
                "train_diff": max(float(np.abs(a - b).max())
                                  for a, b in zip(weights, expected_weights)),
            })
        except BaseException as exc:
            conn.send({"error": repr(exc)})
        conn.close()

    if __name__ == "__main__":
        # Large enough for the product to run on several threads of the pool.
        big = Single(1024, 1024, 1)
        X = np.random.default_rng(2).standard_normal((1024, 1024)).astype(np.float32)
        expected_out = big.predict(X)
        expected_weights = train(5)

        context = multiprocessing.get_context("fork")
        receive, send = context.Pipe(duplex=False)
        with warnings.catch_warnings():
            # Newer Pythons warn about forking while other threads exist.
            warnings.simplefilter("ignore", DeprecationWarning)
            proc = context.Process(target=child, args=(send,))
            proc.start()
        send.close()
        report = receive.recv() if receive.poll(float(sys.argv[1])) else {"error": "no answer"}
        proc.join(5)
        if proc.is_alive():
            proc.kill()
            proc.join()
            report["hung"] = True
        report["exitcode"] = proc.exitcode
        print(json.dumps(report))
"""


def test_forked_child_predicts_and_trains_after_the_parent_used_the_thread_pool():
    env = dict(os.environ, OMP_NUM_THREADS="2")
    report = run_python(_FORK_AFTER_PARALLEL_PRODUCT, 30, env=env, timeout=180)
    assert "error" not in report and report["exitcode"] == 0, report
    # A child may use fewer threads, which can change the order of additions.
    assert report["predict_diff"] < 1e-4, report
    assert report["train_diff"] < 1e-5, report
