"""One fit of the stochastic solvers (``sgd``, ``adam``, ``adamw``), cut into its epochs.

A run does what scikit-learn's stochastic fit does before its first epoch and
after each one (validation split, shuffles, loss curve, stopping rules, warnings,
verbose lines), in scikit-learn's order and with its random draws. Who trains the
epoch in between is the caller's choice: the estimator trains one network alone,
a side-by-side group trains many at once. Both consume the same draws and hand
back the same accumulated loss, so a network trained in a group is bit for bit
the one its own fit gives. The counting, the stopping rules and the step schedule
of each epoch are the engine's ``EpochBook``, which the native epochs book through
too; the validation score, the progress lines and the warnings are done here.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any

import numpy as np
import scipy.sparse as sp
from sklearn.base import is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split

import tarvok_core as tc

if TYPE_CHECKING:
    import numpy.typing as npt

    Float32Array = npt.NDArray[np.float32]

# The solvers that train in mini-batch epochs (the rest is L-BFGS).
STOCHASTIC_SOLVERS = ("sgd", "adam", "adamw")

# Sparse inputs are densified this many rows at a time (rounded to whole batches),
# never as a whole.
SPARSE_CHUNK_ROWS = 4096

# An epoch's part as a group trains it: a loader, the rows it is to serve (or None
# for a loader already rewound to its rows) and the part's row count.
EpochPart = tuple[tc.DataLoader, Any, int]


def as_float32(X: Any) -> Any:
    """A float32 copy of a dense array (C order) or of a sparse matrix (CSR)."""
    if sp.issparse(X):
        return X.tocsr().astype(np.float32)
    return np.ascontiguousarray(X, dtype=np.float32)


def dense_rows(X: Any, rows: Any) -> Float32Array:
    """Rows of X as a dense C-ordered float32 block; only these rows are densified."""
    block = X[rows]
    if sp.issparse(block):
        block = block.toarray()
    return np.ascontiguousarray(block, dtype=np.float32)


def shuffled(indices: Any, random_state: np.random.RandomState) -> Any:
    """sklearn.utils.shuffle(indices, random_state=random_state): the same draws
    and the same order, without its per-call validation, which costs more than a
    small epoch."""
    order = np.arange(len(indices))
    random_state.shuffle(order)
    return indices[order]


def epoch_parts(n_samples: int, batch_size: int, sparse: bool) -> list[tuple[int, int]]:
    """Row ranges of an epoch, each fed to the engine by a loader of its own:
    whole batches (in chunks for sparse input), then the short last batch, so that
    each part's batches have one row count."""
    full = n_samples - n_samples % batch_size
    step = batch_size * max(1, SPARSE_CHUNK_ROWS // batch_size) if sparse else full
    parts = [(a, min(a + step, full)) for a in range(0, full, step)] if full else []
    if full < n_samples:
        parts.append((full, n_samples))
    return parts


def _selections(
    loader: tc.IndexedDataLoader, order: Any, parts: list[tuple[int, int]]
) -> Iterator[tuple[tc.DataLoader, int]]:
    """The loader serving each part's rows in `order` in turn, with the row count;
    a part is selected only once the one before it has been trained on."""
    for a, b in parts:
        loader.select(order[a:b])
        yield loader, b - a


def _part_loaders(
    X: Any,
    Y: Float32Array,
    W: Float32Array | None,
    order: Any,
    parts: list[tuple[int, int]],
    batch_size: int,
) -> Iterator[tuple[tc.DataLoader, int]]:
    """A loader of each part's rows in `order`, made when the part's turn comes
    (sparse rows are densified one part at a time), with its row count."""
    for a, b in parts:
        rows = order[a:b]
        loader = tc.DataLoader(
            dense_rows(X, rows),
            Y[rows],
            batch_size,
            shuffle=False,
            sample_weight=None if W is None else W[rows],
        )
        yield loader, b - a


# Counts the native epochs hold as 32-bit integers; larger settings stay in Python.
_INT32_LIMIT = 2**31 - 1
# The largest count an epoch booking holds. A setting above it (a max_iter, an
# n_iter_no_change of inf) is one no fit reaches, and so is the limit itself.
_INT64_LIMIT = 2**63 - 1


def _as_count(value: Any) -> int:
    """A count setting as the booking holds it."""
    return _INT64_LIMIT if value >= _INT64_LIMIT else int(value)


def same_array(a: Any, b: Any) -> bool:
    """Whether a and b hold the same values in the same shape and dtype (None
    only equals None); sparse matrices are compared as sparse matrices."""
    if a is b:
        return True
    if a is None or b is None:
        return False
    if sp.issparse(a) or sp.issparse(b):
        # Compared as sparse matrices: densifying them could take more memory than
        # the fit (a NaN stored in both counts as a difference, as for dense rows).
        return (
            sp.issparse(a)
            and sp.issparse(b)
            and a.shape == b.shape
            and a.dtype == b.dtype
            and bool((a != b).nnz == 0)
        )
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and bool(np.array_equal(a, b))


class SharedRows:
    """The float32 rows and loaders of the fits of one group, each kept once: fits
    that train on the same rows (a fold's candidates, an ensemble's members) would
    otherwise each hold copies of them, all alive while the group trains. Fits that
    train on the same rows in batches of one size read one loader; the trainers
    that need a loader per member or per group take ``own_loader``."""

    def __init__(self) -> None:
        self._arrays: list[tuple[Any, Any, Any]] = []
        self._loaders: list[tuple[tuple[Any, Any, Any], int, tc.IndexedDataLoader]] = []

    def arrays(self, X32: Any, Y32: Any, W32: Any) -> tuple[Any, Any, Any]:
        """The kept rows equal to these (they are kept if none are yet)."""
        for kept in self._arrays:
            if all(same_array(a, b) for a, b in zip(kept, (X32, Y32, W32))):
                return kept
        # The kept tuple itself: ``loader`` tells kept rows apart by identity.
        rows = (X32, Y32, W32)
        self._arrays.append(rows)
        return rows

    def loader(self, rows: tuple[Any, Any, Any], batch_size: int) -> tc.IndexedDataLoader:
        """The loader of kept `rows` in batches of `batch_size`."""
        for kept, size, loader in self._loaders:
            if kept is rows and size == batch_size:
                return loader
        X32, Y32, W32 = rows
        loader = tc.IndexedDataLoader(X32, Y32, batch_size, sample_weight=W32)
        self._loaders.append((rows, batch_size, loader))
        return loader


def _mt19937_state(random_state: Any) -> dict[str, Any] | None:
    """The generator's state when it is a RandomState on MT19937 (what native
    epochs can continue), else None."""
    if not isinstance(random_state, np.random.RandomState):
        return None
    state = random_state.get_state(legacy=False)
    return state if state.get("bit_generator") == "MT19937" else None


def _step_schedule(est: Any) -> str:
    """How the step size changes between epochs: only SGD has a schedule."""
    if est.solver == "sgd" and est.learning_rate in ("invscaling", "adaptive"):
        return str(est.learning_rate)
    return "constant"


def require_batch_norm_rows(n_samples: int, batch_size: int) -> None:
    """Refuses a fit whose epochs would have a training batch of one row, which a
    batch normalisation cannot normalise by its own statistics."""
    if n_samples == 1:
        raise ValueError(
            "batch_norm=True normalises each training batch by its own mean and variance, "
            "which takes at least 2 rows, but the fit trains on n_samples=1 row; train on "
            "more rows or set batch_norm=False."
        )
    if n_samples % batch_size == 1:
        raise ValueError(
            "batch_norm=True normalises each training batch by its own mean and variance, "
            f"which takes at least 2 rows, but {n_samples} training rows in batches of "
            f"{batch_size} leave a last batch of 1 row; choose another batch_size."
        )


def _warn_max_iter(max_iter: int, stacklevel: int) -> None:
    warnings.warn(
        f"Stochastic Optimizer: Maximum iterations ({max_iter}) "
        "reached and the optimization hasn't converged yet.",
        ConvergenceWarning,
        stacklevel=stacklevel,
    )


class StochasticRun:
    """The state of one stochastic fit between its epochs.

    Made at the start of the fit (it sets the estimator's optimizer and validation
    split up); then, while ``running``, each epoch's rows come from
    ``epoch_loaders`` (or ``epoch_plan``) and the epoch's accumulated loss goes to
    ``end_epoch``; ``finish`` ends the fit.
    """

    def __init__(
        self,
        estimator: Any,
        X: Any,
        y: Any,
        sample_weight: Any,
        incremental: bool,
        shared: SharedRows | None = None,
    ) -> None:
        est = estimator
        self.estimator = est
        self.incremental = incremental
        new_optimizer = not incremental or est._optimizer is None
        # partial_fit after an unpickle goes on with the pickled optimizer's training.
        resuming = new_optimizer and incremental and "_optimizer_state" in est.__dict__
        if new_optimizer:
            est._optimizer = est._new_optimizer()
            est._graph = None
            if not incremental:
                est.__dict__.pop("_optimizer_state", None)
        if est.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        self.early_stopping = early_stopping = est.early_stopping
        if est.best_loss_ is None and not early_stopping:
            # The last fit watched a validation score; this one watches the loss.
            est.best_loss_ = np.inf
        if early_stopping and est.validation_scores_ is None:
            # The last fit watched the loss (a warm start that turns early stopping
            # on): this one's validation scores start here, from these weights.
            est.validation_scores_ = []
            est.best_validation_score_ = -np.inf
            est._keep_best()
        # The generator of the rows' order (and of the validation split): the fit's own,
        # or one an ensemble gives every member so that they see the same batches.
        batch_seed = est.__dict__.get("_batch_seed")
        self.batch_rng: Any = (
            est._random_state if batch_seed is None else np.random.RandomState(batch_seed)
        )
        self.X_val = self.y_val = self.sample_weight_val = None
        if early_stopping:
            stratify = y if is_classifier(est) and est.n_outputs_ == 1 else None
            arrays = [X, y] if sample_weight is None else [X, y, sample_weight]
            parts = train_test_split(
                *arrays,
                random_state=self.batch_rng,
                test_size=est.validation_fraction,
                stratify=stratify,
            )
            X, self.X_val, y, y_val = parts[:4]
            if sample_weight is not None:
                sample_weight, self.sample_weight_val = parts[4:]
            if self.X_val.shape[0] < 2:
                raise ValueError(
                    "The validation set is too small. Increase 'validation_fraction' "
                    "or the size of your dataset."
                )
            self.y_val = est._labels_for_validation(y_val)
        if new_optimizer and not resuming:
            # The one point where a fit draws its dropout seeds: after the initial
            # weights and the validation split, before the first shuffle.
            est._start_dropout()

        self.n_samples = n_samples = X.shape[0]
        self.in_order = np.arange(n_samples, dtype=int)
        self.sample_idx = self.in_order
        if est.batch_size == "auto":
            batch_size = min(200, n_samples)
        else:
            if est.batch_size > n_samples:
                warnings.warn(
                    "Got `batch_size` less than 1 or larger than "
                    "sample size. It is going to be clipped",
                    stacklevel=4,
                )
            batch_size = int(np.clip(est.batch_size, 1, n_samples))
        self.batch_size = batch_size
        if est._network.norms:
            require_batch_norm_rows(n_samples, batch_size)
        # One batch of every row: the shuffle still draws from the generator, as
        # scikit-learn's does, but the rows go in in their own order. Their order
        # changes nothing in the batch's mathematics, only the rounding of its sums,
        # so this way n partial_fit calls (each reshuffling from the first order)
        # and an n-epoch fit (reshuffling the last one) train bit for bit alike.
        self.full_batch = batch_size >= n_samples

        self.X32 = as_float32(X)
        self.Y32 = np.ascontiguousarray(y, dtype=np.float32)
        self.W32 = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float32)
        self.sparse = sp.issparse(self.X32)
        rows = (self.X32, self.Y32, self.W32)
        if shared is not None and not self.sparse:
            rows = shared.arrays(*rows)
            self.X32, self.Y32, self.W32 = rows
        self.parts = epoch_parts(n_samples, batch_size, self.sparse)
        if new_optimizer:
            # The schedule of the graph this optimizer is traced with; it goes on
            # with the optimizer (partial_fit) and starts again with a new one.
            est._schedule = self._learning_rate_schedule()
        # Dense data lives in one loader for the whole fit, which serves each
        # epoch's rows through the order it is given. Fresh loaders per epoch would
        # copy the data into fresh memory every time, and where malloc is told to
        # trim eagerly (Dask's workers set MALLOC_TRIM_THRESHOLD_) each of those
        # copies faults its pages in again.
        self.indexed: tc.IndexedDataLoader | None = None
        if not self.sparse:
            self.indexed = (
                tc.IndexedDataLoader(self.X32, self.Y32, batch_size, sample_weight=self.W32)
                if shared is None
                else shared.loader(rows, batch_size)
            )
        est.n_iter_ = 0
        self.book: tc.EpochBook | None = None
        self.running = True

    def _learning_rate_schedule(self) -> tc.LearningRateSchedule | None:
        """learning_rate='cosine' (either solver): half a cosine from
        learning_rate_init down to 0 over max_iter epochs of this fit's batches,
        stepped by the graph at every batch. Every other value leaves the step to
        the optimizer and the epochs' booking."""
        est = self.estimator
        if est.learning_rate != "cosine":
            return None
        batches = -(-self.n_samples // self.batch_size)
        return tc.CosineSchedule(min(int(est.max_iter) * batches, _INT64_LIMIT))

    # ------------------------------------------------------------ each epoch's rows

    def _next_order(self) -> Any:
        """Draws the next epoch's order (when shuffling); returns the order the rows
        are served in."""
        if self.estimator.shuffle:
            self.sample_idx = shuffled(self.sample_idx, self.batch_rng)
        return self.in_order if self.full_batch else self.sample_idx

    def epoch_loaders(self) -> Iterable[tuple[tc.DataLoader, int]]:
        """The next epoch's loaders with their row counts, for training one by one."""
        order = self._next_order()
        if self.indexed is not None:
            return _selections(self.indexed, order, self.parts)
        # Sparse rows are densified a part at a time, every epoch.
        return _part_loaders(self.X32, self.Y32, self.W32, order, self.parts, self.batch_size)

    @property
    def plannable(self) -> bool:
        """Whether every epoch's parts can be handed over at once (dense data: sparse
        rows are densified one part at a time, while it trains)."""
        return not self.sparse

    def epoch_plan(self) -> list[EpochPart]:
        """The next epoch's parts, each with the rows its loader is to serve (None
        where the loader is rewound already), for a trainer that selects them as it
        goes. Consumes the same random draws as ``epoch_loaders``."""
        if self.indexed is None:
            raise RuntimeError(
                "Sparse rows are densified one part at a time while they train, so their "
                "epochs cannot be planned ahead; train this fit on its own."
            )
        order = self._next_order()
        return [(self.indexed, order[a:b], b - a) for a, b in self.parts]

    # ------------------------------------------------------------ native epochs

    @property
    def native(self) -> bool:
        """Whether the rest of the fit can run natively (``native_epochs``): after
        the first epoch (which traces the graph), on dense rows, with a legacy
        MT19937 generator, and with nothing to do in Python between epochs (no
        validation scores, progress lines, or partial_fit's single epoch)."""
        est = self.estimator
        return (
            self.running
            and self.indexed is not None
            and est._graph is not None
            and not self.early_stopping
            and not self.incremental
            and not est.verbose
            and est.max_iter < _INT32_LIMIT
            and est.n_iter_no_change < _INT32_LIMIT
            and _mt19937_state(self.batch_rng) is not None
        )

    def shares_rows(self, other: StochasticRun) -> bool:
        """Whether this fit's remaining epochs read the same rows in the same order as
        `other`'s: the same training rows, batches, order and generator state. Two
        such fits can train in one lockstep group."""
        if self is other:
            return True
        if (
            self.indexed is None
            or other.indexed is None
            or self.batch_size != other.batch_size
            or self.parts != other.parts
            or self.full_batch != other.full_batch
            or bool(self.estimator.shuffle) != bool(other.estimator.shuffle)
        ):
            return False
        mine, theirs = _mt19937_state(self.batch_rng), _mt19937_state(other.batch_rng)
        if mine is None or theirs is None or mine["state"]["pos"] != theirs["state"]["pos"]:
            return False
        arrays = [
            (mine["state"]["key"], theirs["state"]["key"]),
            (self.sample_idx, other.sample_idx),
            (self.X32, other.X32),
            (self.Y32, other.Y32),
            (self.W32, other.W32),
        ]
        return all(same_array(a, b) for a, b in arrays)

    def own_loader(self) -> None:
        """Gives the run a loader no other run reads (a trainer that runs members on
        threads of their own needs one per member, or per group)."""
        if self.indexed is not None:
            self.indexed = tc.IndexedDataLoader(
                self.X32, self.Y32, self.batch_size, sample_weight=self.W32
            )

    def native_epochs(self, shared_with: StochasticRun | None = None) -> tc.StochasticEpochs:
        """The rest of the fit as native epochs, from where the fit stands; with
        `shared_with` (a run that ``shares_rows`` with this one), reading that run's
        loader, for a lockstep group."""
        est = self.estimator
        state = _mt19937_state(self.batch_rng)
        loader = self.indexed if shared_with is None else shared_with.indexed
        if state is None or loader is None or est._graph is None:
            raise RuntimeError(
                "Native epochs need dense rows, a traced graph and a legacy MT19937 "
                "generator; this fit has to run its epochs in Python."
            )
        return tc.StochasticEpochs(
            est._graph,
            loader,
            np.ascontiguousarray(self.sample_idx, dtype=np.int64),
            self.parts,
            shuffle=bool(est.shuffle),
            full_batch=self.full_batch,
            rng_key=state["state"]["key"],
            rng_position=int(state["state"]["pos"]),
            tol=float(est.tol),
            n_iter_no_change=int(est.n_iter_no_change),
            max_iter=int(est.max_iter),
            schedule=_step_schedule(est),
            learning_rate_init=float(est.learning_rate_init),
            power_t=float(est.power_t),
            n_iter=int(est.n_iter_),
            t=int(est.t_),
            best_loss=float(est.best_loss_),
            no_improvement_count=int(est._no_improvement_count),
        )

    def end_native(self, epochs: tc.StochasticEpochs) -> None:
        """Books what native epochs ran (all of them, or those an interrupt left):
        loss curve, counters, the generator's state, and the end of the fit."""
        est = self.estimator
        losses = epochs.losses
        est.loss_curve_.extend(losses)
        if losses:
            est.loss_ = losses[-1]
        est.n_iter_ = epochs.n_iter
        est.t_ = epochs.t
        est.best_loss_ = epochs.best_loss
        est._no_improvement_count = epochs.no_improvement_count
        state = _mt19937_state(self.batch_rng)
        if state is None:
            raise RuntimeError(
                "The fit's random_state no longer holds a legacy MT19937 generator, so the "
                "native epochs' draws cannot be handed back to it."
            )
        state["state"] = {"key": epochs.rng_key, "pos": epochs.rng_position}
        self.batch_rng.set_state(state)
        # The order the next epoch shuffles, should the fit go on (a group that runs
        # its native epochs a block at a time).
        self.sample_idx = epochs.order
        # Booking in Python, should it go on, starts again from these counters.
        self.book = None
        if epochs.stopped == "max_iter":
            _warn_max_iter(est.max_iter, stacklevel=6)
        if epochs.stopped:
            self.running = False

    def run_native(self) -> None:
        """Runs the rest of the fit natively; an interrupt keeps the epochs done."""
        epochs = self.native_epochs()
        try:
            epochs.run()
        finally:
            self.end_native(epochs)

    # ------------------------------------------------------------ between epochs

    def _book(self) -> tc.EpochBook:
        """The booking of this fit's epochs, started from where the fit stands (the
        estimator's counters) when it is first needed."""
        if self.book is not None:
            return self.book
        est = self.estimator
        if self.early_stopping:
            best = est.best_validation_score_
            if est.validation_scores_ is None or best is None:
                raise RuntimeError(
                    "Early stopping's validation scores were not started: a stochastic fit "
                    "with early_stopping=True starts them before its first epoch."
                )
        else:
            best = est.best_loss_
            if best is None:
                raise RuntimeError(
                    "The best training loss was not started: a stochastic fit that watches "
                    "the loss starts it before its first epoch."
                )
        self.book = tc.EpochBook(
            self.n_samples,
            tol=float(est.tol),
            n_iter_no_change=_as_count(est.n_iter_no_change),
            max_iter=_as_count(est.max_iter),
            schedule=_step_schedule(est),
            learning_rate_init=float(est.learning_rate_init),
            power_t=float(est.power_t),
            watch="validation_score" if self.early_stopping else "training_loss",
            n_iter=int(est.n_iter_),
            t=int(est.t_),
            best=float(best),
            no_improvement_count=int(est._no_improvement_count),
        )
        return self.book

    def end_epoch(self, accumulated_loss: float) -> None:
        """Books an epoch trained with `accumulated_loss` (the sum over batches of
        loss x rows): loss curve, stopping rules, schedule; clears ``running`` when
        the fit is over."""
        est = self.estimator
        book = self._book()
        est.loss_ = book.count(accumulated_loss)
        est.n_iter_ = book.n_iter
        est.t_ = book.t
        est.loss_curve_.append(est.loss_)
        if est.verbose:
            print(f"Iteration {est.n_iter_}, loss = {est.loss_:.8f}")

        score = None
        if self.early_stopping:
            score = est._validation_score(self.X_val, self.y_val, self.sample_weight_val)
        optimizer = est._fit_optimizer()
        outcome = book.judge(est.loss_ if score is None else score, optimizer.learning_rate)
        est._no_improvement_count = book.no_improvement_count
        if outcome.new_best:
            if score is None:
                est.best_loss_ = est.loss_
            else:
                est.best_validation_score_ = score
                est._keep_best()
        optimizer.learning_rate = outcome.learning_rate

        if outcome.patience:
            watched = "Training loss" if score is None else "Validation score"
            if est.verbose:
                ending = {
                    "stop": " Stopping.",
                    "step_too_small": " Learning rate too small. Stopping.",
                    "step_divided": f" Setting learning rate to {optimizer.learning_rate:f}",
                }[outcome.patience]
                print(
                    f"{watched} did not improve more than tol={est.tol:f} "
                    f"for {est.n_iter_no_change} consecutive epochs." + ending
                )
            if outcome.stopped == "no_improvement":
                self.running = False
                return

        if self.incremental:
            self.running = False
            return
        if outcome.stopped == "max_iter":
            _warn_max_iter(est.max_iter, stacklevel=5)
            self.running = False

    def finish(self) -> None:
        """Ends the fit: with early stopping, the best epoch's weights are put back."""
        est = self.estimator
        self.running = False
        if self.early_stopping:
            est._restore(est._best_params, est.__dict__.get("_best_state", []))
