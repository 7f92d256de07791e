"""tarvok's compiled inference: InferenceGraph, traced on the first call.

Inference only; training is the tarvok engine's (JITGraph) row.
"""

import numpy as np

import tarvok_core as tc
from engines import tarvok_engine

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return tarvok_engine.setup(threads)


class Predictor:
    def __init__(self, widths, weights):
        # The model object is kept: the graph calls its Python forward to trace.
        self.model = tarvok_engine._model(widths, weights)
        self.graph = tc.InferenceGraph(self.model)

    def prepare(self, X):
        return np.ascontiguousarray(X, dtype=np.float32)

    def __call__(self, x):
        return self.graph.predict(x)

    def to_numpy(self, out):
        return np.asarray(out, dtype=np.float32)


make_trainer = None
make_predictor = Predictor
thread_report = tarvok_engine.thread_report
