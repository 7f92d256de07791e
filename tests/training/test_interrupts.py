"""Ctrl-C during a long native call raises KeyboardInterrupt in the caller promptly,
and the model can be used again afterwards.

Each case runs in a child process: the long call runs on its main thread, where
Python handles signals, and a timer thread sends the process SIGINT 0.3 s in. A
watchdog ends the child if the call has not ended 3 s after the signal, so a call
that ignores the signal costs seconds rather than its full length.
"""

import pytest
from support.process import run_python

LATENCY_BOUND = 1.5  # seconds from the signal to the exception reaching the caller

_CHILD = """
    import json, os, signal, sys, threading, time
    import numpy as np
    import tarvok_core as tc

    # A child started from a shell without job control may inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)


    class Stack(tc.Module):
        def __init__(self, dims):
            tc.Module.__init__(self)
            self.layers = [self.add_module(tc.DenseLayer(a, b)) for a, b in zip(dims, dims[1:])]
            self.relu = tc.ReLULayer()

        def forward(self, tape, x):
            for i, layer in enumerate(self.layers):
                if i > 0:
                    x = self.relu(tape, x)
                x = layer(tape, x)
            return x

        def reference(self, x):
            for i, layer in enumerate(self.layers):
                if i > 0:
                    x = np.maximum(x, 0)
                x = x @ layer.get_weights() + layer.get_bias()
            return x


    class Repeated(tc.Module):
        # One native layer call after another on the same wide input: a long
        # forward pass whose tape stays small.
        def __init__(self, calls):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(8192, 32))
            self.calls = calls

        def forward(self, tape, x):
            for _ in range(self.calls):
                out = self.dense(tape, x)
            return out

        def reference(self, x):
            return x @ self.dense.get_weights() + self.dense.get_bias()


    call_name = sys.argv[1]
    # The calls below last seconds on two threads; more cores would end some of
    # them before the signal.
    tc.set_num_threads(2)
    tc.set_seed(11)
    rng = np.random.default_rng(11)
    small_X = rng.standard_normal((64, 8)).astype(np.float32)
    small = tc.DataLoader(small_X, small_X, 16, shuffle=False)
    if call_name == "predict":
        model = Repeated(400)
        X = rng.standard_normal((1024, 8192)).astype(np.float32) * 0.01
        long_call = lambda: model.predict(X)
        probe = X[:8]
    elif call_name == "compiled_predict":
        # Seconds of blocks of rows, shared out to the threads in rounds.
        model = Stack((8, 512, 512, 512, 512, 8))
        X = rng.standard_normal((256 * 1200, 8)).astype(np.float32)
        graph = tc.InferenceGraph(model)
        graph.predict(X[:8])
        long_call = lambda: graph.predict(X)
        probe = small_X[:8]
    else:
        # Each batch takes a few dozen milliseconds; there are hundreds of them.
        model = Stack((8, 512, 512, 512, 512, 8))
        rows = 256 * (20 if call_name == "fast_fit" else 600)
        data = rng.standard_normal((rows, 8)).astype(np.float32)
        big = tc.DataLoader(data, data, 256, shuffle=(call_name == "fast_fit"))
        graph = tc.JITGraph(model, tc.SGD(1e-4), tc.MSELoss())
        graph.trace_batch(big)
        big.reset()
        long_call = {
            "fast_loop": lambda: graph.fast_loop(big),
            "evaluate": lambda: graph.evaluate(big),
            "fast_fit": lambda: graph.fast_fit(big, epochs=1000, n_iter_no_change=1000,
                                               verbose=False),
        }[call_name]
        probe = small_X[:8]

    fired = []

    def interrupt():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def give_up():
        print(json.dumps({"outcome": "still running 3 s after the signal"}), flush=True)
        os._exit(0)

    watchdog = threading.Timer(3.3, give_up)
    watchdog.daemon = True
    timer = threading.Timer(0.3, interrupt)
    watchdog.start()
    timer.start()
    try:
        long_call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    ended = time.monotonic()
    watchdog.cancel()
    timer.join()

    report = {"outcome": outcome, "latency": ended - fired[0] if fired else None}
    if call_name not in ("predict", "compiled_predict"):
        small.reset()
        total, count = graph.fast_loop(small)
        report["replay_after"] = [count, bool(np.isfinite(total))]
    out = model.predict(probe)
    report["predict_after"] = bool(np.allclose(out, model.reference(probe), rtol=1e-3, atol=1e-4))
    print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "call", ["fast_loop", "evaluate", "fast_fit", "predict", "compiled_predict"]
)
def test_sigint_interrupts_the_call_and_leaves_the_model_usable(call):
    report = run_python(_CHILD, call, timeout=300)
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < LATENCY_BOUND, report
    if call not in ("predict", "compiled_predict"):
        assert report["replay_after"] == [4, True], report
    assert report["predict_after"], report
