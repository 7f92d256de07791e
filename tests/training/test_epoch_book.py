"""EpochBook, the end-of-epoch rules of the estimators' stochastic fits: epoch by
epoch it books as scikit-learn's loop does (counters, best value, the step
schedule, the stop and its reason) over losses and scores that tie, stall, are
NaN or infinite, and it refuses calls out of order."""

import numpy as np
import pytest

import tarvok_core as tc

ROWS = 40


class Reference:
    """scikit-learn's bookkeeping after each epoch of its stochastic fit, written
    out as its loop, its no-improvement update and its SGD optimizer do it; the
    step is stored as tarvok's optimizers store it, in float32."""

    def __init__(self, tol, n_iter_no_change, max_iter, schedule, lr, power_t, watch, best):
        self.tol, self.patience, self.max_iter = tol, n_iter_no_change, max_iter
        self.schedule, self.lr_init, self.power_t, self.watch = schedule, lr, power_t, watch
        self.lr = float(np.float32(lr))
        self.n_iter = self.t = self.count = 0
        self.best = best

    def epoch(self, accumulated, score):
        self.n_iter += 1
        loss = accumulated / ROWS
        self.t += ROWS
        value = loss if self.watch == "training_loss" else score
        new_best = False
        if self.watch == "training_loss":
            self.count = self.count + 1 if value > self.best - self.tol else 0
            if value < self.best:
                self.best, new_best = value, True
        else:
            self.count = self.count + 1 if value < self.best + self.tol else 0
            if value > self.best:
                self.best, new_best = value, True
        improved = self.count == 0
        if self.schedule == "invscaling":
            self.lr = float(np.float32(self.lr_init / (self.t + 1) ** self.power_t))
        patience, stopped = "", ""
        if self.count > self.patience:
            if self.schedule != "adaptive":
                patience, stopped = "stop", "no_improvement"
            elif self.lr <= 1e-6:
                patience, stopped = "step_too_small", "no_improvement"
            else:
                self.lr = float(np.float32(self.lr / 5.0))
                patience, self.count = "step_divided", 0
        if not stopped and self.n_iter == self.max_iter:
            stopped = "max_iter"
        return dict(
            loss=loss,
            improved=improved,
            new_best=new_best,
            patience=patience,
            learning_rate=self.lr,
            stopped=stopped,
            counters=(self.n_iter, self.t, self.best, self.count),
        )


def _booked(book, outcome):
    return dict(
        loss=outcome.loss,
        improved=outcome.improved,
        new_best=outcome.new_best,
        patience=outcome.patience,
        learning_rate=outcome.learning_rate,
        stopped=outcome.stopped,
        counters=(book.n_iter, book.t, book.best, book.no_improvement_count),
    )


def _comparable(booked):
    """The booking with NaN as a string, so that a NaN loss or best compares equal."""

    def plain(value):
        return "nan" if isinstance(value, float) and value != value else value

    return {k: tuple(map(plain, v)) if k == "counters" else plain(v) for k, v in booked.items()}


NAN, INF = float("nan"), float("inf")
rng = np.random.RandomState(0)
# Epoch values (a loss, or a score) that tie with best - tol exactly, stall, are
# NaN or infinite, and random walks of both directions.
SEQUENCES = {
    "ties": [1.0, 0.75, 0.75, 0.5, 0.5, 0.25, 0.25, 0.25, 0.25],
    "nan and inf": [1.0, NAN, 0.9, INF, 0.9, 0.9, -INF, NAN, 0.1, 0.1],
    "stalls": [0.5] * 14,
    "random": list(rng.uniform(0.0, 1.0, 30)),
    "falling": list(np.cumsum(-rng.uniform(0.0, 0.3, 30)) + 10.0),
}
RULES = {
    "constant": dict(schedule="constant", tol=0.25, n_iter_no_change=2),
    "invscaling": dict(schedule="invscaling", tol=0.1, n_iter_no_change=1, power_t=0.3),
    "adaptive": dict(schedule="adaptive", tol=0.25, n_iter_no_change=1),
    "adaptive at its floor": dict(schedule="adaptive", tol=0.5, n_iter_no_change=0, lr=3e-5),
    "tol 0, max_iter 6": dict(schedule="adaptive", tol=0.0, n_iter_no_change=1, max_iter=6),
}


@pytest.mark.parametrize("watch", ["training_loss", "validation_score"])
@pytest.mark.parametrize("rules", sorted(RULES))
@pytest.mark.parametrize("sequence", sorted(SEQUENCES))
def test_each_epoch_is_booked_as_scikit_learn_books_it(sequence, rules, watch):
    settings = {"max_iter": 1000, "lr": 0.01, "power_t": 0.5, **RULES[rules]}
    lr = settings.pop("lr")
    best = INF if watch == "training_loss" else -INF
    reference = Reference(
        settings["tol"],
        settings["n_iter_no_change"],
        settings["max_iter"],
        settings["schedule"],
        lr,
        settings["power_t"],
        watch,
        best,
    )
    book = tc.EpochBook(
        ROWS,
        learning_rate_init=lr,
        watch=watch,
        n_iter=0,
        t=0,
        best=best,
        no_improvement_count=0,
        **settings,
    )
    step = float(np.float32(lr))
    losses = []
    for value in SEQUENCES[sequence]:
        # A loss books as the epoch's accumulated loss over the rows; a score is
        # the caller's, beside a loss of its own.
        accumulated = value * ROWS if watch == "training_loss" else 0.5 * ROWS
        expected = reference.epoch(accumulated, value)
        losses.append(book.count(accumulated))
        outcome = book.judge(losses[-1] if watch == "training_loss" else value, step)
        assert _comparable(_booked(book, outcome)) == _comparable(expected), value
        step = outcome.learning_rate
        if outcome.stopped:
            break
    assert _comparable({"counters": book.losses}) == _comparable({"counters": losses})


def test_book_counts_and_judges_by_the_loss():
    settings = dict(
        tol=0.25,
        n_iter_no_change=1,
        max_iter=50,
        schedule="adaptive",
        learning_rate_init=0.01,
        power_t=0.5,
        watch="training_loss",
        n_iter=3,
        t=120,
        best=0.5,
        no_improvement_count=1,
    )
    whole, halves = tc.EpochBook(ROWS, **settings), tc.EpochBook(ROWS, **settings)
    for accumulated in [30.0, 20.0, 19.0, 19.0]:
        booked = whole.book(accumulated, 0.01)
        judged = halves.judge(halves.count(accumulated), 0.01)
        assert _booked(whole, booked) == _booked(halves, judged)
    assert whole.losses == halves.losses == [0.75, 0.5, 0.475, 0.475]
    assert whole.n_iter == 7 and whole.t == 120 + 4 * ROWS


def _settings(**changes):
    settings = dict(
        tol=1e-4,
        n_iter_no_change=10,
        max_iter=200,
        schedule="constant",
        learning_rate_init=1e-3,
        power_t=0.5,
        watch="training_loss",
        n_iter=0,
        t=0,
        best=INF,
        no_improvement_count=0,
    )
    settings.update(changes)
    return settings


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: tc.EpochBook(0, **_settings()), ValueError, "at least 1 row, got 0"),
        (
            lambda: tc.EpochBook(ROWS, **_settings(schedule="optimal")),
            ValueError,
            "schedule must be 'constant', 'invscaling' or 'adaptive', got 'optimal'",
        ),
        (
            lambda: tc.EpochBook(ROWS, **_settings(watch="loss")),
            ValueError,
            "watch must be 'training_loss' or 'validation_score', got 'loss'",
        ),
        (
            lambda: tc.EpochBook(ROWS, **_settings()).judge(0.5, 0.01),
            RuntimeError,
            "no epoch waits for a judgement; call count first",
        ),
    ],
    ids=["no rows", "schedule", "watch", "judge first"],
)
def test_refusals(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_an_epoch_is_judged_once_before_the_next_is_counted():
    book = tc.EpochBook(ROWS, **_settings())
    book.count(20.0)
    with pytest.raises(RuntimeError, match="has not been judged; call judge first"):
        book.count(20.0)
    book.judge(0.5, 0.01)
    with pytest.raises(RuntimeError, match="no epoch waits for a judgement"):
        book.judge(0.5, 0.01)
    assert book.n_iter == 1 and book.losses == [0.5]
