"""The engine's thread count: OMP_NUM_THREADS, set_num_threads, threadpoolctl,
and the threads the matrix products really start.

Each case runs in a fresh interpreter with OMP_NUM_THREADS set, so the result does
not depend on the number of cores, and so the OpenMP thread pool starts empty:
the products' threads are counted as the process's OS threads (libgomp keeps its
pool threads once started)."""

import os
import textwrap

import pytest
from support import threads
from support.process import run_python

import tarvok

threadpoolctl = pytest.importorskip("threadpoolctl")

PRELUDE = """
import json, os, threading, time
import numpy as np
import tarvok, tarvok_core as tc

def os_threads():
    return len(os.listdir("/proc/self/task"))

class One(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(512, 512))

    def forward(self, tape, x):
        return self.dense(tape, x)

MODEL = One()
X = np.ones((512, 512), np.float32)

def new_product_threads():
    # Threads a large product (512 x 512 x 512) adds to the process.
    before = os_threads()
    MODEL.predict(X)
    return os_threads() - before

GRAPH = tc.InferenceGraph(MODEL)

def new_graph_threads():
    # The same for a compiled prediction, split over blocks of rows.
    before = os_threads()
    GRAPH.predict(X)
    return os_threads() - before

def in_new_thread(function):
    before = os_threads()
    out = []
    thread = threading.Thread(target=lambda: out.append(function()))
    thread.start()
    thread.join()
    # A joined thread (and any OpenMP pool it started) can stay listed for a
    # moment; wait until the kernel has removed it, or the next product would
    # seem to have taken threads away.
    deadline = time.monotonic() + 10
    while os_threads() > before and time.monotonic() < deadline:
        time.sleep(0.001)
    return out[0]
"""


def run(code, omp_threads=3):
    env = dict(os.environ, OMP_NUM_THREADS=str(omp_threads))
    return run_python(PRELUDE + textwrap.dedent(code), env=env)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_set_num_threads_limits_the_products_of_every_thread():
    report = run(
        """
        seen = [tarvok.get_num_threads()]
        tarvok.set_num_threads(1)
        seen += [tarvok.get_num_threads(), in_new_thread(tarvok.get_num_threads)]
        added = [new_product_threads(), in_new_thread(new_product_threads)]
        added += [new_graph_threads(), in_new_thread(new_graph_threads)]
        tarvok.set_num_threads(2)
        seen.append(tarvok.get_num_threads())
        added.append(new_product_threads())
        # Above OMP_NUM_THREADS for the calling thread, capped by it elsewhere.
        tarvok.set_num_threads(5)
        seen += [tarvok.get_num_threads(), in_new_thread(tarvok.get_num_threads)]
        added.append(new_product_threads())
        print(json.dumps({"seen": seen, "added": added}))
        """
    )
    assert report["seen"] == [3, 1, 1, 2, 5, 3]
    # One thread runs a product, or a compiled prediction, on its caller alone; two
    # add one pool thread; five add three more.
    assert report["added"] == [0, 0, 0, 0, 1, 3]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_threadpoolctl_sees_and_limits_the_engines_openmp_runtime():
    report = run(
        """
        from threadpoolctl import threadpool_info, threadpool_limits
        openmp = [i for i in threadpool_info() if i["user_api"] == "openmp"]
        with threadpool_limits(limits=1, user_api="openmp"):
            limited = [tarvok.get_num_threads(), new_product_threads()]
            inside = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
        after = [tarvok.get_num_threads(), new_product_threads()]
        tarvok.set_num_threads(2)
        reported = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
        print(json.dumps({"libraries": [(i["prefix"], i["num_threads"]) for i in openmp],
                          "limited": limited, "inside": inside, "after": after,
                          "reported": reported}))
        """
    )
    # Only the engine brings an OpenMP runtime into this process (NumPy's BLAS has
    # its own threads), so the one library listed is the engine's.
    assert len(report["libraries"]) == 1 and report["libraries"][0][1] == 3
    assert report["limited"] == [1, 0] and report["inside"] == [1]
    assert report["after"] == [3, 2]
    assert report["reported"] == [2]


@pytest.mark.parametrize("inner", [None, 1], ids=["share", "inner_max_num_threads"])
def test_joblib_workers_use_their_share_of_the_cores(inner):
    # Each worker's share, or the OMP_NUM_THREADS of this process where it is set;
    # joblib's inner_max_num_threads wins over both.
    joblib = pytest.importorskip("joblib")
    expected = threads.in_worker(max(1, joblib.cpu_count() // 2)) if inner is None else inner
    with joblib.parallel_config(backend="loky", inner_max_num_threads=inner):
        counts = joblib.Parallel(n_jobs=2)(
            joblib.delayed(tarvok.get_num_threads)() for _ in range(2)
        )
    assert counts == [expected] * 2


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, "at least 1 thread, got 0"),
        (-3, ValueError, "at least 1 thread, got -3"),
        (1.5, TypeError, "takes an integer, got 1.5"),
        (True, TypeError, "takes an integer, got True"),
    ],
)
def test_bad_thread_counts(value, error, message):
    before = tarvok.get_num_threads()
    with pytest.raises(error, match=message):
        tarvok.set_num_threads(value)
    assert tarvok.get_num_threads() == before


_HUGE_COUNT = """
    import contextlib, json, os, sys
    import numpy as np
    import tarvok
    import tarvok_core as tc
    from threadpoolctl import threadpool_limits

    way = sys.argv[1]
    if way == "set_num_threads":
        tarvok.set_num_threads(10**9)
    limits = contextlib.nullcontext()
    if way == "threadpoolctl":
        limits = threadpool_limits(100_000, "openmp")
    with limits:
        # A product, a compiled prediction (whose threads meet at barriers) and a
        # training epoch with its optimizer step: every kind of parallel loop.
        tc.set_seed(0)
        model = tarvok.Sequential(tc.DenseLayer(256, 256), tc.ReLULayer(), tc.DenseLayer(256, 4))
        X = np.ones((512, 256), np.float32)
        out = model.predict(X)
        compiled = tc.InferenceGraph(model).predict(X)
        graph = tc.JITGraph(model, tc.Adam(1e-3), tc.MSELoss())
        data = tc.DataLoader(X, np.zeros((512, 4), np.float32), 256, shuffle=False)
        graph.trace_batch(data)
        data.reset()
        graph.fast_loop(data)
        print(json.dumps({"threads": tarvok.get_num_threads(),
                          "shapes": [list(out.shape), list(compiled.shape)]}))
"""


@pytest.mark.parametrize("way", ["set_num_threads", "OMP_NUM_THREADS", "threadpoolctl"])
def test_an_absurd_thread_count_uses_sixteen_threads_per_processor(way):
    # The OpenMP runtime ended the process trying to start that many threads.
    env = dict(os.environ, OMP_NUM_THREADS="100000") if way == "OMP_NUM_THREADS" else None
    report = run_python(_HUGE_COUNT, way, env=env)
    assert report["shapes"] == [[512, 4], [512, 4]]
    assert report["threads"] == threads.PER_PROCESSOR * threads.processors(), report


def test_engine_refuses_a_count_below_one():
    with pytest.raises(RuntimeError, match=r"set_num_threads: the thread count must be >= 1"):
        tarvok.core.set_num_threads(0)


_DIGEST = """
    import hashlib, json
    import numpy as np
    import tarvok
    import tarvok_core as tc

    # Products split by rows and by output blocks, the column split of one-row
    # inference (whose threads meet at barriers), blocks of many rows, a training
    # step's epilogues and Adam's update: every loop that shares out work.
    tc.set_seed(4)
    rng = np.random.default_rng(4)
    net = tarvok.Sequential(tc.DenseLayer(256, 512), tc.ReLULayer(), tc.DenseLayer(512, 600),
                            tc.TanhLayer(), tc.DenseLayer(600, 10))
    X = rng.standard_normal((1024, 256)).astype(np.float32)
    Y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, len(X))]
    graph = tc.JITGraph(net, tc.Adam(1e-3), tc.SoftmaxCrossEntropyLoss())
    data = tc.DataLoader(X, Y, 256, shuffle=False)
    graph.trace_batch(data)
    data.reset()
    graph.fast_loop(data)
    compiled = tc.InferenceGraph(net)
    digest = hashlib.sha256()
    for rows in (1, 5, 1024):
        digest.update(compiled.predict(X[:rows]).tobytes())
    for p in net.parameters():
        digest.update(p.data.tobytes())
    print(json.dumps([tc.get_num_threads(), digest.hexdigest()]))
"""


@pytest.mark.parametrize(
    "runtime",
    [{"OMP_THREAD_LIMIT": "1"}, {"OMP_DYNAMIC": "true"}],
    ids=["thread_limit", "dynamic"],
)
def test_results_hold_when_the_runtime_starts_fewer_threads_than_asked(runtime):
    # OMP_THREAD_LIMIT (and OMP_DYNAMIC on a busy machine) give a parallel region
    # fewer threads than the count the engine asked for; the shares of the threads
    # that were not started must still be computed.
    base = dict(os.environ, OMP_NUM_THREADS="3")
    threads, expected = run_python(_DIGEST, env=base)
    assert threads == 3
    assert run_python(_DIGEST, env=dict(base, **runtime)) == [3, expected]
