"""tarvok.model_selection's searches and cross_validate are scikit-learn's: over
the same estimator they give the same cv_results_ (every key, every value but the
times), best parameters, refitted estimator and errors, whether the fits group
(tarvok MLPs with a stochastic solver, also as a pipeline's last step) or fall
back to scikit-learn's own path (lbfgs, other estimators, sparse data)."""

import contextlib
import re
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

import joblib
import scipy.sparse as sp
from scipy.stats import loguniform
from sklearn import model_selection as sk
from sklearn.base import clone
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning, FitFailedWarning
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from support.threads import oversubscribed

import tarvok
from tarvok import model_selection as tv
from tarvok.model_selection import _grouped


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        yield


@pytest.fixture
def group_sizes(monkeypatch):
    """The member count of every side-by-side group the evaluation starts."""
    sizes = []
    original = _grouped.fit_side_by_side

    def recording(estimators, data, *rest):
        sizes.append(len(estimators))
        return original(estimators, data, *rest)

    monkeypatch.setattr(_grouped, "fit_side_by_side", recording)
    return sizes


def _classification():
    X, y = make_classification(
        n_samples=240, n_features=10, n_informative=6, n_classes=3, random_state=0
    )
    return StandardScaler().fit_transform(X), y


def _assert_same_results(ours, theirs):
    assert ours.cv_results_.keys() == theirs.cv_results_.keys()
    for key, value in theirs.cv_results_.items():
        if "time" in key:
            continue
        if key == "params":
            assert ours.cv_results_[key] == value
        else:
            np.testing.assert_array_equal(np.asarray(ours.cv_results_[key]), np.asarray(value))
    for name in ("best_index_", "best_params_", "best_score_", "multimetric_", "n_splits_"):
        if hasattr(theirs, name):
            assert getattr(ours, name) == getattr(theirs, name), name
    if hasattr(theirs, "best_estimator_"):
        best, expected = ours.best_estimator_, theirs.best_estimator_
        if isinstance(best, Pipeline):
            best, expected = best[-1], expected[-1]
        for name in ("coefs_", "intercepts_", "coef_"):
            for a, b in zip(getattr(best, name, []), getattr(expected, name, [])):
                np.testing.assert_array_equal(a, b)


MLP = tarvok.MLPClassifier(hidden_layer_sizes=(8,), max_iter=12, batch_size=40, random_state=0)

SEARCHES = {
    "grid with train scores": dict(
        estimator=MLP,
        param_grid={"alpha": [1e-4, 1e-2], "learning_rate_init": [1e-3, 1e-2]},
        return_train_score=True,
    ),
    "several scorers, refit by name": dict(
        estimator=MLP,
        param_grid={"alpha": [1e-4, 1e-1]},
        scoring=["accuracy", "neg_log_loss"],
        refit="neg_log_loss",
    ),
    "refit by a callable": dict(
        estimator=MLP,
        param_grid={"alpha": [1e-4, 1e-1]},
        refit=lambda results: 1,
    ),
    "no refit": dict(estimator=MLP, param_grid={"alpha": [1e-4, 1e-1]}, refit=False),
    "every solver, early stopping": dict(
        estimator=MLP,
        param_grid={"solver": ["adam", "sgd", "lbfgs"], "early_stopping": [False, True]},
    ),
    "schedules": dict(
        estimator=MLP,
        param_grid={"solver": ["adam", "sgd"], "learning_rate": ["constant", "cosine"]},
    ),
    "adamw and its weight decay": dict(
        estimator=MLP,
        param_grid={"solver": ["adam", "adamw"], "weight_decay": [0.0, 0.5]},
    ),
    # Candidates of other architectures side by side: each member's own layers, its
    # own dropout masks (drawn on its thread, from its own seeds).
    "dropout, batch norm and skips": dict(
        estimator=clone(MLP).set_params(hidden_layer_sizes=(8, 8)),
        param_grid={
            "dropout": [0.0, 0.3, [0.5, 0.0]],
            "batch_norm": [False, True],
            "residual": [False, True],
        },
    ),
    "pipeline": dict(
        estimator=Pipeline([("scale", StandardScaler()), ("mlp", MLP)]),
        param_grid={"mlp__alpha": [1e-4, 1e-2], "scale__with_mean": [True, False]},
    ),
    "not a tarvok estimator": dict(
        estimator=LogisticRegression(max_iter=200),
        param_grid={"C": [0.1, 1.0]},
    ),
}

# Grid cells (x 3 folds) that should train in groups for each search; the rest
# take scikit-learn's own path.
GROUPED_FITS = {
    "grid with train scores": 12,
    "several scorers, refit by name": 6,
    "refit by a callable": 6,
    "no refit": 6,
    "every solver, early stopping": 12,
    "schedules": 12,
    "adamw and its weight decay": 12,
    "dropout, batch norm and skips": 36,
    "pipeline": 12,
    "not a tarvok estimator": 0,
}


@pytest.mark.parametrize("case", SEARCHES)
def test_grid_search_gives_scikit_learns_results(case, group_sizes):
    X, y = _classification()
    kwargs = dict(cv=3, **SEARCHES[case])
    ours = tv.GridSearchCV(**kwargs).fit(X, y)
    assert sum(group_sizes) == GROUPED_FITS[case]
    _assert_same_results(ours, sk.GridSearchCV(**kwargs).fit(X, y))


def test_randomized_search_and_regression():
    X, y = make_regression(n_samples=200, n_features=6, noise=2.0, random_state=0)
    y = y / y.std()
    model = tarvok.MLPRegressor(hidden_layer_sizes=(6,), max_iter=10, random_state=0)
    kwargs = dict(
        estimator=model,
        param_distributions={"learning_rate_init": loguniform(1e-3, 1e-1), "batch_size": [16, 50]},
        n_iter=4,
        cv=3,
        random_state=0,
        return_train_score=True,
    )
    _assert_same_results(
        tv.RandomizedSearchCV(**kwargs).fit(X, y), sk.RandomizedSearchCV(**kwargs).fit(X, y)
    )


def test_groups_are_shared_out_to_the_workers_and_results_are_unchanged(group_sizes):
    X, y = _classification()
    kwargs = dict(estimator=MLP, param_grid={"alpha": [1e-4, 1e-3, 1e-2]}, cv=3)
    # An OMP_NUM_THREADS set for the suite may give the two workers too many threads.
    too_many = oversubscribed(2, joblib.cpu_count())
    with pytest.warns(RuntimeWarning) if too_many else contextlib.nullcontext():
        ours = tv.GridSearchCV(n_jobs=2, **kwargs).fit(X, y)
    _assert_same_results(ours, sk.GridSearchCV(**kwargs).fit(X, y))


_SHARE = max(1, joblib.cpu_count() // 2)


@pytest.mark.parametrize("search", [True, False], ids=["GridSearchCV", "cross_validate"])
@pytest.mark.parametrize(
    "omp, inner, warning",
    [
        (None, None, None),
        (_SHARE, None, None),
        (_SHARE + 1, None, f"OMP_NUM_THREADS={_SHARE + 1} asks for {_SHARE + 1} engine threads"),
        (None, _SHARE + 1, f"inner_max_num_threads={_SHARE + 1} asks for {_SHARE + 1} engine"),
        # joblib gives the workers inner_max_num_threads whatever OMP_NUM_THREADS says.
        (_SHARE + 1, _SHARE, None),
    ],
    ids=["unset", "share", "above_share", "inner_above_share", "inner_wins"],
)
def test_workers_given_more_threads_than_their_share_are_warned_about(
    search, omp, inner, warning, monkeypatch
):
    # The workers follow a user's OMP_NUM_THREADS; more threads than the cores allow
    # is said, once for the call that starts them, and the fits go on.
    if omp is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", str(omp))
    X, y = _classification()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter("ignore", ConvergenceWarning)
        with joblib.parallel_config(backend="loky", inner_max_num_threads=inner):
            if search:
                result = tv.GridSearchCV(MLP, {"alpha": [1e-4, 1e-2]}, cv=2, n_jobs=2).fit(X, y)
                scores = result.cv_results_["mean_test_score"]
            else:
                scores = tv.cross_validate(MLP, X, y, cv=2, n_jobs=2)["test_score"]
    assert np.isfinite(scores).all()
    said = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    if warning is None:
        assert said == []
    else:
        assert len(said) == 1 and said[0].filename == __file__, said
        message = str(said[0].message)
        assert message.startswith(warning) and "each of the 2 joblib worker processes" in message
        assert f"inner_max_num_threads={_SHARE})" in message


def test_sparse_data_falls_back(group_sizes):
    X, y = _classification()
    kwargs = dict(estimator=MLP, param_grid={"alpha": [1e-4, 1e-2]}, cv=3)
    ours = tv.GridSearchCV(**kwargs).fit(sp.csr_matrix(X), y)
    assert group_sizes == []
    _assert_same_results(ours, sk.GridSearchCV(**kwargs).fit(sp.csr_matrix(X), y))


def _sparse_frame(X):
    """X as a DataFrame of sparse columns: the searches see a DataFrame, the MLP's
    validation makes it a sparse matrix."""
    pd = pytest.importorskip("pandas")
    X = np.where(np.abs(X) < 0.7, 0.0, X)
    return pd.DataFrame(X).astype(pd.SparseDtype("float64", 0.0))


SPARSE_GRID = {"alpha": [1e-4, 1e-1], "learning_rate_init": [1e-3, 3e-2]}


@pytest.mark.parametrize("threads", [1, 2])
def test_a_frame_of_sparse_columns_is_scored_as_scikit_learn_scores_it(threads, group_sizes):
    X, y = _classification()
    frame = _sparse_frame(X)
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        ours = tv.GridSearchCV(MLP, SPARSE_GRID, cv=3).fit(frame, y)
        validated = tv.cross_validate(MLP, frame, y, cv=3, return_train_score=True)
    finally:
        tarvok.set_num_threads(before)
    theirs = sk.GridSearchCV(MLP, SPARSE_GRID, cv=3).fit(frame, y)
    _assert_same_results(ours, theirs)
    assert len(set(theirs.cv_results_["mean_test_score"])) > 1
    expected = sk.cross_validate(MLP, frame, y, cv=3, return_train_score=True)
    for key in ("test_score", "train_score"):
        np.testing.assert_array_equal(validated[key], expected[key])
    assert group_sizes == []


@pytest.mark.parametrize("threads", [1, 2])
def test_a_pipeline_whose_steps_make_rows_sparse_is_scored_as_scikit_learn_scores_it(threads):
    rng = np.random.RandomState(0)
    X = rng.randint(0, 5, size=(240, 4))
    y = (X[:, 0] + X[:, 1] > 4).astype(int)
    pipeline = Pipeline([("encode", OneHotEncoder()), ("mlp", MLP)])
    grid = {"mlp__alpha": [1e-4, 1e-1], "mlp__learning_rate_init": [1e-3, 3e-2]}
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        ours = tv.GridSearchCV(pipeline, grid, cv=3).fit(X, y)
    finally:
        tarvok.set_num_threads(before)
    theirs = sk.GridSearchCV(pipeline, grid, cv=3).fit(X, y)
    _assert_same_results(ours, theirs)
    assert len(set(theirs.cv_results_["mean_test_score"])) > 1


class _LogTargetRegressor(tarvok.MLPRegressor):
    """Trains on log(y) and predicts exp of the network's output."""

    def fit(self, X, y, sample_weight=None):
        return super().fit(X, np.log(y), sample_weight=sample_weight)

    def predict(self, X):
        return np.exp(super().predict(X))


@pytest.mark.parametrize("threads", [1, 5])
def test_a_subclass_with_its_own_fit_is_fitted_by_it(threads, group_sizes):
    X, y = make_regression(n_samples=200, n_features=6, noise=2.0, random_state=0)
    y = np.exp(y / y.std())
    model = _LogTargetRegressor(hidden_layer_sizes=(6,), max_iter=10, random_state=0)
    grid = {"alpha": [1e-4, 1e-1]}
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        ours = tv.GridSearchCV(model, grid, cv=3).fit(X, y)
    finally:
        tarvok.set_num_threads(before)
    # Its fits take scikit-learn's path: a group would train them on y itself.
    assert group_sizes == []
    _assert_same_results(ours, sk.GridSearchCV(model, grid, cv=3).fit(X, y))


_OPTIMIZED_SEARCH = """
    import json, warnings
    import numpy as np, pandas as pd
    from sklearn import model_selection as sk
    from sklearn.datasets import make_classification
    from sklearn.base import clone
    from sklearn.exceptions import ConvergenceWarning
    import tarvok
    from tarvok import model_selection as tv
    from tarvok._side_by_side import fit_side_by_side

    warnings.simplefilter("ignore", ConvergenceWarning)
    tarvok.set_num_threads(2)
    X, y = make_classification(n_samples=150, n_features=6, random_state=0)
    X[np.abs(X) < 0.7] = 0.0
    frame = pd.DataFrame(X).astype(pd.SparseDtype("float64", 0.0))
    mlp = tarvok.MLPClassifier(hidden_layer_sizes=(5,), max_iter=6, batch_size=30, random_state=0)
    grid = {"alpha": [1e-4, 1e-1]}
    ours = tv.GridSearchCV(mlp, grid, cv=3).fit(frame, y).cv_results_["mean_test_score"]
    theirs = sk.GridSearchCV(mlp, grid, cv=3).fit(frame, y).cv_results_["mean_test_score"]
    members = [clone(mlp).set_params(alpha=a) for a in grid["alpha"]]
    errors = fit_side_by_side(members, [(frame, y, None)] * 2, lambda *report: None)
    print(json.dumps({
        "optimized": not __debug__,
        "same scores": ours.tolist() == theirs.tolist(),
        "errors": [repr(e) for e in errors if e is not None],
    }))
"""


def test_under_python_optimized_a_sparse_search_is_scored_too():
    from support.process import run_python

    pytest.importorskip("pandas")

    report = run_python(_OPTIMIZED_SEARCH, flags=["-O"])
    assert report == {"optimized": True, "same scores": True, "errors": []}


def test_a_failing_candidate_follows_error_score_and_the_rest_of_its_group_goes_on(group_sizes):
    X, y = _classification()
    grid = {"alpha": [1e-4, -1.0, 1e-2]}
    with pytest.warns(FitFailedWarning):
        ours = tv.GridSearchCV(MLP, grid, cv=3, error_score=-5.0).fit(X, y)
    assert group_sizes == [9]
    with pytest.warns(FitFailedWarning):
        theirs = sk.GridSearchCV(MLP, grid, cv=3, error_score=-5.0).fit(X, y)
    _assert_same_results(ours, theirs)
    assert ours.cv_results_["mean_test_score"][1] == -5.0
    with pytest.raises(ValueError, match="alpha"):
        tv.GridSearchCV(MLP, grid, cv=3, error_score="raise").fit(X, y)


def test_sample_weights_are_split_with_the_folds(group_sizes):
    X, y = _classification()
    weights = np.random.RandomState(0).uniform(0.5, 2.0, len(y))
    kwargs = dict(estimator=MLP, param_grid={"alpha": [1e-4, 1e-2]}, cv=3)
    ours = tv.GridSearchCV(**kwargs).fit(X, y, sample_weight=weights)
    assert sum(group_sizes) == 6
    _assert_same_results(ours, sk.GridSearchCV(**kwargs).fit(X, y, sample_weight=weights))


@pytest.mark.parametrize(
    "options",
    [
        dict(scoring=["accuracy", "neg_log_loss"], return_train_score=True),
        dict(return_estimator=True, return_indices=True),
    ],
)
def test_cross_validate_gives_scikit_learns_results(options, group_sizes):
    X, y = _classification()
    ours = tv.cross_validate(MLP, X, y, cv=4, **options)
    theirs = sk.cross_validate(MLP, X, y, cv=4, **options)
    assert group_sizes == [4]
    assert ours.keys() == theirs.keys()
    for key in theirs:
        if key.endswith("time"):
            continue
        if key == "estimator":
            for a, b in zip(ours[key], theirs[key]):
                np.testing.assert_array_equal(a.coefs_[0], b.coefs_[0])
        elif key == "indices":
            for part in ("train", "test"):
                for a, b in zip(ours[key][part], theirs[key][part]):
                    np.testing.assert_array_equal(a, b)
        else:
            np.testing.assert_array_equal(ours[key], theirs[key])


@pytest.mark.parametrize("threads", [1, 2])
def test_a_verbose_search_reports_each_group_as_it_goes(threads, capsys):
    X, y = _classification()
    search = dict(param_grid={"alpha": [1e-4, 1e-2]}, cv=2, scoring="neg_log_loss")
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    try:
        ours = tv.GridSearchCV(MLP, verbose=1, **search).fit(X, y)
    finally:
        tarvok.set_num_threads(before)
    # Its fits train in blocks of epochs between the lines, and still score as
    # scikit-learn's own.
    _assert_same_results(ours, sk.GridSearchCV(MLP, **search).fit(X, y))
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[group")]
    # How the fits were grouped (the two candidates of each fold read the same rows),
    # then epoch blocks, at any thread count.
    assert lines[0] == "[group 1/1] fits trained: 4 in lockstep groups sharing their batches (2, 2)"
    assert lines[-1] == "[group 1/1] epoch 12: 0 of 4 fits still training"


@pytest.mark.parametrize("threads", [1, 2])
def test_on_a_terminal_each_group_shows_a_progress_bar(threads, capsys, monkeypatch):
    X, y = _classification()
    before = tarvok.get_num_threads()
    tarvok.set_num_threads(threads)
    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    try:
        tv.GridSearchCV(MLP, {"alpha": [1e-4, 1e-2]}, cv=2, verbose=1).fit(X, y)
    finally:
        tarvok.set_num_threads(before)
    out = capsys.readouterr().out
    bars = re.findall(r"\r\[group 1/1\] \[([#.]{24})\] +(\d+)% ", out)
    assert len(bars) > 1, out
    shares = [int(share) for _, share in bars]
    # The group's line is rewritten in place, its bar only moving forward, and
    # ends full, with a line break.
    assert shares == sorted(shares) and bars[-1] == ("#" * 24, "100")
    assert re.search(r"100% [^\r]*\n", out)


def test_a_fold_given_as_a_mask_is_not_taken_for_an_index_array_with_the_same_bytes():
    from tarvok.model_selection._grouped import Task, _fold_key

    indices = np.array([1], dtype=np.int64)
    mask = np.zeros(8, dtype=bool)
    mask[0] = True  # the same eight bytes as the index 1
    assert indices.tobytes() == mask.tobytes()
    assert _fold_key(Task(None, indices, None)) != _fold_key(Task(None, mask, None))
