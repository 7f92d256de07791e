"""scikit-learn's multi-layer perceptrons, trained by the tarvok engine.

``MLPClassifier`` and ``MLPRegressor`` take every parameter of
``sklearn.neural_network.MLPClassifier`` and ``MLPRegressor`` (scikit-learn 1.6
and later) with the same names, defaults, validation and meaning, and set the
same fitted attributes: changing the import line is all a script needs. They
work wherever a scikit-learn estimator does (pipelines, grid searches,
cross-validation, pickling).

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
    again = MLPClassifier().load("digits.tvk")   # its layer sizes and classes too

What differs from scikit-learn (see docs/estimators.md, "Switching from
scikit-learn"):

* The network computes in float32. ``coefs_``, ``intercepts_``, probabilities
  and regression predictions come back in the fitted data's float dtype.
* Extras: ``activation='leaky_relu'`` (slope ``negative_slope``),
  ``solver='adamw'`` (decoupled weight decay ``weight_decay``), ``dropout``,
  ``batch_norm`` and ``residual`` (layers beyond scikit-learn's), and
  ``save``/``load`` through the engine's weights file.
* With ``solver='lbfgs'`` a sparse ``X`` is densified for the fit (the
  stochastic solvers densify one chunk of rows at a time).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, ClassVar

try:  # the `sklearn` extra; validate_data arrived in scikit-learn 1.6
    from sklearn.utils.validation import validate_data as _validate_data  # noqa: F401
except ImportError as error:
    raise ImportError(
        "tarvok's estimators (MLPClassifier, MLPRegressor) need scikit-learn 1.6 or newer, "
        f"the `sklearn` extra ({error}). Install it with pip install 'scikit-learn>=1.6' "
        "(or build tarvok with it: pip install '.[sklearn]' in the checkout)."
    ) from error

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.metrics import accuracy_score, r2_score
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils import column_or_1d
from sklearn.utils._param_validation import StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import _check_partial_fit_first_call, type_of_target, unique_labels
from sklearn.utils.validation import check_is_fitted, validate_data

import tarvok_core as tc
from tarvok import _estimator_file
from tarvok._mlp_base import _BaseMLP, _new_network

if TYPE_CHECKING:
    from typing_extensions import Self

    from tarvok._mlp_base import Arch, FloatArray, StrPath

__all__ = ["MLPClassifier", "MLPRegressor"]

# What each of scikit-learn's target types makes of a classifier, for messages.
_TARGET_KINDS = {
    "binary": "a binary classifier (one logistic output)",
    "multiclass": "a multiclass classifier (softmax outputs)",
    "multilabel-indicator": "a multilabel classifier (a logistic output per label)",
}
# The regressor's output activation for each loss.
_LOSS_OF_OUTPUT = {"identity": "squared_error", "exp": "poisson"}


def _recorded_binarizer(path: str, recorded: list[Any], target_type: str) -> LabelBinarizer:
    """The binarizer of the classes a file records, which must make a classifier
    of the target type it records."""
    try:
        binarizer = _label_binarizer_for(recorded, target_type)
    except ValueError:  # labels no classifier is fitted on, such as 0.5 and 1.5
        binarizer = None
    if binarizer is None or binarizer.y_type_ != target_type:
        raise _estimator_file.bad_field(
            path, "classes", recorded, f"the labels of {_TARGET_KINDS[target_type]}"
        )
    return binarizer


def _label_binarizer_for(classes: Any, target_type: str | None) -> LabelBinarizer:
    """The binarizer of a classifier of `classes`. A multilabel classifier's classes
    are its label columns, 0 to n - 1; its binarizer is fitted on an indicator
    matrix of that width, as ``fit`` fits it on the targets."""
    if target_type == "multilabel-indicator":
        n_labels = len(classes)
        if n_labels >= 2 and np.array_equal(np.asarray(classes), np.arange(n_labels)):
            return LabelBinarizer().fit(np.eye(n_labels, dtype=int))
    return LabelBinarizer().fit(classes)


class _PersistentMLP(_BaseMLP):
    """Weights-file persistence, an extra of tarvok's estimators."""

    _label_binarizer: LabelBinarizer
    # The estimator's kind as files record it and messages name it.
    _FILE_KIND: ClassVar[str]

    def save(self, path: StrPath) -> None:
        """Write the network's weights to `path` in the engine's weights file format.

        After the weights (and a batch normalisation's running statistics) the
        file records what the network needs besides them (estimator kind, layer
        sizes, activation, output activation, ``batch_norm``, ``residual``, the
        dropout rates, and a classifier's classes), so that ``load`` refuses it
        where it does not fit.
        """
        check_is_fitted(self, "_network")
        _estimator_file.write(self._network.save_weights, os.fsdecode(path), self._file_record())

    def _file_record(self) -> dict[str, Any]:
        sizes, activation, negative_slope, batch_norm, residual = self._arch
        dropout = self.__dict__.get("_dropout")
        rates = [0.0] * (len(sizes) - 2) if dropout is None else list(dropout[0])
        return {
            "estimator": self._FILE_KIND,
            "layer_sizes": list(sizes),
            "activation": activation,
            "negative_slope": negative_slope,
            "out_activation": self.out_activation_,
            "batch_norm": batch_norm,
            "residual": residual,
            # The rates the network was trained with (none for L-BFGS or a loaded
            # network): they change nothing in its predictions.
            "dropout": rates,
        }

    def _output_units_for_load(
        self, path: str, n_outputs: int, classes: Any, record: dict[str, Any] | None
    ) -> LabelBinarizer | None:
        raise NotImplementedError

    def _check_record(self, path: str, record: dict[str, Any]) -> None:
        """Refuses a file whose network another kind of estimator, or another
        activation, wrote: its weights would load and predict nonsense."""
        kind = record.get("estimator")
        if kind != self._FILE_KIND:
            raise ValueError(
                f"{path} holds the network of an {kind}, which cannot be loaded into an "
                f"{self._FILE_KIND}; load it with {kind}."
            )
        activation = record.get("activation")
        if activation != self.activation:
            raise ValueError(
                f"{path} holds a network with activation={activation!r}, but this "
                f"{self._FILE_KIND} has activation={self.activation!r}; set "
                f"activation={activation!r} to load it."
            )
        slope = record.get("negative_slope")
        if activation == "leaky_relu" and slope != float(self.negative_slope):
            raise ValueError(
                f"{path} holds a leaky_relu network with negative_slope={slope!r}, but this "
                f"{self._FILE_KIND} has negative_slope={self.negative_slope!r}; set "
                f"negative_slope={slope!r} to load it."
            )

    def _check_layers(self, path: str, batch_norm: bool, record: dict[str, Any] | None) -> None:
        """Refuses a file whose network normalises or skips where this estimator's
        would not: its weights would compute something else here."""
        recorded = {"batch_norm": batch_norm}
        if record is not None:
            recorded["residual"] = bool(record.get("residual", False))
        for name, value in recorded.items():
            own = bool(getattr(self, name))
            if value != own:
                raise ValueError(
                    f"{path} holds a network with {name}={value}, but this {self._FILE_KIND} "
                    f"has {name}={own}; set {name}={value} to load it."
                )

    def _load(self, path: StrPath, classes: Any) -> Self:
        path = os.fsdecode(path)
        sizes, record, batch_norm = _estimator_file.read(path)
        self._validate_params()
        hidden_sizes = self._hidden_sizes()
        if record is not None:
            self._check_record(path, record)
        self._check_layers(path, batch_norm, record)
        # Per-layer rates must suit the file's hidden layers, which the estimator takes.
        self._dropout_rates(len(sizes) - 2, loaded_from=path)
        binarizer = self._output_units_for_load(path, sizes[-1], classes, record)
        arch: Arch = (
            tuple(sizes),
            self.activation,
            float(self.negative_slope),
            batch_norm,
            bool(self.residual),
        )
        network = _new_network(arch)
        network.load_weights(path)
        # Every weights file gives its layer sizes, as it gives the input width: the
        # network takes them, and the parameter says so, so that a clone or a
        # warm-start fit builds the network that was loaded. A value that already
        # names these widths is left as the user wrote it.
        if hidden_sizes != sizes[1:-1]:
            self.hidden_layer_sizes = tuple(sizes[1:-1])
        if binarizer is not None:
            self._label_binarizer = binarizer
            self.classes_ = binarizer.classes_
        if getattr(self, "n_features_in_", sizes[0]) != sizes[0]:
            self.__dict__.pop("feature_names_in_", None)
        self.n_features_in_ = sizes[0]
        self._dtype = getattr(self, "_dtype", np.dtype(np.float64))
        self.__dict__.pop("_dropout", None)  # the next stochastic fit makes its own
        self._build(arch, network)
        self.out_activation_ = self._output_activation()
        self.n_iter_ = 0
        self.t_ = 0
        self.loss_curve_ = []
        self.best_loss_ = np.inf
        self.validation_scores_ = None
        self.best_validation_score_ = None
        self._no_improvement_count = 0
        self._keep_best()
        return self


class MLPClassifier(ClassifierMixin, _PersistentMLP):
    """Multi-layer perceptron classifier trained by the tarvok engine.

    A drop-in for ``sklearn.neural_network.MLPClassifier``: the same parameters,
    defaults, fitted attributes and methods, with the arithmetic in float32 and
    the training loop in native code. Multiclass targets get a softmax output,
    binary and multilabel targets one logistic unit per label.

    Parameters
    ----------
    hidden_layer_sizes : array-like of int or int, default=(100,)
        Width of each hidden layer.
    activation : {'identity', 'logistic', 'tanh', 'relu', 'leaky_relu'}, default='relu'
        Hidden activation; 'leaky_relu' (slope ``negative_slope``) is a tarvok extra.
    solver : {'lbfgs', 'sgd', 'adam', 'adamw'}, default='adam'
        'adamw' (a tarvok extra) is PyTorch's AdamW: Adam with ``beta_1``,
        ``beta_2``, ``epsilon`` and ``learning_rate_init``, after a decoupled
        decay of every weight and bias by ``weight_decay``.
    alpha : float, default=1e-4
        L2 penalty on the weights (not the biases), divided by the batch's
        sample count (or sample-weight sum).
    batch_size : int or 'auto', default='auto'
    learning_rate : {'constant', 'invscaling', 'adaptive', 'cosine'}, default='constant'
        Step-size schedule: the first three are 'sgd''s, as in scikit-learn.
        'cosine' (a tarvok extra, for 'sgd' and 'adam') moves the step of every
        batch along half a cosine, from ``learning_rate_init`` down to 0 at the
        end of ``max_iter`` epochs (each fit starts it again; ``partial_fit``
        calls count as epochs of the first call's batches), natively.
    learning_rate_init : float, default=1e-3
    power_t : float, default=0.5
    max_iter : int, default=200
    shuffle : bool, default=True
    random_state : int, RandomState instance or None, default=None
        Seeds the initial weights, the shuffles and the validation split, drawn
        in scikit-learn's order.
    tol : float, default=1e-4
    verbose : bool or int, default=False
    warm_start : bool, default=False
    momentum : float, default=0.9
    nesterovs_momentum : bool, default=True
    early_stopping : bool, default=False
    validation_fraction : float, default=0.1
    beta_1, beta_2, epsilon : float, default=0.9, 0.999, 1e-8
        Adam's decay rates and stabiliser.
    n_iter_no_change : int or np.inf, default=10
    max_fun : int, default=15000
        Most loss evaluations of 'lbfgs'.
    negative_slope : float, default=0.01
        Slope of 'leaky_relu' for negative inputs (tarvok extra).
    weight_decay : float, default=0.01
        Decoupled weight decay of 'adamw': each step first multiplies every
        weight and bias by ``1 - lr * weight_decay``, lr being that step's size
        (``learning_rate_init``); ``alpha`` is still the L2 penalty added to the
        loss. Ignored by the other solvers (tarvok extra).
    dropout : float or array-like of float, default=0.0
        Inverted dropout after each hidden layer's activation: a rate in [0, 1)
        for every hidden layer, or one rate per hidden layer; a layer whose rate
        is 0 has none. Only training steps drop values: validation scores,
        ``predict`` and the ONNX export see the whole network. Each fit draws
        one seed per dropout layer from ``random_state`` after the initial
        weights and the early-stopping split, so fits repeat; needs a
        stochastic solver (tarvok extra).
    batch_norm : bool, default=False
        A batch normalisation (PyTorch's: batch statistics in training, running
        statistics with momentum 0.1 when predicting) after each hidden dense
        layer, before its activation. Training batches need at least 2 rows.
        With 'lbfgs' every evaluation normalises by the whole training set, and
        the running statistics end as that set's at the final weights (tarvok
        extra).
    residual : bool, default=False
        Skip connections: each hidden layer after the first whose width equals
        the previous one's adds that layer's output to its own (after its
        activation and dropout); other layers have none (tarvok extra).

    Attributes
    ----------
    classes_, loss_, best_loss_, loss_curve_, validation_scores_,
    best_validation_score_, t_, coefs_, intercepts_, n_features_in_,
    feature_names_in_, n_iter_, n_layers_, n_outputs_, out_activation_
        As in scikit-learn.
    """

    def __init__(
        self,
        hidden_layer_sizes: Any = (100,),
        activation: str = "relu",
        *,
        solver: str = "adam",
        alpha: float = 0.0001,
        batch_size: Any = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: Any = None,
        tol: float = 1e-4,
        verbose: Any = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: Any = 10,
        max_fun: int = 15000,
        negative_slope: float = 0.01,
        weight_decay: float = 0.01,
        dropout: Any = 0.0,
        batch_norm: bool = False,
        residual: bool = False,
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.negative_slope = negative_slope
        self.weight_decay = weight_decay
        self.dropout = dropout
        self.batch_norm = batch_norm
        self.residual = residual

    classes_: Any
    _FILE_KIND = "MLPClassifier"

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse=["csr", "csc"],
            multi_output=True,
            dtype=(np.float64, np.float32),
            reset=reset,
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if not hasattr(self, "classes_") or (not self.warm_start and not incremental):
            self._label_binarizer = LabelBinarizer()
            self._label_binarizer.fit(y)
            self.classes_ = self._label_binarizer.classes_
        else:
            classes = unique_labels(y)
            if self.warm_start:
                if set(classes) != set(self.classes_):
                    raise ValueError(
                        "warm_start can only be used where `y` has the same "
                        "classes as in the previous call to fit. Previously "
                        f"got {self.classes_}, `y` has {classes}"
                    )
            elif len(np.setdiff1d(classes, self.classes_, assume_unique=True)):
                raise ValueError(
                    "`y` has classes not in `self.classes_`. "
                    f"`self.classes_` has {self.classes_}. 'y' has {classes}."
                )
        return X, self._label_binarizer.transform(y).astype(bool)

    def _output_activation(self) -> str:
        return "softmax" if self._label_binarizer.y_type_ == "multiclass" else "logistic"

    def _make_loss(self) -> tc.Loss:
        if self.out_activation_ == "softmax":
            return tc.SoftmaxCrossEntropyLoss()
        return tc.BinaryCrossEntropyLoss()

    def _labels_for_validation(self, y_val: Any) -> Any:
        return self._label_binarizer.inverse_transform(y_val)

    def _score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        return self._score_with_function(X, y, sample_weight, accuracy_score)

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Fit the model to data matrix X (dense or sparse) and target(s) y."""
        return self._fit(X, y, sample_weight=sample_weight, incremental=False)

    @available_if(lambda est: est._check_solver())
    def partial_fit(self, X: Any, y: Any, sample_weight: Any = None, classes: Any = None) -> Self:
        """Update the model with a single epoch over the given data.

        The first call needs ``classes`` (all labels that will ever occur), unless
        y is a multilabel indicator matrix. Only for the stochastic solvers.
        """
        if _check_partial_fit_first_call(self, classes):
            self._label_binarizer = LabelBinarizer()
            if type_of_target(y).startswith("multilabel"):
                self._label_binarizer.fit(y)
            else:
                self._label_binarizer.fit(classes)
        return self._fit(X, y, sample_weight=sample_weight, incremental=True)

    def _predict(self, X: Any, check_input: bool = True) -> Any:
        y_pred = self._forward_pass_fast(X, check_input=check_input)
        if self.n_outputs_ == 1:
            y_pred = y_pred.ravel()
        return self._label_binarizer.inverse_transform(y_pred)

    def predict(self, X: Any) -> Any:
        """Predicted class labels (an indicator matrix for multilabel targets)."""
        self._check_fitted()
        return self._predict(X)

    def predict_proba(self, X: Any) -> FloatArray:
        """Class probabilities, one column per entry of classes_."""
        self._check_fitted()
        y_pred = self._forward_pass_fast(X)
        if self.n_outputs_ == 1:
            y_pred = y_pred.ravel()
        if y_pred.ndim == 1:
            return np.vstack([1 - y_pred, y_pred]).T
        return y_pred

    def predict_log_proba(self, X: Any) -> FloatArray:
        """Natural logarithm of predict_proba."""
        y_prob = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(y_prob, out=y_prob)

    def _file_record(self) -> dict[str, Any]:
        return {
            **super()._file_record(),
            "target_type": self._label_binarizer.y_type_,
            "classes": _estimator_file.labels_for_record(self.classes_),
        }

    def _output_units_for_load(
        self, path: str, n_outputs: int, classes: Any, record: dict[str, Any] | None
    ) -> LabelBinarizer:
        # The record's fields have been checked by _estimator_file.read.
        recorded = None if record is None else record["classes"]
        target_type = None if record is None else record["target_type"]
        if classes is not None:
            binarizer = _label_binarizer_for(classes, target_type)
            given = "classes= gives"
        elif hasattr(self, "classes_"):
            binarizer = self._label_binarizer
            given = "this MLPClassifier's classes_ are"
        elif record is not None and recorded is not None:
            binarizer = _recorded_binarizer(path, recorded, record["target_type"])
            given = "the file's classes are"
        else:
            where = (
                "a weights file without the estimator's record"
                if record is None
                else "labels that its record cannot hold"
            )
            raise ValueError(
                "load needs classes= for an unfitted MLPClassifier here: the labels the "
                f"network was trained on, which {path} does not record ({where})."
            )
        n_classes = len(binarizer.classes_)
        expected = 1 if binarizer.y_type_ == "binary" else n_classes
        if expected != n_outputs:
            raise ValueError(
                f"The weights file has {n_outputs} outputs but {n_classes} classes need {expected}."
            )
        if target_type is not None and target_type != binarizer.y_type_:
            raise ValueError(
                f"{path} holds {_TARGET_KINDS.get(target_type, target_type)}, but {given} "
                f"{_estimator_file.labels_text(binarizer.classes_.tolist())}, which make "
                f"{_TARGET_KINDS.get(binarizer.y_type_, binarizer.y_type_)}."
            )
        if recorded is not None and not _estimator_file.same_labels(
            binarizer.classes_.tolist(), recorded
        ):
            raise ValueError(
                f"{path} holds a classifier of the classes "
                f"{_estimator_file.labels_text(recorded)}, but {given} "
                f"{_estimator_file.labels_text(binarizer.classes_.tolist())}."
            )
        return binarizer

    def load(self, path: StrPath, classes: Any = None) -> Self:
        """Read weights written by ``save`` and return self, ready to predict.

        The network takes the file's layer sizes (``hidden_layer_sizes`` becomes
        the file's hidden widths). An unfitted classifier takes the classes the
        file records, a fitted one keeps its ``classes_``, and `classes`, if given,
        is taken instead of either; it is needed only where the file records no
        classes (a file of ``Module.save_weights``, or labels that JSON cannot
        hold). A file that records another activation, another kind of estimator,
        or classes other than those given or kept is refused.
        """
        return self._load(path, classes)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class MLPRegressor(RegressorMixin, _PersistentMLP):
    """Multi-layer perceptron regressor trained by the tarvok engine.

    A drop-in for ``sklearn.neural_network.MLPRegressor``: identity outputs on
    the squared error, or exp outputs on the Poisson deviance with
    ``loss='poisson'``; one output per target column. The other parameters and
    attributes are those of ``MLPClassifier`` (without ``classes_``).
    """

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        **_BaseMLP._parameter_constraints,
        "loss": [StrOptions({"squared_error", "poisson"})],
    }

    def __init__(
        self,
        loss: str = "squared_error",
        hidden_layer_sizes: Any = (100,),
        activation: str = "relu",
        *,
        solver: str = "adam",
        alpha: float = 0.0001,
        batch_size: Any = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: Any = None,
        tol: float = 1e-4,
        verbose: Any = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: Any = 10,
        max_fun: int = 15000,
        negative_slope: float = 0.01,
        weight_decay: float = 0.01,
        dropout: Any = 0.0,
        batch_norm: bool = False,
        residual: bool = False,
    ) -> None:
        self.loss = loss
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.negative_slope = negative_slope
        self.weight_decay = weight_decay
        self.dropout = dropout
        self.batch_norm = batch_norm
        self.residual = residual

    _FILE_KIND = "MLPRegressor"

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse=["csr", "csc"],
            multi_output=True,
            y_numeric=True,
            dtype=(np.float64, np.float32),
            reset=reset,
        )
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        return X, y

    def _output_activation(self) -> str:
        return "exp" if self.loss == "poisson" else "identity"

    def _make_loss(self) -> tc.Loss:
        return tc.PoissonLoss() if self.out_activation_ == "exp" else tc.SquaredErrorLoss()

    def _score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        return self._score_with_function(X, y, sample_weight, r2_score)

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Fit the model to data matrix X (dense or sparse) and target(s) y."""
        return self._fit(X, y, sample_weight=sample_weight, incremental=False)

    @available_if(lambda est: est._check_solver())
    def partial_fit(self, X: Any, y: Any, sample_weight: Any = None) -> Self:
        """Update the model with a single epoch over the given data (stochastic solvers)."""
        return self._fit(X, y, sample_weight=sample_weight, incremental=True)

    def _predict(self, X: Any, check_input: bool = True) -> FloatArray:
        y_pred = self._forward_pass_fast(X, check_input=check_input)
        if y_pred.shape[1] == 1:
            return y_pred.ravel()
        return y_pred

    def predict(self, X: Any) -> FloatArray:
        """Predicted targets, 1-D for a single output."""
        self._check_fitted()
        return self._predict(X)

    def _output_units_for_load(
        self, path: str, n_outputs: int, classes: Any, record: dict[str, Any] | None
    ) -> None:
        recorded = None if record is None else str(record["out_activation"])
        if recorded is not None and recorded != self._output_activation():
            loss = _LOSS_OF_OUTPUT.get(recorded, "?")
            raise ValueError(
                f"{path} holds a network with {recorded} outputs (loss={loss!r}), but this "
                f"MLPRegressor has loss={self.loss!r}; set loss={loss!r} to load it."
            )

    def load(self, path: StrPath) -> Self:
        """Read weights written by ``save`` and return self, ready to predict.

        The network takes the file's layer sizes (``hidden_layer_sizes`` becomes
        the file's hidden widths). A file that records another activation, another
        loss or another kind of estimator is refused.
        """
        return self._load(path, None)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
