"""scikit-learn MLPClassifier: one partial_fit call per batch, Adam, alpha=0.

Each partial_fit call validates its input and binarises the labels before the
single Adam update it makes, which is what a user calling it per batch pays.
scikit-learn folds Adam's bias corrections into the step size, so its epsilon
acts on sqrt(v) rather than on the corrected sqrt(v_hat); the difference is far
below the loss tolerance while gradients are not tiny.
"""

import warnings

import numpy as np
import sklearn
from sklearn.neural_network import MLPClassifier
from workloads import warmup_steps

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return {
        "version": sklearn.__version__,
        "mode": "MLPClassifier.partial_fit per batch (shuffle=False, alpha=0)",
    }


def _classifier(widths, weights, batch, lr, X, labels):
    clf = MLPClassifier(
        hidden_layer_sizes=tuple(widths[1:-1]),
        activation="relu",
        solver="adam",
        alpha=0.0,
        batch_size=batch,
        learning_rate_init=lr,
        beta_1=0.9,
        beta_2=0.999,
        epsilon=1e-8,
        shuffle=False,
        random_state=0,
    )
    # partial_fit is the only public way to create the fitted attributes; its
    # update and optimizer are then thrown away and the shared weights put in.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.partial_fit(X, labels, classes=np.arange(widths[-1]))
    clf.coefs_ = [np.array(w, dtype=np.float32) for w in weights[0::2]]
    clf.intercepts_ = [np.array(b, dtype=np.float32).reshape(-1) for b in weights[1::2]]
    del clf._optimizer
    clf.t_ = 0
    return clf


class Trainer:
    def __init__(self, widths, weights, X, Y, batch, lr):
        self.widths, self.weights, self.batch, self.lr = widths, weights, batch, lr
        count = len(X) // batch
        labels = Y.argmax(axis=1)
        self.batches = [
            (X[i * batch : (i + 1) * batch], labels[i * batch : (i + 1) * batch])
            for i in range(count)
        ]
        self.first = (X[: max(batch, 32)], labels[: max(batch, 32)])

    def warmup(self, record):
        self.clf = _classifier(self.widths, self.weights, self.batch, self.lr, *self.first)
        losses = []
        for k in range(warmup_steps(len(self.batches), record)):
            self.clf.partial_fit(*self.batches[k % len(self.batches)])
            if k < record:
                losses.append(float(self.clf.loss_))
        return losses

    def run(self, epochs):
        clf = self.clf
        for _ in range(epochs):
            for x, y in self.batches:
                clf.partial_fit(x, y)
        return epochs * len(self.batches)


class Predictor:
    # predict_proba ends in a softmax; the agreement check accounts for it.
    output_kind = "probabilities"

    def __init__(self, widths, weights):
        rng = np.random.default_rng(0)
        X = rng.random((32, widths[0]), dtype=np.float32)
        labels = np.arange(32) % widths[-1]
        self.clf = _classifier(widths, weights, 32, 1e-3, X, labels)

    def prepare(self, X):
        return np.ascontiguousarray(X, dtype=np.float32)

    def __call__(self, x):
        return self.clf.predict_proba(x)

    def to_numpy(self, out):
        return np.asarray(out, dtype=np.float32)


make_trainer = Trainer
make_predictor = Predictor


def thread_report():
    report = {"requested": _threads}
    try:
        from threadpoolctl import threadpool_info

        report["pools"] = [
            {"api": i.get("internal_api"), "num_threads": i.get("num_threads")}
            for i in threadpool_info()
        ]
    except ImportError:
        pass
    return report
