"""Replaying a traced graph allocates nothing per batch while batch shapes repeat,
and repeated predictions allocate nothing but their result.

A small shared library, compiled here, stands in front of the C allocator
(malloc, calloc, realloc and the aligned variants) and counts every allocation of
the process it is preloaded into, and separately those of 64 KiB or more (fresh
pages). A child process traces a model, runs one warm-up epoch, and then counts
the allocations of replays over 2 and over 12 batches; others count those of
repeated predict calls and of epochs that select new rows of an IndexedDataLoader.
"""

import os
import shutil
import subprocess

import pytest
from support.process import run_python

_COUNTING_ALLOCATOR = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

static long allocations;
static long large_allocations;

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);
static int (*next_posix_memalign)(void **, size_t, size_t);
static void *(*next_aligned_alloc)(size_t, size_t);
static void *(*next_memalign)(size_t, size_t);

/* dlsym may allocate before the allocator it looks up is known; such early
   requests are served from here and never freed. */
static char early[16384] __attribute__((aligned(64)));
static size_t early_used;
static int resolving;

static void *early_alloc(size_t n) {
    size_t start = (early_used + 63) & ~(size_t)63;
    if (start + n > sizeof early) return NULL;
    early_used = start + n;
    return early + start;
}

static int is_early(void *p) {
    return (char *)p >= early && (char *)p < early + sizeof early;
}

static void resolve(void) {
    if (next_free || resolving) return;
    resolving = 1;
    next_calloc = dlsym(RTLD_NEXT, "calloc");
    next_malloc = dlsym(RTLD_NEXT, "malloc");
    next_realloc = dlsym(RTLD_NEXT, "realloc");
    next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    next_memalign = dlsym(RTLD_NEXT, "memalign");
    next_free = dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

static void counted_size(size_t n) {
    __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED);
    if (n >= 65536) __atomic_fetch_add(&large_allocations, 1, __ATOMIC_RELAXED);
}

long counted_allocations(void) { return __atomic_load_n(&allocations, __ATOMIC_RELAXED); }
long counted_large_allocations(void) {
    return __atomic_load_n(&large_allocations, __ATOMIC_RELAXED);
}

void *malloc(size_t n) {
    resolve();
    if (!next_malloc) return early_alloc(n);
    counted_size(n);
    return next_malloc(n);
}

void *calloc(size_t count, size_t size) {
    resolve();
    if (!next_calloc) return early_alloc(count * size); /* static storage is zero */
    counted_size(count * size);
    return next_calloc(count, size);
}

void *realloc(void *p, size_t n) {
    resolve();
    counted_size(n);
    return next_realloc(is_early(p) ? NULL : p, n);
}

void free(void *p) {
    if (p == NULL || is_early(p)) return;
    resolve();
    next_free(p);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
    resolve();
    counted_size(n);
    return next_posix_memalign(out, alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
    resolve();
    counted_size(n);
    return next_aligned_alloc(alignment, n);
}

void *memalign(size_t alignment, size_t n) {
    resolve();
    counted_size(n);
    return next_memalign(alignment, n);
}
"""

# Every measuring script starts here: the counters of the preloaded library
# (argv[1]), and an early report when they do not see this process's allocations.
_COUNTERS = """
    import ctypes, json, sys
    import numpy as np
    import tarvok_core as tc

    hook = ctypes.CDLL(sys.argv[1])
    counters = {"all": hook.counted_allocations, "large": hook.counted_large_allocations}
    for counter in counters.values():
        counter.restype = ctypes.c_long
        counter.argtypes = []
    count = counters["all"]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    before = count()
    libc.free(libc.malloc(100))
    if count() == before:
        # Another allocator (a sanitizer's) sits in front of the counting one.
        print(json.dumps({"hook": "inactive"}))
        sys.exit(0)
"""

_MEASURE = (
    _COUNTERS
    + """
    estimator_pieces = sys.argv[4] == "estimator"
    classes = int(sys.argv[2].split("-")[-1])
    # The loss options and HuberLoss take their own paths through the loss.
    losses = {
        "default": None,
        "smoothed": lambda: tc.SoftmaxCrossEntropyLoss(
            label_smoothing=0.1, class_weight=[0.5 + c for c in range(classes)]),
        "huber": lambda: tc.HuberLoss(0.5),
        "pos_weight": lambda: tc.BinaryCrossEntropyLoss(pos_weight=[2.0] * classes),
    }
    other_loss = losses[sys.argv[5]]
    scheduled = sys.argv[4] == "scheduled"

    class Stack(tc.Module):
        def __init__(self, dims):
            tc.Module.__init__(self)
            self.layers = [self.add_module(tc.DenseLayer(a, b)) for a, b in zip(dims, dims[1:])]
            self.relu = {"estimator": tc.TanhLayer,
                         "gelu": tc.GELULayer}.get(sys.argv[4], tc.ReLULayer)()

        def forward(self, tape, x):
            for i, layer in enumerate(self.layers):
                if i > 0:
                    x = self.relu(tape, x)
                x = layer(tape, x)
            return x

    def allocations(call):
        start = count()
        call()
        return count() - start

    dims = [int(d) for d in sys.argv[2].split("-")]
    batch = int(sys.argv[3])
    short, long = 2, 12
    tc.set_seed(1)
    rng = np.random.default_rng(1)
    X = rng.standard_normal((batch * long, dims[0])).astype(np.float32)
    Y = np.eye(dims[-1], dtype=np.float32)[rng.integers(0, dims[-1], len(X))]
    model = Stack(dims)
    weights = rng.uniform(0.5, 2.0, len(X)).astype(np.float32) if estimator_pieces else None
    loaders = {n: tc.DataLoader(X[:batch * n], Y[:batch * n], batch, shuffle=False,
                                drop_last=True,
                                sample_weight=None if weights is None else weights[:batch * n])
               for n in (short, long)}
    if estimator_pieces:
        # Sigmoid and tanh layers, sample weights, the weights-only penalty and
        # momentum: what the scikit-learn estimators replay.
        model.relu = tc.SigmoidLayer()
        graph = tc.JITGraph(model, tc.MomentumSGD(1e-3, 0.9, True),
                            other_loss() if other_loss else tc.BinaryCrossEntropyLoss(),
                            tc.WeightL2Regularizer(1e-4, list(range(0, 2 * len(dims) - 2, 2))))
    else:
        optimizer = tc.Adam(1e-3)
        if sys.argv[4] == "clipped":
            # Decoupled decay, and a norm limit every step reaches.
            optimizer = tc.AdamW(1e-3)
            optimizer.max_grad_norm = 1e-3
        graph = tc.JITGraph(model, optimizer,
                            other_loss() if other_loss else tc.SoftmaxCrossEntropyLoss(),
                            tc.L2Regularizer(1e-4))
    if scheduled:
        # A rate worked out for every step, and the base rate put back after it.
        graph.schedule = tc.OneCycleSchedule(10**6)
    graph.trace_batch(loaders[long])
    for data in loaders.values():  # warm-up: every tensor reaches its batch shape
        data.reset()
        graph.fast_loop(data)
        data.reset()
        graph.evaluate(data)

    overhead = allocations(lambda: None)
    report = {}
    for method in ("fast_loop", "evaluate"):
        counts = {}
        for n, data in sorted(loaders.items()):
            data.reset()
            counts[n] = allocations(lambda: getattr(graph, method)(data)) - overhead
        report[method] = {"calls": counts,
                          "per_batch": (counts[long] - counts[short]) / float(long - short)}

    # A manual training loop resets its tape every batch; a call with no native work
    # of its own measures what the binding layer allocates for any call.
    tape = tc.Tape()
    x = tape.push_tensor(X[:batch])
    for layer in model.layers:
        x = layer(tape, x)
    call_overhead = allocations(lambda: tape.record_ops)
    report["reset"] = allocations(tape.reset) - call_overhead
    print(json.dumps(report))
"""
)


@pytest.fixture(scope="module")
def counting_allocator(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the counting allocator")
    directory = tmp_path_factory.mktemp("allocator")
    source = directory / "counting.c"
    source.write_text(_COUNTING_ALLOCATOR)
    library = str(directory / "libcounting.so")
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-o", library, str(source), "-ldl"],
        check=True,
        timeout=120,
    )
    return library


@pytest.mark.parametrize(
    "dims, batch, pieces, threads, loss",
    [
        ("64-128-10", 64, "core", None, "default"),
        ("256-512-512-10", 256, "core", None, "default"),
        # Six threads, however many cores: the loops of one step split into
        # different numbers of shares, which must not make the runtime start
        # and end threads between them.
        ("256-512-512-10", 256, "core", "6", "default"),
        ("64-128-128-10", 64, "estimator", None, "default"),
        ("64-128-10", 64, "core", None, "smoothed"),
        ("64-128-128-10", 64, "estimator", None, "smoothed"),
        ("64-128-128-10", 64, "estimator", None, "huber"),
        ("64-128-128-10", 64, "estimator", None, "pos_weight"),
        ("64-128-10", 64, "scheduled", None, "default"),
        ("256-512-512-10", 256, "clipped", "6", "default"),
        # A fused step that keeps its activation's input for the backward pass.
        ("256-512-512-10", 256, "gelu", None, "default"),
    ],
)
def test_replay_allocates_nothing_per_batch(counting_allocator, dims, batch, pieces, threads, loss):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), counting_allocator]))
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    report = run_python(
        _MEASURE, counting_allocator, dims, batch, pieces, loss, env=env, timeout=300
    )
    if report.get("hook") == "inactive":
        pytest.skip("allocations cannot be counted in this process (sanitizer build?)")
    # A call may allocate a few times for itself, never once more per batch.
    for method in ("fast_loop", "evaluate"):
        assert all(n <= 4 for n in report[method]["calls"].values()), report
    assert report["reset"] <= 0, report


_MEASURE_PREDICT = (
    _COUNTERS
    + """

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

    dims = [int(d) for d in sys.argv[2].split("-")]
    rows = int(sys.argv[3])
    tc.set_seed(1)
    model = Stack(dims)
    graph = tc.InferenceGraph(model)
    X = np.random.default_rng(1).standard_normal((rows, dims[0])).astype(np.float32)
    calls = {"module": lambda: model.predict(X), "graph": lambda: graph.predict(X)}
    report = {}
    for name, call in calls.items():
        for _ in range(3):  # warm-up: tapes, buffers and thread pools reach their sizes
            call()
        counts = {}
        for n in (2, 12):
            start = {k: c() for k, c in counters.items()}
            for _ in range(n):
                call()
            counts[n] = {k: c() - start[k] for k, c in counters.items()}
        report[name] = {k: (counts[12][k] - counts[2][k]) / 10.0 for k in counters}
    print(json.dumps(report))
"""
)


@pytest.mark.parametrize("dims, rows", [("64-128-10", 1), ("256-512-512-10", 600)])
def test_repeated_predict_allocates_only_its_result(counting_allocator, dims, rows):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), counting_allocator]))
    report = run_python(_MEASURE_PREDICT, counting_allocator, dims, rows, env=env, timeout=300)
    if report.get("hook") == "inactive":
        pytest.skip("allocations cannot be counted in this process (sanitizer build?)")
    # The result array is small (10 columns); activations of 600 rows are 1.2 MB.
    for name in ("module", "graph"):
        assert report[name]["large"] == 0, report
    # A few small blocks per call are the binding's (argument lists, the returned
    # array's data and header); the Python forward of Module.predict also creates
    # Python objects for every layer call, and its larger products split over threads.
    assert report["graph"]["all"] <= 6, report
    assert report["module"]["all"] <= 40, report


_MEASURE_SELECT = (
    _COUNTERS
    + """

    tc.set_seed(1)
    rng = np.random.default_rng(1)
    X = rng.standard_normal((3000, 64)).astype(np.float32)  # 750 KB: fresh pages if copied
    Y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, len(X))]
    w = rng.uniform(0.5, 2.0, len(X)).astype(np.float32)
    model = tc.DenseLayer(64, 10)
    loader = tc.IndexedDataLoader(X, Y, 200, sample_weight=w)
    graph = tc.JITGraph(model, tc.MomentumSGD(1e-3, 0.9, True), tc.SoftmaxCrossEntropyLoss())
    # Selections of two lengths (whole batches: a short batch would reshape the graph).
    orders = [rng.permutation(len(X))[: len(X) - 200 * (i % 2)] for i in range(12)]
    graph.trace_batch(loader)
    for order in orders[:2]:  # warm-up
        loader.select(order)
        graph.fast_loop(loader)

    start = {k: c() for k, c in counters.items()}
    for order in orders[2:]:
        loader.select(order)
        graph.fast_loop(loader)
    print(json.dumps({k: (c() - start[k]) / 10.0 for k, c in counters.items()}))
"""
)


def test_selecting_rows_every_epoch_allocates_no_fresh_storage(counting_allocator):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), counting_allocator]))
    report = run_python(_MEASURE_SELECT, counting_allocator, env=env, timeout=300)
    if report.get("hook") == "inactive":
        pytest.skip("allocations cannot be counted in this process (sanitizer build?)")
    assert report["large"] == 0, report
    assert report["all"] <= 8, report  # the two calls' arguments and results


# ---- Embeddings: steps run by their ops, replayed without allocating ----

_MEASURE_EMBEDDINGS = (
    _COUNTERS
    + """

    class Embedded(tc.Module):
        # Codes in column 0, column 1 encoded piecewise-linearly, the others
        # periodically, joined, then dense layers.
        def __init__(self, inputs):
            tc.Module.__init__(self)
            self.codes = self.add_module(tc.EmbeddingLayer(10, 8, columns=[0]))
            edges = [np.linspace(-2.0, 2.0, 9, dtype=np.float32)]
            self.bins = self.add_module(tc.PiecewiseLinearEmbeddingLayer(edges, columns=[1]))
            self.periodic = self.add_module(
                tc.PeriodicEmbeddingLayer(inputs - 2, 4, 0.5, columns=list(range(2, inputs))))
            self.first = self.add_module(tc.ConcatLayer())
            self.second = self.add_module(tc.ConcatLayer())
            self.hidden = self.add_module(tc.DenseLayer(8 + 8 + 8 * (inputs - 2), 128))
            self.relu = self.add_module(tc.ReLULayer())
            self.head = self.add_module(tc.DenseLayer(128, 10))

        def forward(self, tape, x):
            joined = self.first(tape, self.codes(tape, x), self.bins(tape, x))
            joined = self.second(tape, joined, self.periodic(tape, x))
            return self.head(tape, self.relu(tape, self.hidden(tape, joined)))

    batch, short, long = 64, 2, 12
    tc.set_seed(1)
    rng = np.random.default_rng(1)
    X = rng.standard_normal((batch * long, 16)).astype(np.float32)
    X[:, 0] = rng.integers(0, 10, len(X))
    Y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, len(X))]
    loaders = {n: tc.DataLoader(X[:batch * n], Y[:batch * n], batch, shuffle=False,
                                drop_last=True) for n in (short, long)}
    graph = tc.JITGraph(Embedded(16), tc.Adam(1e-3), tc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(loaders[long])
    path = graph.describe()["path"]
    for data in loaders.values():  # warm-up
        data.reset()
        graph.fast_loop(data)
    report = {"path": path}
    for method in ("fast_loop", "evaluate"):
        counts = {}
        for n, data in sorted(loaders.items()):
            data.reset()
            start = count()
            getattr(graph, method)(data)
            counts[n] = count() - start
        report[method] = counts
    print(json.dumps(report))
"""
)


def test_embeddings_replay_without_allocating_per_batch(counting_allocator):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), counting_allocator]))
    report = run_python(_MEASURE_EMBEDDINGS, counting_allocator, env=env, timeout=300)
    if report.get("hook") == "inactive":
        pytest.skip("allocations cannot be counted in this process (sanitizer build?)")
    assert report["path"] == "fused", report
    # A call may allocate a few times for itself, never once more per batch.
    for method in ("fast_loop", "evaluate"):
        assert all(n <= 4 for n in report[method].values()), report


# ---- Lockstep groups: each batch loaded once and copied to the other members ----

_MEASURE_LOCKSTEP = (
    _COUNTERS
    + """
    import tarvok

    tc.set_seed(1)
    rng = np.random.default_rng(1)
    batch, short, long = 64, 2, 12
    X = rng.standard_normal((batch * long, 32)).astype(np.float32)
    Y = np.eye(4, dtype=np.float32)[rng.integers(0, 4, len(X))]
    w = rng.uniform(0.5, 2.0, len(X)).astype(np.float32)

    def graphs(loader):
        made = []
        for optimizer in (tc.Adam(1e-3), tc.SGD(1e-2), tc.MomentumSGD(1e-3, 0.9, True)):
            model = tarvok.Sequential(tc.DenseLayer(32, 64), tc.ReLULayer(), tc.DenseLayer(64, 4))
            graph = tc.JITGraph(model, optimizer, tc.SoftmaxCrossEntropyLoss(),
                                tc.L2Regularizer(1e-4))
            loader.reset()
            graph.trace_batch(loader)
            made.append(graph)
        return made

    def allocations(call):
        start = count()
        call()
        return count() - start

    report = {}
    # LockstepTrainer.fast_loop over 2 and over 12 batches, weighted rows.
    loaders = {n: tc.DataLoader(X[:batch * n], Y[:batch * n], batch, shuffle=False,
                                sample_weight=w[:batch * n]) for n in (short, long)}
    trainer = tc.LockstepTrainer(graphs(loaders[long]))
    for data in loaders.values():  # warm-up
        data.reset()
        trainer.fast_loop(data)
    calls = {}
    for n, data in sorted(loaders.items()):
        data.reset()
        calls[n] = allocations(lambda: trainer.fast_loop(data))
    report["trainer"] = calls
    # A lockstep group's epochs of 2 and of 12 batches, each epoch reshuffled.
    key = np.random.RandomState(0).get_state()[1]
    groups = {}
    for n in (short, long):
        loader = tc.IndexedDataLoader(X[:batch * n], Y[:batch * n], batch)
        groups[n] = [tc.StochasticEpochs(
            graph, loader, np.arange(batch * n), [(0, batch * n)], shuffle=True,
            full_batch=False, rng_key=key, rng_position=624, tol=-1e9,
            n_iter_no_change=10**6, max_iter=1000, schedule="constant",
            learning_rate_init=1e-3, power_t=0.5, n_iter=1, t=batch * n, best_loss=np.inf,
            no_improvement_count=0) for graph in graphs(loader)]
        tc.StochasticEpochs.run_in_lockstep([groups[n]], 2)  # warm-up
    report["epochs"] = {
        n: allocations(lambda: tc.StochasticEpochs.run_in_lockstep([group], 3))
        for n, group in sorted(groups.items())}
    print(json.dumps(report))
"""
)


def test_lockstep_groups_allocate_nothing_per_batch(counting_allocator):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), counting_allocator]))
    report = run_python(_MEASURE_LOCKSTEP, counting_allocator, env=env, timeout=300)
    if report.get("hook") == "inactive":
        pytest.skip("allocations cannot be counted in this process (sanitizer build?)")
    # A call and each epoch allocate for themselves (the call's arguments, an epoch's
    # sums and passes), never once more for another batch.
    for name in ("trainer", "epochs"):
        calls = report[name]
        assert calls["2"] == calls["12"], report
