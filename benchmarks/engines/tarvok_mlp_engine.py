"""tarvok's scikit-learn estimator: MLPClassifier.predict_proba, inference only.

Compared with scikit-learn's own MLPClassifier.predict_proba (the sklearn row),
both with input validation and a softmax on top of the network.
"""

import warnings

import numpy as np

from engines import tarvok_engine

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return tarvok_engine.setup(threads)


class Predictor:
    # predict_proba ends in a softmax; the agreement check accounts for it.
    output_kind = "probabilities"

    def __init__(self, widths, weights):
        from tarvok import MLPClassifier

        rng = np.random.default_rng(0)
        X = rng.random((32, widths[0]), dtype=np.float32)
        labels = np.arange(32) % widths[-1]
        self.clf = MLPClassifier(hidden_layer_sizes=tuple(widths[1:-1]), max_iter=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # one epoch does not converge
            self.clf.fit(X, labels)
        for tensor, values in zip(self.clf._network.parameters(), weights):
            tensor.data = values

    def prepare(self, X):
        return np.ascontiguousarray(X, dtype=np.float32)

    def __call__(self, x):
        return self.clf.predict_proba(x)

    def to_numpy(self, out):
        return np.asarray(out, dtype=np.float32)


make_trainer = None
make_predictor = Predictor
thread_report = tarvok_engine.thread_report
