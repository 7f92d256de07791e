"""Train on more data than memory holds: dask-ml's Incremental wrapper feeds a Dask
array to MLPClassifier.partial_fit one chunk at a time.

The array is generated lazily, chunk by chunk, on a local Dask cluster: points in
20 dimensions, labelled by a fixed random network. No process ever holds more than
a few chunks, so the worker's peak resident memory is the same for 2 million rows
as for 50 million (--rows); only the time grows. At the end the model is scored on
fresh points and beside a fit in memory on a sample of 50,000. Needs the
distributed extra (pip install ".[distributed]"), not only the demo's.

    python examples/larger_than_memory.py [--rows 2000000] [--chunk 100000]
"""

from __future__ import annotations

import argparse
import logging
import resource
import sys
import time
import warnings
from typing import Any

try:
    import dask.array as _da  # type: ignore[import-not-found, unused-ignore]
    import distributed as _distributed  # type: ignore[import-not-found, unused-ignore]
    from dask_ml.wrappers import Incremental  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError as missing:  # not part of the demo extra
    sys.exit(f"{missing}: this example needs the distributed extra, pip install '.[distributed]'")
import numpy as np
import numpy.typing as npt
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped, unused-ignore]

from tarvok import MLPClassifier

# Dask's annotations are partial; used through Any, its calls need no stubs.
da: Any = _da
distributed: Any = _distributed

FEATURES = 20
_teacher = np.random.default_rng(0)
A = _teacher.standard_normal((FEATURES, 8))
B = _teacher.standard_normal((8, 3))


def label(X: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
    """Three classes cut by a fixed random tanh network: learnable, not linear."""
    labels: npt.NDArray[np.int64] = np.argmax(np.tanh(X @ A) @ B, axis=1)
    return labels


def peak_rss_mib() -> float:
    # Linux reports ru_maxrss in KiB.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--chunk", type=int, default=100_000, help="rows per chunk")
    args = parser.parse_args(argv)

    X = da.random.default_rng(1).standard_normal((args.rows, FEATURES), chunks=args.chunk)
    y = X.map_blocks(label, drop_axis=1, dtype=np.int64)
    X_test = np.random.default_rng(2).standard_normal((20_000, FEATURES))
    settings: dict[str, Any] = dict(
        hidden_layer_sizes=(32,), learning_rate_init=0.003, random_state=0
    )
    print(f"Data: {args.rows:,} rows, {X.nbytes / 2**20:,.0f} MiB as float64, never held whole")

    # Incremental trains one chunk after the other, so one worker with one thread
    # does all the work: more threads would only generate chunks ahead of the
    # training, and hold them.
    with distributed.LocalCluster(
        n_workers=1,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster) as client:
        (before,) = client.run(peak_rss_mib).values()
        start = time.perf_counter()
        model = Incremental(MLPClassifier(**settings), shuffle_blocks=False)
        model.fit(X, y, classes=[0, 1, 2])
        seconds = time.perf_counter() - start
        (peak,) = client.run(peak_rss_mib).values()
    print(
        f"Incremental fit: {seconds:.1f} s; the worker's peak resident memory "
        f"{before:.0f} MiB before it, {peak:.0f} MiB after"
    )

    X_small = np.random.default_rng(3).standard_normal((50_000, FEATURES))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        in_memory = MLPClassifier(max_iter=30, **settings).fit(X_small, label(X_small))
    accuracy = model.score(X_test, label(X_test))
    reference = in_memory.score(X_test, label(X_test))
    print(f"Test accuracy {accuracy:.4f}; in memory on 50,000 rows {reference:.4f}")
    return 0 if accuracy >= reference - 0.02 else 1


if __name__ == "__main__":
    sys.exit(main())
