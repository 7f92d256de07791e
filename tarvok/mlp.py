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
  pickling keeps the whole estimator, Adam's moment estimates included, so a
  ``partial_fit`` after an unpickle (in this process or another) goes on exactly
  as it would have without the round trip. A ``load`` starts Adam afresh.
"""

from __future__ import annotations

import numbers
import os
import struct
import threading
import warnings
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Literal, Union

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
from tarvok import _state

if TYPE_CHECKING:
    # Only the type checker reads these: numpy.typing.NDArray is newer than the
    # oldest NumPy we support, and Self is not in typing before Python 3.11.
    import numpy.typing as npt
    from sklearn.utils import Tags
    from typing_extensions import Self

    Float32Array = npt.NDArray[np.float32]
    Float64Array = npt.NDArray[np.float64]
    # Labels: class codes for the classifier, the target rows for the regressor.
    LabelArray = npt.NDArray[Any]
    StrPath = Union[str, os.PathLike[str]]
    # (layer sizes, activation, negative slope): what a network's shape depends on.
    Arch = tuple[tuple[int, ...], str, float]

__all__ = ["MLPClassifier", "MLPRegressor"]

_ACTIVATIONS = ("relu", "leaky_relu")
_SOLVERS = ("adam", "sgd")
# The engine's generator is shared by the whole process. These estimators draw
# from it only to build layers, right after seeding it and inside this lock, so
# fits running in other threads cannot take draws meant for each other.
_ENGINE_RNG = threading.Lock()


class _Network(tc.Module):
    """Dense layers with the hidden activation between consecutive ones; the last
    layer's raw outputs are the class scores or the regression values."""

    _inference_graph: tc.InferenceGraph | None = None

    def __init__(self, layer_sizes: Sequence[int], activation: str, negative_slope: float) -> None:
        super().__init__()
        self.steps: list[tc.Layer] = []
        last = len(layer_sizes) - 2
        for i, (n_in, n_out) in enumerate(zip(layer_sizes[:-1], layer_sizes[1:])):
            self.steps.append(self.add_module(tc.DenseLayer(n_in, n_out)))
            if i < last:
                act = (
                    tc.ReLULayer()
                    if activation == "relu"
                    else tc.LeakyReLULayer(float(negative_slope))
                )
                self.steps.append(self.add_module(act))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        for step in self.steps:
            x = step(tape, x)
        return x


def _engine_seed(rng: np.random.RandomState) -> int:
    return int(rng.randint(0, 2**32, dtype=np.uint64))


def _new_network(arch: Arch, seed: int | None = None) -> _Network:
    """A network of the given (layer sizes, activation, slope); its weights are
    Glorot-uniform draws of the engine generator seeded with `seed`."""
    with _ENGINE_RNG:
        if seed is not None:
            tc.set_seed(seed)
        return _Network(*arch)


def _read_layer_sizes(path: str) -> list[int]:
    """Layer widths of the dense network stored in an engine weights file
    (u64 count, then per tensor i64 rows, i64 cols and the float32 values)."""

    def bad(reason: str) -> ValueError:
        return ValueError(f"{path} is not the weights file of a dense network: {reason}.")

    shapes: list[tuple[int, int]] = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(8)
        if len(head) < 8:
            raise bad("it is truncated")
        (count,) = struct.unpack("<Q", head)
        # A tensor record takes at least 16 bytes, which bounds a sane count.
        if count == 0 or count % 2 or count > size // 16:
            raise bad(f"it holds {count} tensors, not one weight matrix and one bias per layer")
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
            raise bad(f"its tensor shapes {shapes} do not chain into dense layers")
        sizes.append(cols)
    return sizes


class _BaseMLP(BaseEstimator):
    """Fitting, prediction and persistence shared by the classifier and the
    regressor; subclasses say how targets become output rows."""

    # Multiplies the engine's loss to give the reported one.
    _loss_scale: ClassVar[float] = 1.0
    # How much steeper the engine's loss is than scikit-learn's for this task; the
    # L2 coefficient and the SGD step are adjusted so the updates match.
    _gradient_scale: ClassVar[float] = 1.0
    # Keyword arguments for validate_data that say what targets the task takes.
    _target_checks: ClassVar[dict[str, bool]]

    # Set by fit and load, never in __init__: scikit-learn tells a fitted estimator
    # by the presence of these, so they are declared here without values.
    n_features_in_: int
    n_outputs_: int
    n_layers_: int
    n_iter_: int
    t_: int
    loss_curve_: list[float]
    best_loss_: float | None
    validation_scores_: list[float] | None
    best_validation_score_: float | None
    _arch: Arch
    _network: _Network
    _graph: tc.JITGraph | None
    _optimizer: tc.Optimizer
    _optimizer_state: _state.OptimizerState
    _rng: np.random.RandomState
    _no_improvement_count: int

    def __init__(
        self,
        hidden_layer_sizes: int | Iterable[int] = (100,),
        activation: Literal["relu", "leaky_relu"] = "relu",
        *,
        negative_slope: float = 0.01,
        solver: Literal["adam", "sgd"] = "adam",
        alpha: float = 0.0001,
        batch_size: int | Literal["auto"] = "auto",
        learning_rate_init: float = 0.001,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: int | np.random.RandomState | None = None,
        tol: float = 1e-4,
        verbose: bool | int = False,
        warm_start: bool = False,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 10,
    ) -> None:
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

    # ------------------------------------------------------------ task-specific

    def _make_loss(self) -> tc.Loss:
        raise NotImplementedError

    def _encode_targets(
        self, y: npt.NDArray[Any], fresh: bool, classes: npt.ArrayLike | None, incremental: bool
    ) -> tuple[Float32Array, LabelArray]:
        """The output rows to train on, and the labels the validation score and
        the stratified split read."""
        raise NotImplementedError

    def _encoder_for_load(self, n_outputs: int, classes: npt.ArrayLike | None) -> Any:
        raise NotImplementedError

    def _stratify(self, labels: LabelArray) -> LabelArray | None:
        raise NotImplementedError

    def _validation_score(self, X_val: Float32Array, labels_val: LabelArray) -> float:
        raise NotImplementedError

    # ----------------------------------------------------------------- parameters

    def _hidden_sizes(self) -> list[int]:
        # Checked here, so it may hold anything a user passed.
        sizes: Any = self.hidden_layer_sizes
        if isinstance(sizes, numbers.Integral):
            sizes = [sizes]
        try:
            sizes = list(sizes)
        except TypeError:
            sizes = None
        if sizes is None or not all(
            isinstance(s, numbers.Integral) and not isinstance(s, bool) and int(s) > 0
            for s in sizes
        ):
            raise ValueError(
                "hidden_layer_sizes must be a positive integer or a sequence of "
                f"them, got {self.hidden_layer_sizes!r}."
            )
        return [int(s) for s in sizes]

    def _check_params(self) -> None:
        def require(ok: bool, name: str, what: str) -> None:
            if not ok:
                raise ValueError(f"{name} must be {what}, got {getattr(self, name)!r}.")

        def integer(v: object) -> bool:
            return isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))

        def real(v: object) -> bool:
            return bool(
                isinstance(v, numbers.Real)
                and not isinstance(v, (bool, np.bool_))
                and np.isfinite(np.asarray(v))
            )

        self._hidden_sizes()
        require(self.activation in _ACTIVATIONS, "activation", "'relu' or 'leaky_relu'")
        require(real(self.negative_slope), "negative_slope", "a finite number")
        require(self.solver in _SOLVERS, "solver", "'adam' or 'sgd'")
        require(real(self.alpha) and self.alpha >= 0, "alpha", "a number >= 0")
        require(
            self.batch_size == "auto"
            if isinstance(self.batch_size, str)
            else integer(self.batch_size) and self.batch_size >= 1,
            "batch_size",
            "'auto' or an integer >= 1",
        )
        require(
            real(self.learning_rate_init) and self.learning_rate_init > 0,
            "learning_rate_init",
            "a number > 0",
        )
        require(integer(self.max_iter) and self.max_iter >= 1, "max_iter", "an integer >= 1")
        require(real(self.tol) and self.tol >= 0, "tol", "a number >= 0")
        require(
            integer(self.n_iter_no_change) and self.n_iter_no_change >= 1,
            "n_iter_no_change",
            "an integer >= 1",
        )
        require(
            real(self.validation_fraction) and 0 < self.validation_fraction < 1,
            "validation_fraction",
            "a number strictly between 0 and 1",
        )
        for name in ("shuffle", "warm_start", "early_stopping"):
            require(isinstance(getattr(self, name), (bool, np.bool_)), name, "True or False")
        require(
            isinstance(self.verbose, (bool, np.bool_, numbers.Integral)),
            "verbose",
            "True, False or an integer",
        )

    # ------------------------------------------------------------------- training

    def _fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        incremental: bool,
        classes: npt.ArrayLike | None = None,
    ) -> Self:
        self._check_params()
        if incremental and self.early_stopping:
            raise ValueError(
                "partial_fit cannot stop early: it trains one epoch per call. "
                "Set early_stopping=False, or use fit."
            )
        fresh = not hasattr(self, "_network") or not (incremental or self.warm_start)
        X_fit: Float32Array
        X_fit, y_fit = validate_data(
            self, X, y, reset=fresh, dtype=np.float32, order="C", **self._target_checks
        )
        Y, labels = self._encode_targets(y_fit, fresh, classes, incremental)

        arch: Arch = (
            (X_fit.shape[1], *self._hidden_sizes(), Y.shape[1]),
            self.activation,
            float(self.negative_slope),
        )
        if fresh:
            self._rng = check_random_state(self.random_state)
            self._build(arch, _new_network(arch, _engine_seed(self._rng)))
            self._start_history()
        elif arch != self._arch:
            raise ValueError(
                f"The fitted network has layer sizes {list(self._arch[0])} and activation "
                f"{self._arch[1]!r}, but the parameters and data now ask for {list(arch[0])} "
                f"and {arch[1]!r}; set warm_start=False to start over."
            )

        if incremental:
            if self.best_loss_ is None:  # the last fit monitored a validation score
                self._start_monitoring(early_stopping=False)
            self._run_epochs(X_fit, Y, labels, epochs=1, early_stopping=False, keep_graph=True)
        else:
            self._start_monitoring(self.early_stopping)
            self._run_epochs(X_fit, Y, labels, self.max_iter, self.early_stopping, keep_graph=False)
        return self

    def _build(self, arch: Arch, network: _Network) -> None:
        self._arch = arch
        self._network = network
        self._graph = None
        # A new network starts a new optimizer too (an unpickled one is not used).
        self.__dict__.pop("_optimizer_state", None)
        self.n_outputs_ = arch[0][-1]
        self.n_layers_ = len(arch[0])

    def _start_history(self) -> None:
        self.n_iter_ = 0
        self.t_ = 0
        self.loss_curve_ = []
        self._start_monitoring(early_stopping=False)

    def _start_monitoring(self, early_stopping: bool) -> None:
        self._no_improvement_count = 0
        if early_stopping:
            self.best_loss_ = None
            self.validation_scores_ = []
            self.best_validation_score_ = -np.inf
        else:
            self.best_loss_ = np.inf
            self.validation_scores_ = None
            self.best_validation_score_ = None

    def _batch_rows(self, n_samples: int) -> int:
        if self.batch_size == "auto":
            return min(200, n_samples)
        if self.batch_size > n_samples:
            warnings.warn(
                f"batch_size={self.batch_size} is larger than the {n_samples} training "
                f"samples; each epoch is one batch of {n_samples}.",
                UserWarning,
                # Attributed to this module, as scikit-learn's estimators attribute
                # theirs, so that filters naming the module keep matching.
                stacklevel=1,
            )
            return n_samples
        return int(self.batch_size)

    def _make_graph(self, batch_rows: int) -> tc.JITGraph:
        lr = float(self.learning_rate_init)
        optimizer: tc.Optimizer = (
            tc.Adam(lr) if self.solver == "adam" else tc.SGD(lr / self._gradient_scale)
        )
        # scikit-learn divides the penalty by the batch's sample count.
        l2 = self._gradient_scale * float(self.alpha) / batch_rows
        regularizer = tc.L2Regularizer(l2) if l2 > 0 else None
        self._optimizer = optimizer
        return tc.JITGraph(self._network, optimizer, self._make_loss(), regularizer)

    def _run_epochs(
        self,
        X: Float32Array,
        Y: Float32Array,
        labels: LabelArray,
        epochs: int,
        early_stopping: bool,
        keep_graph: bool,
    ) -> None:
        held_out: tuple[Float32Array, LabelArray] | None = None
        if early_stopping:
            X, Y, held_out = self._hold_out_validation_set(X, Y, labels)
        n_samples = X.shape[0]
        batch_rows = self._batch_rows(n_samples)
        # The short last batch of an epoch gets a loader of its own: the engine
        # reports the mean of its batch losses, and the epoch's loss weighs each
        # batch by its rows as scikit-learn does.
        n_full = n_samples - n_samples % batch_rows
        parts = [(a, b) for a, b in ((0, n_full), (n_full, n_samples)) if b > a]
        loaders: list[tc.DataLoader] | None = None
        best_weights: list[Float32Array] | None = None

        for epoch in range(epochs):
            loaders = self._epoch_loaders(X, Y, batch_rows, parts, loaders)
            loss = self._run_epoch(loaders, parts, batch_rows, epoch == 0 and not keep_graph)
            self._record_epoch(loss, n_samples)
            message = f"Epoch {self.n_iter_}: loss {loss:.8f}"
            if held_out is None:
                self._monitor_loss(loss)
            else:
                score = self._validation_score(*held_out)
                message += f", validation score {score:.6f}"
                if self._monitor_validation_score(score):
                    best_weights = [p.data.copy() for p in self._network.parameters()]
            if self.verbose:
                print(message, flush=True)
            if self._no_improvement_count > self.n_iter_no_change:
                if self.verbose:
                    print(
                        f"No improvement above tol={self.tol} for {self.n_iter_no_change} "
                        "epochs in a row: stopping.",
                        flush=True,
                    )
                break
        else:
            # partial_fit, the caller that keeps the graph, trains one epoch per call by
            # design: only fit can run out of epochs.
            if not keep_graph:
                watched = "validation score" if early_stopping else "training loss"
                warnings.warn(
                    f"Stopped at max_iter={epochs} epochs while the {watched} was still "
                    "improving; raise max_iter or tol.",
                    ConvergenceWarning,
                    stacklevel=1,
                )

        if best_weights is not None:
            for param, values in zip(self._network.parameters(), best_weights):
                param.data = values

    def _hold_out_validation_set(
        self, X: Float32Array, Y: Float32Array, labels: LabelArray
    ) -> tuple[Float32Array, Float32Array, tuple[Float32Array, LabelArray]]:
        """The training rows, and the (inputs, labels) of the early-stopping
        validation set split off from them with the estimator's generator."""
        X, X_val, Y, _, _, labels_val = train_test_split(
            X,
            Y,
            labels,
            test_size=self.validation_fraction,
            random_state=self._rng,
            stratify=self._stratify(labels),
        )
        if X_val.shape[0] < 2:
            raise ValueError(
                f"The early-stopping validation set has {X_val.shape[0]} sample(s); it needs "
                "at least 2. Raise validation_fraction or add samples."
            )
        return X, Y, (X_val, labels_val)

    def _epoch_loaders(
        self,
        X: Float32Array,
        Y: Float32Array,
        batch_rows: int,
        parts: list[tuple[int, int]],
        loaders: list[tc.DataLoader] | None,
    ) -> list[tc.DataLoader]:
        """One loader per part of the rows, in this epoch's order; `loaders` are
        the last epoch's, reused when the order does not change."""
        if self.shuffle:
            order = self._rng.permutation(X.shape[0])
            X, Y = X[order], Y[order]
        elif loaders is not None:
            for loader in loaders:
                loader.reset()
            return loaders
        return [tc.DataLoader(X[a:b], Y[a:b], batch_rows, shuffle=False) for a, b in parts]

    def _run_epoch(
        self,
        loaders: list[tc.DataLoader],
        parts: list[tuple[int, int]],
        batch_rows: int,
        new_graph: bool,
    ) -> float:
        """Train on every batch once and return the epoch's loss. With `new_graph`,
        or before any graph exists, the first batch is traced into a new one,
        which starts the optimizer's state afresh."""
        graph = None if new_graph else self._graph
        n_samples = parts[-1][1]  # the parts cover the rows in order
        summed = 0.0
        for loader, (a, b) in zip(loaders, parts):
            total, batches = 0.0, 0
            if graph is None:
                graph = self._make_graph(batch_rows)
                # An unpickled estimator's optimizer state, used by the first graph
                # that continues its training (a plain fit starts afresh).
                saved = self.__dict__.pop("_optimizer_state", None)
                total, batches = _state.trace(
                    graph, loader, self._optimizer, self._network, None if new_graph else saved
                )
                self._graph = graph
            rest, more = graph.fast_loop(loader)
            summed += (total + rest) / (batches + more) * (b - a)
        return self._loss_scale * summed / n_samples

    def _record_epoch(self, loss: float, n_samples: int) -> None:
        self.n_iter_ += 1
        self.t_ += n_samples
        self.loss_curve_.append(loss)
        if not np.isfinite(loss):
            raise ValueError(
                f"Training diverged: the loss is {loss} after epoch {self.n_iter_}. Scale the "
                "inputs (for example with StandardScaler) or lower learning_rate_init."
            )

    def _monitor_loss(self, loss: float) -> None:
        best = self.best_loss_
        assert best is not None, "monitoring a validation score, not the loss"
        self._update_no_improvement_count(stalled=loss > best - self.tol)
        self.best_loss_ = min(best, loss)

    def _monitor_validation_score(self, score: float) -> bool:
        """Record the epoch's validation score; True when it is the best yet."""
        scores, best = self.validation_scores_, self.best_validation_score_
        assert scores is not None and best is not None, "monitoring the loss, not a score"
        scores.append(score)
        self._update_no_improvement_count(stalled=score < best + self.tol)
        if score > best:
            self.best_validation_score_ = score
            return True
        return False

    def _update_no_improvement_count(self, stalled: bool) -> None:
        self._no_improvement_count = self._no_improvement_count + 1 if stalled else 0

    @property
    def coefs_(self) -> list[Float32Array]:
        """Weight matrices, (n_in, n_out) per layer: float32 copies."""
        check_is_fitted(self)
        return [p.data.copy() for p in self._network.parameters()[0::2]]

    @property
    def intercepts_(self) -> list[Float32Array]:
        """Bias vectors, (n_out,) per layer: float32 copies."""
        check_is_fitted(self)
        return [p.data[0].copy() for p in self._network.parameters()[1::2]]

    # ----------------------------------------------------------------- prediction

    def _forward(self, X: npt.ArrayLike) -> Float32Array:
        check_is_fitted(self)
        X_checked: Float32Array = validate_data(self, X, reset=False, dtype=np.float32, order="C")
        return self._network_outputs(X_checked)

    def _network_outputs(self, X: Float32Array) -> Float32Array:
        # The network's compiled inference graph, traced on first use. It lives on the
        # network object, so a new network (refit, load, unpickle) starts afresh. Each
        # row's outputs depend on that row alone, whatever else is predicted with it.
        graph = self._network._inference_graph
        if graph is None:
            graph = tc.InferenceGraph(self._network)
            self._network._inference_graph = graph
        return graph.predict(X)

    # ---------------------------------------------------------------- persistence

    def save(self, path: StrPath) -> None:
        """Write the network's weights to `path` in the engine's weights file format.

        The file holds the weights only; ``load`` reads it back into an estimator
        with the same ``hidden_layer_sizes``.
        """
        check_is_fitted(self)
        self._network.save_weights(os.fspath(path))

    def _load(self, path: StrPath, classes: npt.ArrayLike | None) -> Self:
        path = os.fspath(path)
        sizes = _read_layer_sizes(path)
        self._check_params()
        if sizes[1:-1] != self._hidden_sizes():
            raise ValueError(
                f"{path} holds a network with hidden layers {sizes[1:-1]}, but "
                f"hidden_layer_sizes is {self.hidden_layer_sizes!r}."
            )
        encoder = self._encoder_for_load(sizes[-1], classes)
        arch: Arch = (tuple(sizes), self.activation, float(self.negative_slope))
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

    def __getstate__(self) -> dict[str, Any]:
        # The engine objects cannot be pickled: keep the weights and the optimizer's
        # state as arrays instead.
        state = dict(super().__getstate__())
        network = state.pop("_network", None)
        optimizer = state.pop("_optimizer", None)
        if state.pop("_graph", None) is not None:
            # Still pending from an earlier unpickle otherwise, and kept as it is.
            state["_optimizer_state"] = _state.capture(optimizer)
        if network is not None:
            state["_network_weights"] = [p.data.copy() for p in network.parameters()]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        weights = state.pop("_network_weights", None)
        optimizer_state = state.pop("_optimizer_state", None)
        super().__setstate__(state)
        if weights is not None:
            self._build(self._arch, _new_network(self._arch))
            for param, values in zip(self._network.parameters(), weights):
                param.data = values
            if optimizer_state is not None:
                self._optimizer_state = optimizer_state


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

    _target_checks: ClassVar[dict[str, bool]] = {}

    classes_: LabelArray
    _encoder: LabelEncoder

    def _make_loss(self) -> tc.Loss:
        return tc.SoftmaxCrossEntropyLoss()

    def _encode_targets(
        self, y: npt.NDArray[Any], fresh: bool, classes: npt.ArrayLike | None, incremental: bool
    ) -> tuple[Float32Array, LabelArray]:
        check_classification_targets(y)
        if fresh:
            if classes is None and incremental:
                raise ValueError(
                    "partial_fit needs classes= on its first call: the output "
                    "layer has one unit per class."
                )
            self._encoder = LabelEncoder().fit(y if classes is None else classes)
            self.classes_ = self._encoder.classes_
        elif classes is not None and not np.array_equal(np.unique(classes), self.classes_):
            raise ValueError(
                f"classes={classes!r} differs from the classes {self.classes_!r} the network "
                "was built for."
            )
        codes: LabelArray = self._encoder.transform(y)
        # One unit per class, and two for two classes so the softmax loss applies.
        return np.eye(len(self.classes_), dtype=np.float32)[codes], codes

    def _encoder_for_load(self, n_outputs: int, classes: npt.ArrayLike | None) -> Any:
        if classes is None and not hasattr(self, "classes_"):
            raise ValueError(
                "load needs classes= for an unfitted MLPClassifier: the weights "
                "file holds no labels."
            )
        encoder = None if classes is None else LabelEncoder().fit(classes)
        n_classes = len(self.classes_ if encoder is None else encoder.classes_)
        if n_classes != n_outputs:
            raise ValueError(
                f"The weights file has {n_outputs} outputs but there are {n_classes} classes."
            )
        return encoder

    def _stratify(self, labels: LabelArray) -> LabelArray | None:
        return labels

    def _validation_score(self, X_val: Float32Array, labels_val: LabelArray) -> float:
        return float(np.mean(self._network_outputs(X_val).argmax(axis=1) == labels_val))

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> Self:
        """Train on X (n_samples, n_features) and labels y; returns self."""
        return self._fit(X, y, incremental=False)

    def partial_fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, classes: npt.ArrayLike | None = None
    ) -> Self:
        """Train one epoch on X and y. The first call needs every label in `classes`."""
        return self._fit(X, y, incremental=True, classes=classes)

    def predict(self, X: npt.ArrayLike) -> LabelArray:
        """Most probable class label for each row of X."""
        best = self._forward(X).argmax(axis=1)
        labels: LabelArray = self.classes_[best]
        return labels

    def predict_log_proba(self, X: npt.ArrayLike) -> Float64Array:
        """Log of the class probabilities, one column per entry of classes_."""
        scores = self._forward(X).astype(np.float64)
        scores -= scores.max(axis=1, keepdims=True)
        log_norm: Float64Array = np.log(np.exp(scores).sum(axis=1, keepdims=True))
        return scores - log_norm

    def predict_proba(self, X: npt.ArrayLike) -> Float64Array:
        """Class probabilities, one column per entry of classes_."""
        return np.exp(self.predict_log_proba(X))

    def load(self, path: StrPath, classes: npt.ArrayLike | None = None) -> Self:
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

    _target_checks: ClassVar[dict[str, bool]] = {"multi_output": True, "y_numeric": True}
    # The engine's squared error is summed over outputs and not halved, so its
    # gradient is twice scikit-learn's.
    _loss_scale = 0.5
    _gradient_scale = 2.0

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def _make_loss(self) -> tc.Loss:
        return tc.MSELoss()

    def _encode_targets(
        self, y: npt.NDArray[Any], fresh: bool, classes: npt.ArrayLike | None, incremental: bool
    ) -> tuple[Float32Array, LabelArray]:
        Y = np.asarray(y, dtype=np.float32).reshape(y.shape[0], -1)
        if not np.isfinite(Y).all():
            raise ValueError("Input y holds values too large for float32.")
        if not fresh and Y.shape[1] != self.n_outputs_:
            raise ValueError(
                f"y has {Y.shape[1]} columns, but the network was built for {self.n_outputs_}."
            )
        return Y, Y

    def _encoder_for_load(self, n_outputs: int, classes: npt.ArrayLike | None) -> Any:
        return None

    def _stratify(self, labels: LabelArray) -> LabelArray | None:
        return None

    def _validation_score(self, X_val: Float32Array, labels_val: LabelArray) -> float:
        return float(r2_score(labels_val, self._network_outputs(X_val)))

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> Self:
        """Train on X (n_samples, n_features) and targets y; returns self."""
        return self._fit(X, y, incremental=False)

    def partial_fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> Self:
        """Train one epoch on X and y; returns self."""
        return self._fit(X, y, incremental=True)

    def predict(self, X: npt.ArrayLike) -> Float64Array:
        """Predicted targets, 1-D for a single output."""
        out = self._forward(X).astype(np.float64)
        return out.ravel() if out.shape[1] == 1 else out

    def load(self, path: StrPath) -> Self:
        """Read weights written by ``save`` and return self, ready to predict."""
        return self._load(path, None)
