"""Training and prediction shared by tarvok's MLPClassifier and MLPRegressor.

The estimators follow scikit-learn's ``sklearn.neural_network`` step by step
(parameter checks, weight initialisation, shuffles, validation split, stopping
rules, warnings and verbose lines), so that the same settings and the same
``random_state`` give the same run up to float32 arithmetic. What the tarvok
engine takes over is the arithmetic: every mini-batch epoch is replayed natively
by a traced graph, and L-BFGS evaluates the full-batch loss and gradient
natively.
"""

from __future__ import annotations

import numbers
import os
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Union

import numpy as np
import scipy.optimize
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, InvalidParameterError, Options, StrOptions
from sklearn.utils.optimize import _check_optimize_result
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

import tarvok_core as tc
from tarvok import _state
from tarvok._stochastic_run import (
    SPARSE_CHUNK_ROWS,
    StochasticRun,
    as_float32,
    dense_rows,
    require_batch_norm_rows,
)
from tarvok._stochastic_run import STOCHASTIC_SOLVERS as _STOCHASTIC_SOLVERS

try:  # SciPy 1.15 dropped L-BFGS-B's iprint; scikit-learn passes it only before.
    from sklearn.utils.fixes import _get_additional_lbfgs_options_dict
except ImportError:  # pragma: no cover - older scikit-learn

    def _get_additional_lbfgs_options_dict(key: str, value: Any) -> dict[str, Any]:
        return {key: value}


if TYPE_CHECKING:
    import numpy.typing as npt
    from typing_extensions import Self

    FloatArray = npt.NDArray[np.floating[Any]]
    Float32Array = npt.NDArray[np.float32]
    StrPath = Union[str, os.PathLike[str]]
    # (layer sizes, hidden activation, negative slope, batch_norm, residual): what a
    # network's layers depend on (its dropout is made by each fit, see _Network).
    Arch = tuple[tuple[int, ...], str, float, bool, bool]

# Building draws from the engine's generator (see _state.ENGINE_RNG).
_ENGINE_RNG = _state.ENGINE_RNG


class _Network(tc.Module):
    """Dense layers, each hidden one followed by its batch normalisation (with
    ``batch_norm``), its activation and its dropout (where its rate is above 0);
    with ``residual``, a hidden layer after the first whose width is that of the
    layer before adds that layer's output to its own (a skip connection). The last
    layer's raw outputs are logits (classification), log-rates (Poisson) or the
    regression values.

    The dropout layers are not registered, and are made anew (``set_dropout``)
    whenever a fit starts its optimizer, with seeds from the estimator's random
    state; they hold nothing that is trained or saved.
    """

    def __init__(
        self,
        layer_sizes: Sequence[int],
        activation: str,
        negative_slope: float,
        batch_norm: bool = False,
        residual: bool = False,
        norm_momentum: float = 0.1,
    ) -> None:
        super().__init__()
        # Per hidden layer: [dense, normalisation, activation, dropout, skip], the
        # ones it does not have None.
        self.blocks: list[list[Any]] = []
        self.norms: list[tc.BatchNormLayer] = []
        # Where each dense layer's weights and bias are in parameters().
        self.weight_indices: list[int] = []
        self.bias_indices: list[int] = []
        n_params = 0
        last = len(layer_sizes) - 2
        for i, (n_in, n_out) in enumerate(zip(layer_sizes[:-1], layer_sizes[1:])):
            dense = self.add_module(tc.DenseLayer(n_in, n_out))
            self.weight_indices.append(n_params)
            self.bias_indices.append(n_params + 1)
            n_params += 2
            if i == last:
                self.output = dense
                break
            norm = None
            if batch_norm:
                norm = tc.BatchNormLayer(n_out, float(norm_momentum))
                self.norms.append(norm)
                self.add_module(norm)
                n_params += 2
            act = None
            if activation != "identity":
                act = self.add_module(_activation_layer(activation, negative_slope))
            skip = self.add_module(tc.AddLayer()) if residual and i >= 1 and n_in == n_out else None
            self.blocks.append([dense, norm, act, None, skip])

    def set_dropout(self, rates: Sequence[float], seeds: Sequence[int]) -> None:
        """A new dropout layer after each hidden layer whose rate is above 0, seeded
        in turn from `seeds` (one per such layer); none after the others."""
        own = iter(seeds)
        for i, block in enumerate(self.blocks):
            rate = rates[i] if i < len(rates) else 0.0
            block[3] = tc.DropoutLayer(float(rate), seed=int(next(own))) if rate > 0 else None

    def dropout_layers(self) -> list[tc.Layer]:
        return [block[3] for block in self.blocks if block[3] is not None]

    def state(self) -> list[Float32Array]:
        """Copies of the saved state (each normalisation's running mean, then its
        running variance), in the weights file's order."""
        return [values for norm in self.norms for values in (norm.running_mean, norm.running_var)]

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        for dense, norm, act, dropout, skip in self.blocks:
            h = dense(tape, x)
            if norm is not None:
                h = norm(tape, h)
            if act is not None:
                h = act(tape, h)
            if dropout is not None:
                h = dropout(tape, h)
            x = h if skip is None else skip(tape, x, h)
        return self.output(tape, x)


def _activation_layer(activation: str, negative_slope: float) -> tc.Layer:
    if activation == "relu":
        return tc.ReLULayer()
    if activation == "leaky_relu":
        return tc.LeakyReLULayer(float(negative_slope))
    if activation == "tanh":
        return tc.TanhLayer()
    return tc.SigmoidLayer()


def _new_network(arch: Arch, norm_momentum: float = 0.1) -> _Network:
    with _ENGINE_RNG:
        return _Network(*arch, norm_momentum=norm_momentum)


def _all_finite(X: Any) -> bool:
    """Whether every value of the float array X is finite, without a warning."""
    if X.size <= 4096:
        return bool(np.isfinite(X).all())
    # One sum instead of a boolean copy of a large input; an overflowing sum only
    # sends X to the full validation, which looks at every value.
    with np.errstate(over="ignore", invalid="ignore"):
        return bool(np.isfinite(np.add.reduce(X, axis=None)))


_FLOAT32_MAX = float(np.finfo(np.float32).max)
# The engine's layer widths are C ints.
_MAX_LAYER_SIZE = 2**31 - 1


def _require_float32_range(X: Any, name: str = "X") -> None:
    """Refuses a finite array (dense or sparse) holding a value that float32, the
    precision the network computes in, can only hold as an infinity: it would turn
    the network's outputs into NaN without a word."""
    values = X.data if sp.issparse(X) else X
    if values.dtype.kind != "f" or values.dtype.itemsize <= 4 or values.size == 0:
        return
    largest = max(
        float(np.maximum.reduce(values, axis=None)), -float(np.minimum.reduce(values, axis=None))
    )
    with np.errstate(over="ignore"):
        fits = bool(np.isfinite(np.float32(largest)))
    if not fits:
        raise ValueError(
            f"Input {name} contains a value too large for float32, the precision tarvok "
            f"computes in: {largest:.4g}, while float32 holds magnitudes up to "
            f"{_FLOAT32_MAX:.4g}. Scale the data first, for example with StandardScaler."
        )


def _softmax(z: FloatArray) -> FloatArray:
    # The ufuncs' own reductions: the array methods add a Python layer that costs
    # more than the arithmetic when a few rows are predicted.
    z = z - np.maximum.reduce(z, axis=1, keepdims=True)
    np.exp(z, out=z)
    z /= np.add.reduce(z, axis=1, keepdims=True)
    return z


def _logistic(z: FloatArray) -> FloatArray:
    # exp of a non-positive argument only, so large |z| cannot overflow.
    e = np.exp(-np.abs(z))
    probabilities: FloatArray = np.where(z >= 0, 1 / (1 + e), e / (1 + e)).astype(z.dtype)
    return probabilities


_OUTPUT_ACTIVATIONS: dict[str, Callable[[Any], Any]] = {
    "identity": lambda z: z,
    "exp": np.exp,
    "softmax": _softmax,
    "logistic": _logistic,
}


class _BaseMLP(BaseEstimator):
    """The parts of scikit-learn's BaseMultilayerPerceptron that both tasks share."""

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = {
        "hidden_layer_sizes": ["array-like", Interval(numbers.Integral, 1, None, closed="left")],
        "activation": [StrOptions({"identity", "logistic", "tanh", "relu", "leaky_relu"})],
        "solver": [StrOptions({"lbfgs", "sgd", "adam", "adamw"})],
        "alpha": [Interval(numbers.Real, 0, None, closed="left")],
        "batch_size": [StrOptions({"auto"}), Interval(numbers.Integral, 1, None, closed="left")],
        "learning_rate": [StrOptions({"constant", "invscaling", "adaptive", "cosine"})],
        "learning_rate_init": [Interval(numbers.Real, 0, None, closed="neither")],
        "power_t": [Interval(numbers.Real, 0, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "momentum": [Interval(numbers.Real, 0, 1, closed="both")],
        "nesterovs_momentum": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_1": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_2": [Interval(numbers.Real, 0, 1, closed="left")],
        "epsilon": [Interval(numbers.Real, 0, None, closed="neither")],
        "n_iter_no_change": [
            Interval(numbers.Integral, 1, None, closed="left"),
            Options(numbers.Real, {np.inf}),
        ],
        "max_fun": [Interval(numbers.Integral, 1, None, closed="left")],
        "negative_slope": [Interval(numbers.Real, None, None, closed="neither")],
        "weight_decay": [Interval(numbers.Real, 0, np.inf, closed="left")],
        "dropout": [Interval(numbers.Real, 0, 1, closed="left"), "array-like"],
        "batch_norm": ["boolean"],
        "residual": ["boolean"],
    }

    # Set by the subclasses' __init__ (their signatures are scikit-learn's).
    hidden_layer_sizes: Any
    activation: str
    solver: str
    alpha: float
    batch_size: Any
    learning_rate: str
    learning_rate_init: float
    power_t: float
    max_iter: int
    shuffle: bool
    random_state: Any
    tol: float
    verbose: Any
    warm_start: bool
    momentum: float
    nesterovs_momentum: bool
    early_stopping: bool
    validation_fraction: float
    beta_1: float
    beta_2: float
    epsilon: float
    n_iter_no_change: Any
    max_fun: int
    negative_slope: float
    weight_decay: float
    dropout: Any
    batch_norm: bool
    residual: bool

    # Fitted state, declared without values (scikit-learn tells a fitted estimator
    # by the presence of attributes that end in an underscore).
    n_features_in_: int
    n_outputs_: int
    n_layers_: int
    n_iter_: int
    t_: int
    out_activation_: str
    loss_: float
    loss_curve_: list[float]
    best_loss_: float | None
    validation_scores_: list[float] | None
    best_validation_score_: float | None
    _arch: Arch
    _network: _Network
    _dtype: np.dtype[Any]
    _graph: tc.JITGraph | None
    _inference_graph: tc.InferenceGraph
    _optimizer: tc.Optimizer | None
    _optimizer_state: _state.OptimizerState | None
    _schedule: tc.LearningRateSchedule | None
    _best_params: list[Float32Array]
    _best_state: list[Float32Array]
    # The dropout rates and seeds the network's dropout layers were made with.
    _dropout: tuple[tuple[float, ...], tuple[int, ...]]
    _no_improvement_count: int
    _random_state: np.random.RandomState

    # ------------------------------------------------------------ task-specific

    def _validate_input(self, X: Any, y: Any, incremental: bool, reset: bool) -> tuple[Any, Any]:
        raise NotImplementedError

    def _output_activation(self) -> str:
        raise NotImplementedError

    def _make_loss(self) -> tc.Loss:
        raise NotImplementedError

    def _score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        raise NotImplementedError

    def _labels_for_validation(self, y_val: Any) -> Any:
        return y_val

    # --------------------------------------------------------------- the network

    def _hidden_sizes(self) -> list[int]:
        sizes = self.hidden_layer_sizes
        if not hasattr(sizes, "__iter__"):
            sizes = [sizes]
        sizes = list(sizes)
        # The exception types scikit-learn's own MLP raises for these sizes (a width
        # that is not a whole number is a TypeError there too, from its arrays).
        if not all(isinstance(s, numbers.Real) for s in sizes):
            raise TypeError(f"hidden_layer_sizes must hold integers, got {sizes}.")
        if np.any(np.array(sizes) <= 0):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes}.")
        if not all(isinstance(s, numbers.Integral) for s in sizes):
            raise TypeError(f"hidden_layer_sizes must hold integers, got {sizes}.")
        if max(sizes, default=0) > _MAX_LAYER_SIZE:
            raise ValueError(f"hidden_layer_sizes must be at most {_MAX_LAYER_SIZE}, got {sizes}.")
        return [int(s) for s in sizes]

    def _dropout_rates(self, n_hidden: int, loaded_from: str | None = None) -> list[float]:
        """One dropout rate per hidden layer, from ``dropout`` (a float for all of
        them, or one per layer, each in [0, 1)); `loaded_from` names the file whose
        network gives the hidden layers."""
        rates = self.dropout
        if isinstance(rates, numbers.Real):  # its range is checked with the others
            return [float(rates)] * n_hidden
        values = list(rates)
        if not all(
            isinstance(v, numbers.Real) and not isinstance(v, bool) and 0 <= float(v) < 1
            for v in values
        ):
            raise InvalidParameterError(
                f"The 'dropout' parameter of {type(self).__name__} must be a float in the "
                "range [0.0, 1.0) or an array-like of such floats, one per hidden layer. "
                f"Got {rates!r} instead."
            )
        if len(values) != n_hidden:
            layers = (
                f"hidden_layer_sizes has {n_hidden} hidden layers"
                if loaded_from is None
                else f"{loaded_from} holds a network of {n_hidden} hidden layers"
            )
            raise ValueError(
                f"dropout has {len(values)} rates but {layers}: give one rate per hidden "
                "layer, or one float for all of them."
            )
        return [float(v) for v in values]

    def _parameters(self) -> list[tc.Tensor]:
        return list(self._network.parameters())

    def _dense_parameters(self, indices: Sequence[int]) -> list[tc.Tensor]:
        params = self._parameters()
        return [params[i] for i in indices]

    @property
    def coefs_(self) -> list[FloatArray]:
        """Weight matrices, (n_in, n_out) per layer, in the fitted data's float dtype."""
        check_is_fitted(self, "_network")
        weights = self._dense_parameters(self._network.weight_indices)
        return [p.data.astype(self._dtype) for p in weights]

    @coefs_.setter
    def coefs_(self, values: list[FloatArray]) -> None:
        for p, v in zip(self._dense_parameters(self._network.weight_indices), values):
            p.data = np.asarray(v, dtype=np.float32).reshape(p.data.shape)

    @property
    def intercepts_(self) -> list[FloatArray]:
        """Bias vectors, (n_out,) per layer, in the fitted data's float dtype."""
        check_is_fitted(self, "_network")
        biases = self._dense_parameters(self._network.bias_indices)
        return [p.data[0].astype(self._dtype) for p in biases]

    @intercepts_.setter
    def intercepts_(self, values: list[FloatArray]) -> None:
        for p, v in zip(self._dense_parameters(self._network.bias_indices), values):
            p.data = np.asarray(v, dtype=np.float32).reshape(p.data.shape)

    def _snapshot(self) -> tuple[list[Float32Array], list[Float32Array]]:
        """Copies of the network's parameters and saved state."""
        return [p.data.copy() for p in self._parameters()], self._network.state()

    def _restore(self, params: list[Float32Array], state: list[Float32Array]) -> None:
        """Puts a snapshot's parameters and state back into the network."""
        if state:
            _state.load_network(self._network, params, state)
            return
        for p, values in zip(self._parameters(), params):
            p.data = values

    def _keep_best(self) -> None:
        """The network as it stands is the best so far (early stopping puts it back)."""
        self._best_params, self._best_state = self._snapshot()

    def _start_dropout(self) -> None:
        """New dropout layers for the optimizer a fit is starting, their seeds drawn
        from the estimator's random state, one per layer whose rate is above 0 (no
        draw at all when there is none)."""
        rates = self._dropout_rates(len(self._arch[0]) - 2)
        n_layers = sum(rate > 0 for rate in rates)
        seeds: tuple[int, ...] = ()
        if n_layers:
            drawn = self._random_state.randint(0, 2**32, size=n_layers, dtype=np.int64)
            seeds = tuple(int(seed) for seed in drawn)
        self._dropout = (tuple(rates), seeds)
        self._network.set_dropout(rates, seeds)

    def _build(self, arch: Arch, network: _Network) -> None:
        """Makes `network` the estimator's, with a new inference graph; its dropout
        layers are those of the estimator's last stochastic fit."""
        self._arch = arch
        self._network = network
        self._graph = None
        # The compiled inference path, traced by the first prediction. It is kept
        # here, beside the network, not on it: the graph refers to the network, and
        # that cycle would hold both, with all their native memory, until a full
        # garbage collection. Made now, so that predicting leaves __dict__ as it is.
        self._inference_graph = tc.InferenceGraph(network)
        self._optimizer = None
        # A new network starts a new optimizer too (an unpickled state is not used).
        self.__dict__.pop("_optimizer_state", None)
        self.n_outputs_ = arch[0][-1]
        self.n_layers_ = len(arch[0])
        dropout = self.__dict__.get("_dropout")
        if dropout is not None:
            network.set_dropout(*dropout)

    def _initialize(self, arch: Arch, dtype: np.dtype[Any]) -> None:
        """A new network with scikit-learn's Glorot-uniform draws for weights and
        biases, taken from the estimator's generator in scikit-learn's order."""
        self.n_iter_ = 0
        self.t_ = 0
        self._dtype = np.dtype(dtype)
        self.out_activation_ = self._output_activation()
        self.__dict__.pop("_dropout", None)  # a stochastic fit makes the new network's
        self._build(arch, _new_network(arch))
        factor = 2.0 if self.activation == "logistic" else 6.0
        weights = self._dense_parameters(self._network.weight_indices)
        biases = self._dense_parameters(self._network.bias_indices)
        sizes = arch[0]
        # Only the dense layers draw: a batch normalisation starts at scale 1, shift 0.
        for i, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
            bound = np.sqrt(factor / (fan_in + fan_out))
            coef = self._random_state.uniform(-bound, bound, (fan_in, fan_out))
            intercept = self._random_state.uniform(-bound, bound, fan_out)
            # Rounded through the data's dtype first, as scikit-learn stores them.
            weights[i].data = coef.astype(dtype).astype(np.float32)
            biases[i].data = intercept.astype(dtype).astype(np.float32)[None, :]
        self._keep_best()
        if self.solver in _STOCHASTIC_SOLVERS:
            self.loss_curve_ = []
            self._no_improvement_count = 0
            if self.early_stopping:
                self.validation_scores_ = []
                self.best_validation_score_ = -np.inf
                self.best_loss_ = None
            else:
                self.best_loss_ = np.inf
                self.validation_scores_ = None
                self.best_validation_score_ = None

    def _regularizer(self) -> tc.Regularizer | None:
        if self.alpha == 0:
            return None
        # The dense layers' weights only, as scikit-learn's penalty is on coefs_.
        return tc.WeightL2Regularizer(float(self.alpha), list(self._network.weight_indices))

    # ------------------------------------------------------------------- fitting

    def _fit(self, X: Any, y: Any, sample_weight: Any = None, incremental: bool = False) -> Self:
        # A fit a search has already done side by side, on these very rows.
        prefit = self.__dict__.pop("_prefit", None)
        if prefit is not None and not incremental and prefit.matches(self, X, y, sample_weight):
            if prefit.error is not None:
                raise prefit.error
            return self
        X, y, sample_weight = self._start_fit(X, y, sample_weight, incremental)
        if self.solver in _STOCHASTIC_SOLVERS:
            self._fit_stochastic(X, y, sample_weight, incremental)
        else:
            self._fit_lbfgs(X, y, sample_weight)
        self._require_finite_weights()
        return self

    def _start_fit(
        self, X: Any, y: Any, sample_weight: Any, incremental: bool
    ) -> tuple[Any, Any, Any]:
        """Checks the parameters and data and readies the network; returns the
        validated X, y (2-D) and sample weights for the solver."""
        self._validate_params()
        hidden_sizes = self._hidden_sizes()
        self._check_dropout(len(hidden_sizes))
        first_pass = not hasattr(self, "_network") or (not self.warm_start and not incremental)
        X, y = self._validate_input(X, y, incremental, reset=first_pass)
        _require_float32_range(X)
        _require_float32_range(y, "y")
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X)
        if y.ndim == 1:
            y = y.reshape((-1, 1))
        arch: Arch = (
            (X.shape[1], *hidden_sizes, y.shape[1]),
            self.activation,
            float(self.negative_slope),
            bool(self.batch_norm),
            bool(self.residual),
        )
        self._random_state = check_random_state(self.random_state)
        if first_pass:
            self._initialize(arch, X.dtype)
        elif arch[:3] != self._arch[:3]:
            raise ValueError(
                f"The fitted network has layer sizes {list(self._arch[0])} and activation "
                f"{self._arch[1]!r}, but the parameters and data now ask for {list(arch[0])} "
                f"and {arch[1]!r}; set warm_start=False to start over."
            )
        elif arch != self._arch:
            raise ValueError(
                f"The fitted network has batch_norm={self._arch[3]} and residual="
                f"{self._arch[4]}, but the parameters now ask for batch_norm={arch[3]} and "
                f"residual={arch[4]}; set warm_start=False to start over."
            )
        return X, y, sample_weight

    def _check_dropout(self, n_hidden: int) -> None:
        """Refuses dropout rates that do not fit the layers or the solver."""
        rates = self._dropout_rates(n_hidden)
        if self.solver not in _STOCHASTIC_SOLVERS and any(rate > 0 for rate in rates):
            raise ValueError(
                f"dropout={self.dropout!r} needs a stochastic solver ('sgd', 'adam' or "
                f"'adamw'): solver={self.solver!r} minimises one full-batch loss, which a "
                "fresh dropout mask would change at every evaluation. Set dropout=0.0 or "
                "choose a stochastic solver."
            )

    def _require_finite_weights(self) -> None:
        if not all(np.isfinite(p.data).all() for p in self._parameters()):
            raise ValueError(
                "Solver produced non-finite parameter weights. The input data may"
                " contain large values and need to be preprocessed."
            )

    def _fit_lbfgs(self, X: Any, y: Any, sample_weight: Any) -> None:
        # The full-batch objective needs every row at once: a sparse X is densified
        # here (the stochastic solvers densify one chunk of rows at a time).
        X32 = X.toarray().astype(np.float32) if sp.issparse(X) else as_float32(X)
        Y32 = np.ascontiguousarray(y, dtype=np.float32)
        weights = None if sample_weight is None else np.asarray(sample_weight, np.float32)
        if self._network.norms:
            # One batch of every row, normalised by the whole set's statistics.
            require_batch_norm_rows(X.shape[0], X.shape[0])
        # No dropout (refused with this solver): a stochastic fit's layers go.
        self._network.set_dropout([], [])
        self.__dict__.pop("_dropout", None)
        objective = tc.FullBatchObjective(
            self._network,
            self._make_loss(),
            X32,
            Y32,
            regularizer=self._regularizer(),
            sample_weight=weights,
        )
        iprint = 1 if self.verbose is True or self.verbose >= 1 else -1
        result = scipy.optimize.minimize(
            objective.loss_and_gradient,
            objective.get_parameters(),
            method="L-BFGS-B",
            jac=True,
            options={
                "maxfun": self.max_fun,
                "maxiter": self.max_iter,
                "gtol": self.tol,
                **_get_additional_lbfgs_options_dict("iprint", iprint),
            },
        )
        self.n_iter_ = _check_optimize_result("lbfgs", result, self.max_iter)
        self.loss_ = float(result.fun)
        start = 0
        for p in self._parameters():
            size = p.data.size
            p.data = result.x[start : start + size].astype(np.float32).reshape(p.data.shape)
            start += size
        if self._network.norms:
            self._set_full_batch_statistics(result.x, X32, Y32)

    def _set_full_batch_statistics(self, params: Any, X32: Any, Y32: Any) -> None:
        """Sets each batch normalisation's running statistics to those of the whole
        training set at the final weights: the batch every evaluation of L-BFGS
        normalised by (the running averages over its evaluations, line searches
        included, would describe no weights in particular)."""
        twin = _new_network(self._arch, norm_momentum=1.0)
        # One training pass of the final weights sets the twin's statistics (a
        # momentum of 1 keeps the last batch's alone: mean and unbiased variance).
        tc.FullBatchObjective(twin, self._make_loss(), X32, Y32).loss_and_gradient(params)
        _state.load_network(self._network, [p.data for p in self._parameters()], twin.state())

    def _new_optimizer(self) -> tc.Optimizer:
        lr = float(self.learning_rate_init)
        if self.solver == "sgd":
            return tc.MomentumSGD(lr, float(self.momentum), bool(self.nesterovs_momentum))
        if self.solver == "adamw":
            return tc.AdamW(
                lr,
                float(self.beta_1),
                float(self.beta_2),
                float(self.epsilon),
                float(self.weight_decay),
            )
        return tc.ScaledStepAdam(lr, float(self.beta_1), float(self.beta_2), float(self.epsilon))

    def _fit_stochastic(self, X: Any, y: Any, sample_weight: Any, incremental: bool) -> None:
        run = StochasticRun(self, X, y, sample_weight, incremental)
        try:
            while run.running:
                if run.native:
                    run.run_native()
                else:
                    run.end_epoch(self._run_epoch(run.epoch_loaders()))
        except KeyboardInterrupt:
            warnings.warn("Training interrupted by user.", stacklevel=3)
        run.finish()

    def _fit_optimizer(self) -> tc.Optimizer:
        """The optimizer of the stochastic fit under way (made when the fit starts)."""
        optimizer = self._optimizer
        if optimizer is None:
            raise RuntimeError(
                f"{type(self).__name__} has no optimizer: one is made when a stochastic "
                "fit starts, so its epochs can only be trained from within fit or partial_fit."
            )
        return optimizer

    def _validation_score(self, X_val: Any, y_val: Any, sample_weight_val: Any) -> float:
        """Early stopping's score of the epoch just trained, added to
        ``validation_scores_`` (and printed when verbose); the epoch's booking
        judges it."""
        # The score may be NaN; the booking's comparisons then behave as scikit-learn's.
        score = self._score(X_val, y_val, sample_weight=sample_weight_val)
        scores = self.validation_scores_
        if scores is None or self.best_validation_score_ is None:
            raise RuntimeError(
                "Early stopping's validation scores were not started: a stochastic fit "
                "with early_stopping=True starts them before its first epoch."
            )
        scores.append(score)
        if self.verbose:
            print(f"Validation score: {scores[-1]:f}")
        return score

    def _run_epoch(self, loaders: Iterable[tuple[tc.DataLoader, int]]) -> float:
        """Trains on every batch once; returns the sum over batches of loss x rows.
        The first batch of a fit is traced into a new graph."""
        accumulated = 0.0
        for loader, rows in loaders:
            total, batches = 0.0, 0
            if self._graph is None:
                optimizer = self._fit_optimizer()
                self._graph = tc.JITGraph(
                    self._network, optimizer, self._make_loss(), self._regularizer()
                )
                # learning_rate='cosine': made with the optimizer (see StochasticRun).
                self._graph.schedule = self.__dict__.get("_schedule")
                # An unpickled estimator's optimizer state, used by the first graph
                # that continues its training (a fresh fit has dropped it).
                saved = self.__dict__.pop("_optimizer_state", None)
                if saved is not None and saved[0] == type(optimizer).__name__ and len(saved) > 3:
                    # The dropout generators go on where they stood: one key per step
                    # taken, less the one the trace draws for its undone step.
                    _state.advance_dropout(self._network.dropout_layers(), int(saved[3]) - 1)
                total, batches = _state.trace(
                    self._graph, loader, optimizer, self._network, saved, self._network.state()
                )
            rest, more = self._graph.fast_loop(loader)
            total += rest
            batches += more
            accumulated += total * rows / batches
        return accumulated

    # ---------------------------------------------------------------- prediction

    def _check_fitted(self) -> None:
        """check_is_fitted(self), answered at once when the network exists.

        scikit-learn's check rebuilds the estimator's tags on every call, which
        costs more than predicting a few rows.
        """
        if self.__dict__.get("_network") is None:
            check_is_fitted(self)

    def _validated_input(self, X: Any) -> Any:
        """X as validate_data(self, X, reset=False) returns it.

        A plain 2-D float array of the fitted width whose values are all finite
        needs nothing from that validation (no conversion, no warning, no error),
        so it is passed through: for a few rows the full check costs many times
        the prediction. Anything else takes the full check and its messages.
        Values beyond float32's range are refused, as ``fit`` refuses them.
        """
        if (
            type(X) is np.ndarray
            and X.ndim == 2
            and X.dtype.type in (np.float32, np.float64)
            and X.shape[0] > 0
            and X.shape[1] == self.__dict__.get("n_features_in_")
            and "feature_names_in_" not in self.__dict__
        ):
            X32 = X
            if X.dtype.type is not np.float32 or not X.flags.c_contiguous:
                # The conversion the network would make anyway, made here so that the
                # one finiteness check also sees a value float32 can only hold as an
                # infinity.
                with np.errstate(over="ignore"):
                    X32 = np.ascontiguousarray(X, dtype=np.float32)
            if _all_finite(X32):
                return X32
        X = validate_data(self, X, accept_sparse=["csr", "csc"], reset=False)
        _require_float32_range(X)
        return X

    def _forward_pass_fast(self, X: Any, check_input: bool = True) -> FloatArray:
        """Output-layer activations for X, computed in float32, returned in the
        fitted data's float dtype."""
        if check_input:
            X = self._validated_input(X)
        # The network's inference graph, made with the network (see _build), so a new
        # network (refit, load, unpickle) starts afresh. Each row's outputs depend on
        # that row alone, whatever else is predicted with it, so sparse input can go
        # through in densified chunks.
        graph = self._inference_graph
        if type(X) is not np.ndarray and sp.issparse(X):
            X = X.tocsr()
            n_rows = X.shape[0]
            out = np.empty((n_rows, self.n_outputs_), dtype=np.float32)
            for start in range(0, n_rows, SPARSE_CHUNK_ROWS):
                stop = min(start + SPARSE_CHUNK_ROWS, n_rows)
                out[start:stop] = graph.predict(dense_rows(X, slice(start, stop)))
        else:
            # The graph converts any other float layout or dtype on the way in.
            out = graph.predict(X if type(X) is np.ndarray else np.asarray(X))
        # The network's outputs are float32; the output activation runs in the
        # fitted data's dtype, so that probabilities sum to 1 at its precision.
        out = out.astype(self._dtype, copy=False)
        if self.out_activation_ == "exp":
            with np.errstate(over="ignore"):
                exponentiated: FloatArray = np.exp(out)
            return exponentiated
        return np.asarray(_OUTPUT_ACTIVATIONS[self.out_activation_](out), dtype=self._dtype)

    def _score_with_function(
        self, X: Any, y: Any, sample_weight: Any, score_function: Any
    ) -> float:
        y_pred = self._predict(X, check_input=False)
        if np.issubdtype(y_pred.dtype, np.floating) and not np.isfinite(y_pred).all():
            return float("nan")
        return float(score_function(y, y_pred, sample_weight=sample_weight))

    def _predict(self, X: Any, check_input: bool = True) -> Any:
        raise NotImplementedError

    # ---------------------------------------------------------------- persistence

    def _check_solver(self) -> bool:
        if self.solver not in _STOCHASTIC_SOLVERS:
            raise AttributeError(
                "partial_fit is only available for stochastic"
                f" optimizers. {self.solver} is not stochastic."
            )
        return True

    def __getstate__(self) -> dict[str, Any]:
        # The engine objects cannot be pickled: keep the weights and the optimizer's
        # state as arrays instead, so partial_fit goes on exactly after a round trip.
        state = dict(super().__getstate__())
        network = state.pop("_network", None)
        optimizer = state.pop("_optimizer", None)
        state.pop("_schedule", None)  # made again with the next optimizer
        state.pop("_inference_graph", None)
        state.pop("_prefit", None)  # meant for this process's next fit only
        graph = state.pop("_graph", None)
        if graph is not None:
            # Otherwise a state still pending from an earlier unpickle is kept as it is.
            state["_optimizer_state"] = _state.capture(optimizer, graph)
        if network is not None:
            state["_network_weights"] = [p.data.copy() for p in network.parameters()]
            if network.norms:
                state["_network_state"] = network.state()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        weights = state.pop("_network_weights", None)
        network_state = state.pop("_network_state", [])
        optimizer_state = state.pop("_optimizer_state", None)
        if "_arch" in state and len(state["_arch"]) == 3:
            # Pickled before the architecture held batch_norm and residual.
            state["_arch"] = (*state["_arch"], False, False)
        super().__setstate__(state)
        if weights is not None:
            self._build(self._arch, _new_network(self._arch))
            self._restore(weights, network_state)
            if optimizer_state is not None:
                self._optimizer_state = optimizer_state

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags
