"""Data larger than memory: dask-ml's Incremental wrapper trains MLPClassifier
chunk by chunk on a lazily generated Dask array, in a process that could not hold
the array, to the accuracy of an in-memory fit; and the chunks are trained by
one traced graph, exactly as calling partial_fit on them in turn."""

import os

import pytest

pytest.importorskip("sklearn")
pytest.importorskip("dask.array")
pytest.importorskip("dask_ml")

import dask
import dask.array as da
from dask_ml.wrappers import Incremental
from numpy.testing import assert_array_equal
from sklearn.datasets import make_classification
from support.process import run_python

import tarvok_core as tc
from tarvok import MLPClassifier

# The child fits on ROWS x 20 float64 values generated chunk by chunk (480 MB in
# all), while its address space may grow by only HEADROOM past what it uses after
# its imports: holding the whole array, or even its float32 copy, would fail.
ROWS = 3_000_000
HEADROOM_MB = 300

OUT_OF_CORE = """
import json, resource, sys, warnings
import numpy as np
import dask, dask.array as da
from dask_ml.wrappers import Incremental
from tarvok import MLPClassifier

rows, headroom = int(sys.argv[1]), int(sys.argv[2]) << 20
features, chunk = 20, 100_000
teacher_rng = np.random.default_rng(0)
A, B = teacher_rng.standard_normal((features, 8)), teacher_rng.standard_normal((8, 3))

def teacher(x):
    # Three classes cut by a fixed random tanh network: learnable, not linear.
    return np.argmax(np.tanh(x @ A) @ B, axis=1)

def page_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

X = da.random.default_rng(1).standard_normal((rows, features), chunks=(chunk, features))
y = X.map_blocks(teacher, drop_axis=1, dtype=np.int64)
X_test = np.random.default_rng(2).standard_normal((20_000, features))
X_small = np.random.default_rng(3).standard_normal((50_000, features))
settings = dict(hidden_layer_sizes=(32,), learning_rate_init=0.003, random_state=0)

rss_before = page_kb("VmRSS")
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (page_kb("VmSize") * 1024 + headroom, hard))
model = Incremental(MLPClassifier(**settings), shuffle_blocks=False)
with dask.config.set(scheduler="synchronous"):
    model.fit(X, y, classes=[0, 1, 2])
# This process's own peak: ru_maxrss would start from the resident size of the
# parent that forked it, a test session that may hold far more than the headroom.
peak_rss = page_kb("VmHWM")
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    in_memory = MLPClassifier(max_iter=30, **settings).fit(X_small, teacher(X_small))
print(json.dumps({
    "out_of_core": model.score(X_test, teacher(X_test)),
    "in_memory": in_memory.score(X_test, teacher(X_test)),
    "rss_growth_mb": (peak_rss - rss_before) / 1024,
}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc/self/status")
def test_fits_more_rows_than_the_process_may_hold():
    data_mb = ROWS * 20 * 8 / 2**20
    assert data_mb > HEADROOM_MB + 100
    # Fewer glibc malloc arenas: each reserves address space it may never use.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    report = run_python(OUT_OF_CORE, ROWS, HEADROOM_MB, env=env, timeout=600)
    # One pass over 3 million rows against 30 epochs over 50,000: at least as good,
    # give or take a point.
    assert report["out_of_core"] >= report["in_memory"] - 0.01, report
    assert report["in_memory"] > 0.9, report
    assert report["rss_growth_mb"] < HEADROOM_MB, report


class CountingGraph(tc.JITGraph):
    traces = 0

    def trace_batch(self, dataloader):
        CountingGraph.traces += 1
        return super().trace_batch(dataloader)


def test_chunks_share_one_trace_and_train_as_partial_fit(monkeypatch):
    X, y = make_classification(n_samples=4300, n_features=8, n_classes=3, n_informative=5)
    # Chunks of three sizes, two of them shorter than a batch.
    chunks = (1000, 1000, 150, 1000, 1000, 150)
    monkeypatch.setattr(tc, "JITGraph", CountingGraph)
    settings = dict(hidden_layer_sizes=(16,), random_state=0)
    wrapped = Incremental(MLPClassifier(**settings), shuffle_blocks=False)
    with dask.config.set(scheduler="synchronous"):
        wrapped.fit(
            da.from_array(X, chunks=(chunks, 8)),
            da.from_array(y, chunks=(chunks,)),
            classes=[0, 1, 2],
        )
    assert CountingGraph.traces == 1

    by_hand = MLPClassifier(**settings)
    start = 0
    for rows in chunks:
        by_hand.partial_fit(X[start : start + rows], y[start : start + rows], classes=[0, 1, 2])
        start += rows
    for a, b in zip(wrapped.estimator_.coefs_, by_hand.coefs_):
        assert_array_equal(a, b)
    assert wrapped.estimator_.loss_curve_ == by_hand.loss_curve_
    assert len(by_hand.loss_curve_) == len(chunks) and CountingGraph.traces == 2
