"""The estimators' files record what the network needs besides its weights, and
`load` refuses a file that does not fit instead of predicting nonsense; files
without that record (the engine's own, or older ones) load where they fit."""

import re
import struct
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from numpy.testing import assert_array_equal
from sklearn.datasets import make_blobs
from support.models import Sequential

import tarvok_core as tc
from tarvok import MLPClassifier, MLPRegressor

rng = np.random.default_rng(0)
X = rng.standard_normal((60, 4))
LABELS = make_blobs(n_samples=60, centers=3, n_features=4, random_state=0)[1]
MULTILABEL = (X[:, :3] > 0).astype(int)


def fitted(estimator, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a few epochs do not converge
        return estimator.fit(X, y)


def relu_classifier():
    return fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0), LABELS)


def regressor(**params):
    return fitted(
        MLPRegressor(hidden_layer_sizes=(8,), max_iter=5, random_state=0, **params),
        np.abs(X[:, 0]) + 0.1,
    )


# What was saved, what loads it, with which arguments, and the message naming both sides.
MISMATCHES = [
    (
        relu_classifier,
        lambda: MLPClassifier(hidden_layer_sizes=(8,), activation="tanh"),
        {"classes": [0, 1, 2]},
        "holds a network with activation='relu', but this MLPClassifier has activation='tanh'",
    ),
    (
        relu_classifier,
        lambda: MLPRegressor(hidden_layer_sizes=(8,)),
        {},
        "holds the network of an MLPClassifier, which cannot be loaded into an MLPRegressor",
    ),
    (
        regressor,
        lambda: MLPClassifier(hidden_layer_sizes=(8,)),
        {"classes": [0]},
        "holds the network of an MLPRegressor, which cannot be loaded into an MLPClassifier",
    ),
    (
        regressor,
        lambda: MLPRegressor(hidden_layer_sizes=(8,), loss="poisson"),
        {},
        r"identity outputs \(loss='squared_error'\), but this MLPRegressor has loss='poisson'",
    ),
    (
        lambda: regressor(activation="leaky_relu", negative_slope=0.2),
        lambda: MLPRegressor(hidden_layer_sizes=(8,), activation="leaky_relu"),
        {},
        "leaky_relu network with negative_slope=0.2, but this MLPRegressor has negative_slope=0.01",
    ),
    (
        relu_classifier,
        lambda: MLPClassifier(hidden_layer_sizes=(8,)),
        {"classes": ["0", "1", "2"]},
        r"a classifier of the classes \[0, 1, 2\], but classes= gives \['0', '1', '2'\]",
    ),
    (
        relu_classifier,
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=1), LABELS + 1),
        {},
        r"classes \[0, 1, 2\], but this MLPClassifier's classes_ are \[1, 2, 3\]",
    ),
    (
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), MULTILABEL),
        lambda: MLPClassifier(hidden_layer_sizes=(8,)),
        {"classes": ["a", "b", "c"]},
        r"holds a multilabel classifier \(a logistic output per label\), but classes= gives "
        r"\['a', 'b', 'c'\], which make a multiclass classifier \(softmax outputs\)",
    ),
]


@pytest.mark.parametrize(
    "saved, loader, load_args, message",
    MISMATCHES,
    ids=[
        "relu-into-tanh",
        "classifier-into-regressor",
        "regressor-into-classifier",
        "squared-error-into-poisson",
        "leaky-slope",
        "other-labels",
        "other-fitted-classes",
        "multilabel-into-multiclass",
    ],
)
def test_a_file_that_does_not_fit_is_refused(tmp_path, saved, loader, load_args, message):
    path = tmp_path / "model.tvk"
    saved().save(path)
    target = loader()
    before = target.predict(X) if hasattr(target, "_network") else None
    with pytest.raises(ValueError, match=message) as refused:
        target.load(path, **load_args)
    assert str(path) in str(refused.value)
    if before is not None:  # a refused load leaves a fitted estimator as it was
        assert_array_equal(target.predict(X), before)


@pytest.mark.parametrize(
    "make, loader, load_args, output",
    [
        (relu_classifier, MLPClassifier, {"classes": [0, 1, 2]}, "predict_proba"),
        (
            lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), LABELS == 1),
            MLPClassifier,
            {"classes": [False, True]},
            "predict_proba",
        ),
        (
            lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), MULTILABEL),
            MLPClassifier,
            {"classes": [0, 1, 2]},
            "predict_proba",
        ),
        (
            lambda: regressor(loss="poisson"),
            lambda **p: MLPRegressor(loss="poisson", **p),
            {},
            "predict",
        ),
    ],
    ids=["multiclass", "binary", "multilabel", "poisson"],
)
def test_a_file_that_fits_loads_and_predicts_the_same(tmp_path, make, loader, load_args, output):
    model = make()
    path = tmp_path / "model.tvk"
    model.save(path)
    restored = loader(hidden_layer_sizes=(8,)).load(path, **load_args)
    assert restored.out_activation_ == model.out_activation_
    assert_array_equal(getattr(restored, output)(X), getattr(model, output)(X))


def test_files_without_the_record_still_load_where_they_fit(tmp_path):
    # The engine's own file holds the weights alone, as the estimators' files did
    # before: nothing to check beyond the layer sizes.
    model = relu_classifier()
    path = tmp_path / "weights.tvk"
    model._network.save_weights(str(path))
    restored = MLPClassifier(hidden_layer_sizes=(8,)).load(path, classes=[0, 1, 2])
    assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    MLPRegressor(hidden_layer_sizes=(8,)).load(path)  # fits the layer sizes: taken


def test_the_engine_reads_an_estimators_file(tmp_path):
    model = relu_classifier()
    path = tmp_path / "model.tvk"
    model.save(path)
    network = Sequential(tc.DenseLayer(4, 8), tc.ReLULayer(), tc.DenseLayer(8, 3))
    network.load_weights(str(path))
    X32 = X.astype(np.float32)
    assert_array_equal(network.predict(X32), model._network.predict(X32))


def test_a_damaged_record_is_refused(tmp_path):
    path = tmp_path / "model.tvk"
    relu_classifier().save(path)
    raw = path.read_bytes()
    path.write_bytes(raw[:-1])  # the record's text cut short
    with pytest.raises(ValueError, match="its estimator record after the weights is damaged"):
        MLPClassifier(hidden_layer_sizes=(8,)).load(path, classes=[0, 1, 2])
    # A record whose layer sizes are not those of the weights before it.
    text = re.sub(rb'"layer_sizes": \[4, 8, 3\]', b'"layer_sizes": [4, 9, 3]', raw)
    assert text != raw
    magic = text.index(b"TVKMLP")
    body = text[magic + 16 :]
    path.write_bytes(text[: magic + 8] + struct.pack("<Q", len(body)) + body)
    with pytest.raises(ValueError, match="its estimator record does not describe its weights"):
        MLPClassifier(hidden_layer_sizes=(8,)).load(path, classes=[0, 1, 2])


def test_an_unfitted_classifier_is_told_the_recorded_classes(tmp_path):
    path = tmp_path / "model.tvk"
    relu_classifier().save(path)
    with pytest.raises(ValueError, match=r"load needs classes=.*: \[0, 1, 2\]\.$"):
        MLPClassifier(hidden_layer_sizes=(8,)).load(path)


def test_saving_treats_the_target_as_the_engines_saves_do(tmp_path):
    import os
    import stat
    import threading

    model = relu_classifier()
    reference = tmp_path / "reference.tvk"
    model.save(reference)
    # A file replaced keeps its permissions; a new one gets the usual ones.
    kept = tmp_path / "shared.tvk"
    kept.write_bytes(b"old")
    os.chmod(kept, 0o664)
    model.save(kept)
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o664
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(reference).st_mode) == 0o666 & ~umask
    # A pipe is written into, whole, and stays a pipe.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    model.save(pipe)
    reader.join(60)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert received == [reference.read_bytes()]
    # A path naming a directory is no file to write.
    with pytest.raises(RuntimeError, match="Cannot open file for writing"):
        model.save(str(tmp_path / "model.tvk") + os.sep)
    assert not (tmp_path / "model.tvk").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe", "reference.tvk", "shared.tvk"]
