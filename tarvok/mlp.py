"""scikit-learn's multi-layer perceptron interface, trained by the tarvok engine.

``MLPClassifier`` and ``MLPRegressor`` take the parameters that scikit-learn users
know from ``sklearn.neural_network`` and work wherever a scikit-learn estimator
does (pipelines, grid searches, cross-validation, pickling). The network's Python
forward runs once, to trace the graph; every later mini-batch is replayed in C++
with the GIL released, a whole epoch per call.

Example::

    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from tarvok import MLPClassifier

    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    model = make_pipeline(
        StandardScaler(),
        MLPClassifier(hidden_layer_sizes=(64,), max_iter=100, random_state=0))
    model.fit(X_train, y_train)
    print("accuracy", model.score(X_test, y_test))

    net = model[-1]
    net.save("digits.tvk")                  # the engine's weights file
    again = MLPClassifier(hidden_layer_sizes=(64,)).load("digits.tvk", classes=net.classes_)

Where these estimators differ from scikit-learn's:

* ``activation`` is ``'relu'`` or ``'leaky_relu'`` (slope ``negative_slope``),
  the two the engine provides.
* ``solver='sgd'`` is plain SGD at the constant ``learning_rate_init``: no
  momentum and no learning-rate schedule.
* Classifiers always end in a softmax with one output per class, binary problems
  included (two outputs), and minimise the cross-entropy.
* ``alpha`` is scaled by the batch size as in scikit-learn, but the engine's L2
  penalty covers the biases as well as the weights.
* The network computes in float32; inputs are converted, and predictions and
  probabilities come back as float64.
* Randomness: ``random_state`` makes a NumPy ``RandomState`` (as
  ``sklearn.utils.check_random_state`` does) that draws the seed given to
  ``tarvok_core.set_seed`` right before the engine builds the layers
  (Glorot-uniform weights, zero biases), orders the samples of each epoch and
  splits off the early-stopping validation set. Seeding and building happen
  under one lock, so a fit with a fixed ``random_state`` repeats exactly even
  while other fits run in other threads (``GridSearchCV`` with the threading
  backend). A fit leaves the engine's global generator reseeded.
* ``save``/``load`` move the network's weights through the engine's weights file;
  pickling keeps the whole estimator. Adam's moment estimates are not kept by
  either, so a ``partial_fit`` after a load or an unpickle restarts them.
"""
import numbers
import os
import struct
import threading
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

import tarvok_core as tc

__all__ = ["MLPClassifier", "MLPRegressor"]

_ACTIVATIONS = ("relu", "leaky_relu")
_SOLVERS = ("adam", "sgd")
# Rows in every native predict call. The engine's matrix products choose their
# block sizes from the operands' shapes, so the last bits of a row's output could
# change with the number of rows predicted beside it; calls of one fixed shape make
# each prediction depend on its own row alone.
_PREDICT_ROWS = 64
# The engine's generator is shared by the whole process. These estimators draw
# from it only to build layers, right after seeding it and inside this lock, so
# fits running in other threads cannot take draws meant for each other.
_ENGINE_RNG = threading.Lock()


class _Network(tc.Module):
    """Dense layers with the hidden activation between consecutive ones; the last
    layer's raw outputs are the class scores or the regression values."""

    def __init__(self, layer_sizes, activation, negative_slope):
        super().__init__()
        self.steps = []
        last = len(layer_sizes) - 2
        for i, (n_in, n_out) in enumerate(zip(layer_sizes[:-1], layer_sizes[1:])):
            self.steps.append(self.add_module(tc.DenseLayer(n_in, n_out)))
            if i < last:
                act = (tc.ReLULayer() if activation == "relu"
                       else tc.LeakyReLULayer(float(negative_slope)))
                self.steps.append(self.add_module(act))

    def forward(self, tape, x):
        for step in self.steps:
            x = step(tape, x)
        return x


def _engine_seed(rng):
    return int(rng.randint(0, 2 ** 32, dtype=np.uint64))


def _new_network(arch, seed=None):
    """A network of the given (layer sizes, activation, slope); its weights are
    Glorot-uniform draws of the engine generator seeded with `seed`."""
    with _ENGINE_RNG:
        if seed is not None:
            tc.set_seed(seed)
        return _Network(*arch)


def _read_layer_sizes(path):
    """Layer widths of the dense network stored in an engine weights file
    (u64 count, then per tensor i64 rows, i64 cols and the float32 values)."""
    def bad(reason):
        return ValueError("{} is not the weights file of a dense network: {}.".format(path, reason))

    shapes = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(8)
        if len(head) < 8:
            raise bad("it is truncated")
        (count,) = struct.unpack("<Q", head)
        # A tensor record takes at least 16 bytes, which bounds a sane count.
        if count == 0 or count % 2 or count > size // 16:
            raise bad("it holds {} tensors, not one weight matrix and one bias per layer"
                      .format(count))
        for _ in range(count):
            record = f.read(16)
            if len(record) < 16:
                raise bad("it is truncated")
            rows, cols = struct.unpack("<qq", record)
            if rows < 0 or cols < 0 or f.tell() + 4 * rows * cols > size:
                raise bad("it is truncated")
            shapes.append((rows, cols))
            f.seek(4 * rows * cols, os.SEEK_CUR)
    sizes = [shapes[0][0]]
    for (rows, cols), bias in zip(shapes[0::2], shapes[1::2]):
        if rows != sizes[-1] or bias != (1, cols) or rows == 0 or cols == 0:
            raise bad("its tensor shapes {} do not chain into dense layers".format(shapes))
        sizes.append(cols)
    return sizes


class _BaseMLP(BaseEstimator):
    """Fitting, prediction and persistence shared by the classifier and the
    regressor; subclasses say how targets become output rows."""

    # Multiplies the engine's loss to give the reported one.
    _loss_scale = 1.0
    # How much steeper the engine's loss is than scikit-learn's for this task; the
    # L2 coefficient and the SGD step are adjusted so the updates match.
    _gradient_scale = 1.0

    def __init__(self, hidden_layer_sizes=(100,), activation="relu", *,
                 negative_slope=0.01, solver="adam", alpha=0.0001, batch_size="auto",
                 learning_rate_init=0.001, max_iter=200, shuffle=True, random_state=None,
                 tol=1e-4, verbose=False, warm_start=False, early_stopping=False,
                 validation_fraction=0.1, n_iter_no_change=10):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.negative_slope = negative_slope
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate_init = learning_rate_init
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change

    # ----------------------------------------------------------------- parameters

    def _hidden_sizes(self):
        sizes = self.hidden_layer_sizes
        if isinstance(sizes, numbers.Integral):
            sizes = [sizes]
        try:
            sizes = list(sizes)
        except TypeError:
            sizes = None
        if sizes is None or not all(isinstance(s, numbers.Integral) and not isinstance(s, bool)
                                    and s > 0 for s in sizes):
            raise ValueError("hidden_layer_sizes must be a positive integer or a sequence of "
                             "them, got {!r}.".format(self.hidden_layer_sizes))
        return [int(s) for s in sizes]

    def _check_params(self):
        def require(ok, name, what):
            if not ok:
                raise ValueError("{} must be {}, got {!r}.".format(name, what, getattr(self, name)))

        def integer(v):
            return isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))

        def real(v):
            return (isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))
                    and np.isfinite(v))

        self._hidden_sizes()
        require(self.activation in _ACTIVATIONS, "activation", "'relu' or 'leaky_relu'")
        require(real(self.negative_slope), "negative_slope", "a finite number")
        require(self.solver in _SOLVERS, "solver", "'adam' or 'sgd'")
        require(real(self.alpha) and self.alpha >= 0, "alpha", "a number >= 0")
        require(self.batch_size == "auto" if isinstance(self.batch_size, str)
                else integer(self.batch_size) and self.batch_size >= 1,
                "batch_size", "'auto' or an integer >= 1")
        require(real(self.learning_rate_init) and self.learning_rate_init > 0,
                "learning_rate_init", "a number > 0")
        require(integer(self.max_iter) and self.max_iter >= 1, "max_iter", "an integer >= 1")
        require(real(self.tol) and self.tol >= 0, "tol", "a number >= 0")
        require(integer(self.n_iter_no_change) and self.n_iter_no_change >= 1,
                "n_iter_no_change", "an integer >= 1")
        require(real(self.validation_fraction) and 0 < self.validation_fraction < 1,
                "validation_fraction", "a number strictly between 0 and 1")
        for name in ("shuffle", "warm_start", "early_stopping"):
            require(isinstance(getattr(self, name), (bool, np.bool_)), name, "True or False")
        require(isinstance(self.verbose, (bool, np.bool_, numbers.Integral)), "verbose",
                "True, False or an integer")

    # ------------------------------------------------------------------- training

    def _fit(self, X, y, incremental, classes=None):
        self._check_params()
        if incremental and self.early_stopping:
            raise ValueError("partial_fit cannot stop early: it trains one epoch per call. "
                             "Set early_stopping=False, or use fit.")
        fresh = not hasattr(self, "_network") or not (incremental or self.warm_start)
        X, y = validate_data(self, X, y, reset=fresh, dtype=np.float32, order="C",
                             **self._target_checks)
        Y, labels = self._encode_targets(y, fresh, classes, incremental)

        arch = ((X.shape[1],) + tuple(self._hidden_sizes()) + (Y.shape[1],),
                self.activation, float(self.negative_slope))
        if fresh:
            self._rng = check_random_state(self.random_state)
            self._build(arch, _new_network(arch, _engine_seed(self._rng)))
            self._start_history()
        elif arch != self._arch:
            raise ValueError(
                "The fitted network has layer sizes {} and activation {!r}, but the parameters "
                "and data now ask for {} and {!r}; set warm_start=False to start over."
                .format(list(self._arch[0]), self._arch[1], list(arch[0]), arch[1]))

        if incremental:
            if self.best_loss_ is None:  # the last fit monitored a validation score
                self._start_monitoring(early_stopping=False)
            self._run_epochs(X, Y, labels, epochs=1, early_stopping=False, keep_graph=True)
        else:
            self._start_monitoring(self.early_stopping)
            self._run_epochs(X, Y, labels, self.max_iter, self.early_stopping, keep_graph=False)
        return self

    def _build(self, arch, network):
        self._arch = arch
        self._network = network
        self._graph = None
        self.n_outputs_ = arch[0][-1]
        self.n_layers_ = len(arch[0])

    def _start_history(self):
        self.n_iter_ = 0
        self.t_ = 0
        self.loss_curve_ = []
        self._start_monitoring(early_stopping=False)

    def _start_monitoring(self, early_stopping):
        self._no_improvement_count = 0
        if early_stopping:
            self.best_loss_ = None
            self.validation_scores_ = []
            self.best_validation_score_ = -np.inf
        else:
            self.best_loss_ = np.inf
            self.validation_scores_ = None
            self.best_validation_score_ = None

    def _batch_rows(self, n_samples):
        if self.batch_size == "auto":
            return min(200, n_samples)
        if self.batch_size > n_samples:
            warnings.warn("batch_size={} is larger than the {} training samples; each epoch is "
                          "one batch of {}.".format(self.batch_size, n_samples, n_samples),
                          UserWarning)
            return n_samples
        return int(self.batch_size)

    def _make_graph(self, batch_rows):
        lr = float(self.learning_rate_init)
        if self.solver == "adam":
            optimizer = tc.Adam(lr)
        else:
            optimizer = tc.SGD(lr / self._gradient_scale)
        # scikit-learn divides the penalty by the batch's sample count.
        l2 = self._gradient_scale * float(self.alpha) / batch_rows
        regularizer = tc.L2Regularizer(l2) if l2 > 0 else None
        return tc.JITGraph(self._network, optimizer, self._make_loss(), regularizer)

    def _run_epochs(self, X, Y, labels, epochs, early_stopping, keep_graph):
        if early_stopping:
            X, X_val, Y, _, labels, labels_val = train_test_split(
                X, Y, labels, test_size=self.validation_fraction, random_state=self._rng,
                stratify=self._stratify(labels))
            if X_val.shape[0] < 2:
                raise ValueError("The early-stopping validation set has {} sample(s); it needs "
                                 "at least 2. Raise validation_fraction or add samples."
                                 .format(X_val.shape[0]))
        n_samples = X.shape[0]
        batch_rows = self._batch_rows(n_samples)
        graph = self._graph if keep_graph else None
        best_weights = None
        # The short last batch of an epoch gets a loader of its own: the engine
        # reports the mean of its batch losses, and the epoch's loss weighs each
        # batch by its rows as scikit-learn does.
        n_full = n_samples - n_samples % batch_rows
        parts = [(a, b) for a, b in ((0, n_full), (n_full, n_samples)) if b > a]
        loaders = None

        for _ in range(epochs):
            if self.shuffle:
                order = self._rng.permutation(n_samples)
                X_epoch, Y_epoch = X[order], Y[order]
                loaders = None
            else:
                X_epoch, Y_epoch = X, Y
            if loaders is None:
                loaders = [tc.DataLoader(X_epoch[a:b], Y_epoch[a:b], batch_rows, shuffle=False)
                           for a, b in parts]
            else:
                for loader in loaders:
                    loader.reset()
            summed = 0.0
            for loader, (a, b) in zip(loaders, parts):
                total, batches = 0.0, 0
                if graph is None:
                    graph = self._make_graph(batch_rows)
                    total, batches = graph.trace_batch(loader), 1
                    self._graph = graph
                rest, more = graph.fast_loop(loader)
                summed += (total + rest) / (batches + more) * (b - a)
            loss = self._loss_scale * summed / n_samples

            self.n_iter_ += 1
            self.t_ += n_samples
            self.loss_curve_.append(loss)
            if not np.isfinite(loss):
                raise ValueError(
                    "Training diverged: the loss is {} after epoch {}. Scale the inputs (for "
                    "example with StandardScaler) or lower learning_rate_init."
                    .format(loss, self.n_iter_))
            message = "Epoch {}: loss {:.8f}".format(self.n_iter_, loss)

            if early_stopping:
                score = self._validation_score(X_val, labels_val)
                self.validation_scores_.append(score)
                message += ", validation score {:.6f}".format(score)
                stalled = score < self.best_validation_score_ + self.tol
                if score > self.best_validation_score_:
                    self.best_validation_score_ = score
                    best_weights = [p.data.copy() for p in self._network.parameters()]
            else:
                stalled = loss > self.best_loss_ - self.tol
                self.best_loss_ = min(self.best_loss_, loss)
            self._no_improvement_count = self._no_improvement_count + 1 if stalled else 0
            if self.verbose:
                print(message, flush=True)
            if self._no_improvement_count > self.n_iter_no_change:
                if self.verbose:
                    print("No improvement above tol={} for {} epochs in a row: stopping."
                          .format(self.tol, self.n_iter_no_change), flush=True)
                break
        else:
            if not keep_graph:
                warnings.warn(
                    "Stopped at max_iter={} epochs while the {} was still improving; raise "
                    "max_iter or tol.".format(
                        epochs, "validation score" if early_stopping else "training loss"),
                    ConvergenceWarning)

        if best_weights is not None:
            for param, values in zip(self._network.parameters(), best_weights):
                param.data = values

    @property
    def coefs_(self):
        """Weight matrices, (n_in, n_out) per layer: float32 copies."""
        check_is_fitted(self)
        return [p.data.copy() for p in self._network.parameters()[0::2]]

    @property
    def intercepts_(self):
        """Bias vectors, (n_out,) per layer: float32 copies."""
        check_is_fitted(self)
        return [p.data[0].copy() for p in self._network.parameters()[1::2]]

    # ----------------------------------------------------------------- prediction

    def _forward(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, reset=False, dtype=np.float32, order="C")
        return self._network_outputs(X)

    def _network_outputs(self, X):
        n_rows = X.shape[0]
        out = np.empty((n_rows, self.n_outputs_), dtype=np.float32)
        full = n_rows - n_rows % _PREDICT_ROWS
        for start in range(0, full, _PREDICT_ROWS):
            out[start:start + _PREDICT_ROWS] = self._network.predict(
                X[start:start + _PREDICT_ROWS])
        if full < n_rows:
            tail = np.zeros((_PREDICT_ROWS, X.shape[1]), dtype=np.float32)
            tail[:n_rows - full] = X[full:]
            out[full:] = self._network.predict(tail)[:n_rows - full]
        return out

    # ---------------------------------------------------------------- persistence

    def save(self, path):
        """Write the network's weights to `path` in the engine's weights file format.

        The file holds the weights only; ``load`` reads it back into an estimator
        with the same ``hidden_layer_sizes``.
        """
        check_is_fitted(self)
        self._network.save_weights(os.fspath(path))

    def _load(self, path, classes):
        path = os.fspath(path)
        sizes = _read_layer_sizes(path)
        self._check_params()
        if sizes[1:-1] != self._hidden_sizes():
            raise ValueError("{} holds a network with hidden layers {}, but hidden_layer_sizes "
                             "is {!r}.".format(path, sizes[1:-1], self.hidden_layer_sizes))
        encoder = self._encoder_for_load(sizes[-1], classes)
        arch = (tuple(sizes), self.activation, float(self.negative_slope))
        network = _new_network(arch)
        network.load_weights(path)
        if encoder is not None:
            self._encoder = encoder
            self.classes_ = encoder.classes_

        if getattr(self, "n_features_in_", sizes[0]) != sizes[0]:
            self.__dict__.pop("feature_names_in_", None)
        self.n_features_in_ = sizes[0]
        self._build(arch, network)
        self._rng = check_random_state(self.random_state)
        self._start_history()
        return self

    # ----------------------------------------------------------- pickling support

    def __getstate__(self):
        # The engine objects cannot be pickled: keep the weights as arrays instead.
        state = dict(super().__getstate__())
        network = state.pop("_network", None)
        state.pop("_graph", None)
        if network is not None:
            state["_network_weights"] = [p.data.copy() for p in network.parameters()]
        return state

    def __setstate__(self, state):
        state = dict(state)
        weights = state.pop("_network_weights", None)
        super().__setstate__(state)
        if weights is not None:
            self._build(self._arch, _new_network(self._arch))
            for param, values in zip(self._network.parameters(), weights):
                param.data = values


class MLPClassifier(ClassifierMixin, _BaseMLP):
    """Multi-layer perceptron classifier trained by the tarvok engine.

    A drop-in for ``sklearn.neural_network.MLPClassifier`` with a softmax output
    unit per class, trained on the cross-entropy. See the module docstring for an
    example and for where it differs from scikit-learn.

    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default=(100,)
        Width of each hidden layer.
    activation : {'relu', 'leaky_relu'}, default='relu'
        Activation after each hidden layer.
    negative_slope : float, default=0.01
        Slope of 'leaky_relu' for negative inputs.
    solver : {'adam', 'sgd'}, default='adam'
        Adam, or plain SGD without momentum.
    alpha : float, default=1e-4
        L2 penalty, divided by the batch size.
    batch_size : int or 'auto', default='auto'
        Rows per mini-batch; 'auto' is ``min(200, n_samples)``.
    learning_rate_init : float, default=1e-3
        Step size, constant through training.
    max_iter : int, default=200
        Most epochs per ``fit``.
    shuffle : bool, default=True
        Reshuffle the samples before each epoch.
    random_state : int, RandomState instance or None, default=None
        Seeds the weights, the shuffles and the validation split.
    tol : float, default=1e-4
        Least improvement of the loss (or validation score) that counts.
    verbose : bool, default=False
        Print one line per epoch.
    warm_start : bool, default=False
        Let ``fit`` continue from the current weights.
    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the data (stratified), stop when its
        accuracy stops improving and keep the best epoch's weights.
    validation_fraction : float, default=0.1
        Share of the data held out for early stopping.
    n_iter_no_change : int, default=10
        Training stops once more than this many epochs in a row fail to improve
        by ``tol``.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted.
    n_features_in_ : int
    feature_names_in_ : ndarray of str, present when fit on named columns.
    n_outputs_ : int
        Output units (one per class, at least two unless there is one class).
    n_layers_ : int
    coefs_, intercepts_ : lists of ndarray
        Copies of each layer's weights and biases.
    n_iter_ : int
        Epochs run.
    t_ : int
        Training samples seen.
    loss_curve_ : list of float
        Training loss per epoch.
    best_loss_ : float or None
        Lowest training loss (None with early stopping).
    validation_scores_ : list of float or None
        Validation accuracy per epoch (early stopping only).
    best_validation_score_ : float or None
    """

    _target_checks = {}

    def _make_loss(self):
        return tc.SoftmaxCrossEntropyLoss()

    def _encode_targets(self, y, fresh, classes, incremental):
        check_classification_targets(y)
        if fresh:
            if classes is None and incremental:
                raise ValueError("partial_fit needs classes= on its first call: the output "
                                 "layer has one unit per class.")
            self._encoder = LabelEncoder().fit(y if classes is None else classes)
            self.classes_ = self._encoder.classes_
        elif classes is not None and not np.array_equal(np.unique(classes), self.classes_):
            raise ValueError("classes={!r} differs from the classes {!r} the network was "
                             "built for.".format(classes, self.classes_))
        codes = self._encoder.transform(y)
        # One unit per class, and two for two classes so the softmax loss applies.
        return np.eye(len(self.classes_), dtype=np.float32)[codes], codes

    def _encoder_for_load(self, n_outputs, classes):
        if classes is None and not hasattr(self, "classes_"):
            raise ValueError("load needs classes= for an unfitted MLPClassifier: the weights "
                             "file holds no labels.")
        encoder = None if classes is None else LabelEncoder().fit(classes)
        n_classes = len(self.classes_ if encoder is None else encoder.classes_)
        if n_classes != n_outputs:
            raise ValueError("The weights file has {} outputs but there are {} classes."
                             .format(n_outputs, n_classes))
        return encoder

    def _stratify(self, codes):
        return codes

    def _validation_score(self, X_val, codes):
        return float(np.mean(self._network_outputs(X_val).argmax(axis=1) == codes))

    def fit(self, X, y):
        """Train on X (n_samples, n_features) and labels y; returns self."""
        return self._fit(X, y, incremental=False)

    def partial_fit(self, X, y, classes=None):
        """Train one epoch on X and y. The first call needs every label in `classes`."""
        return self._fit(X, y, incremental=True, classes=classes)

    def predict(self, X):
        """Most probable class label for each row of X."""
        best = self._forward(X).argmax(axis=1)
        return self.classes_[best]

    def predict_log_proba(self, X):
        """Log of the class probabilities, one column per entry of classes_."""
        scores = self._forward(X).astype(np.float64)
        scores -= scores.max(axis=1, keepdims=True)
        return scores - np.log(np.exp(scores).sum(axis=1, keepdims=True))

    def predict_proba(self, X):
        """Class probabilities, one column per entry of classes_."""
        return np.exp(self.predict_log_proba(X))

    def load(self, path, classes=None):
        """Read weights written by ``save`` and return self, ready to predict.

        The weights file holds no labels: an unfitted classifier needs `classes`,
        while a fitted one keeps its ``classes_`` unless `classes` is given.
        """
        return self._load(path, classes)


class MLPRegressor(RegressorMixin, _BaseMLP):
    """Multi-layer perceptron regressor trained by the tarvok engine.

    A drop-in for ``sklearn.neural_network.MLPRegressor``: linear outputs
    trained on the squared error, one per target column; 1-D targets, and 2-D
    targets with one column, give 1-D predictions as in scikit-learn. The
    parameters are those of ``MLPClassifier``; with ``early_stopping`` the
    validation score is R². See the module docstring for an example and for
    where it differs from scikit-learn.
    """

    _target_checks = {"multi_output": True, "y_numeric": True}
    # The engine's squared error is summed over outputs and not halved, so its
    # gradient is twice scikit-learn's.
    _loss_scale = 0.5
    _gradient_scale = 2.0

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def _make_loss(self):
        return tc.MSELoss()

    def _encode_targets(self, y, fresh, classes, incremental):
        Y = np.asarray(y, dtype=np.float32).reshape(y.shape[0], -1)
        if not np.isfinite(Y).all():
            raise ValueError("Input y holds values too large for float32.")
        if not fresh and Y.shape[1] != self.n_outputs_:
            raise ValueError("y has {} columns, but the network was built for {}."
                             .format(Y.shape[1], self.n_outputs_))
        return Y, Y

    def _encoder_for_load(self, n_outputs, classes):
        return None

    def _stratify(self, Y):
        return None

    def _validation_score(self, X_val, Y_val):
        return float(r2_score(Y_val, self._network_outputs(X_val)))

    def fit(self, X, y):
        """Train on X (n_samples, n_features) and targets y; returns self."""
        return self._fit(X, y, incremental=False)

    def partial_fit(self, X, y):
        """Train one epoch on X and y; returns self."""
        return self._fit(X, y, incremental=True)

    def predict(self, X):
        """Predicted targets, 1-D for a single output."""
        out = self._forward(X).astype(np.float64)
        return out.ravel() if out.shape[1] == 1 else out

    def load(self, path):
        """Read weights written by ``save`` and return self, ready to predict."""
        return self._load(path, None)
