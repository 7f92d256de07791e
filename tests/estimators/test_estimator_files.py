"""The estimators' files record what the network needs besides its weights, and
`load` refuses a file that does not fit instead of predicting nonsense; files
without that record (the engine's own, or older ones) load where they fit."""

import json
import re
import struct
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from numpy.testing import assert_array_equal
from sklearn.base import clone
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


def layered_classifier(**params):
    """Two hidden layers of one width, so that residual=True adds a skip."""
    settings = dict(hidden_layer_sizes=(8, 8), max_iter=5, random_state=0, **params)
    return fitted(MLPClassifier(**settings), LABELS)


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
    (
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), LABELS == 1),
        lambda: MLPClassifier(hidden_layer_sizes=(8,)),
        {"classes": [0, 1]},
        r"classes \[False, True\], but classes= gives \[0, 1\]",
    ),
    (
        lambda: regressor(batch_norm=True),
        lambda: MLPRegressor(hidden_layer_sizes=(8,)),
        {},
        "holds a network with batch_norm=True, but this MLPRegressor has batch_norm=False; "
        "set batch_norm=True to load it",
    ),
    (
        regressor,
        lambda: MLPRegressor(hidden_layer_sizes=(8,), batch_norm=True),
        {},
        "holds a network with batch_norm=False, but this MLPRegressor has batch_norm=True",
    ),
    (
        lambda: layered_classifier(residual=True),
        lambda: MLPClassifier(hidden_layer_sizes=(8, 8)),
        {},
        "holds a network with residual=True, but this MLPClassifier has residual=False",
    ),
    (
        layered_classifier,
        lambda: MLPClassifier(dropout=[0.1, 0.2, 0.3]),
        {},
        r"dropout has 3 rates but .*model\.tvk holds a network of 2 hidden layers: give one rate "
        r"per hidden layer",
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
        "numbers-for-booleans",
        "batch-norm-into-plain",
        "plain-into-batch-norm",
        "residual-into-plain",
        "dropout-rates-for-other-layers",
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
        (lambda: regressor(solver="adamw", weight_decay=0.5), MLPRegressor, {}, "predict"),
        (
            lambda: regressor(batch_norm=True, dropout=0.3, solver="sgd"),
            lambda **p: MLPRegressor(batch_norm=True, **p),
            {},
            "predict",
        ),
        (
            lambda: layered_classifier(batch_norm=True, residual=True, dropout=[0.2, 0.0]),
            lambda **p: MLPClassifier(batch_norm=True, residual=True, dropout=0.5),
            {},
            "predict_proba",
        ),
        (
            lambda: regressor(batch_norm=True, solver="lbfgs"),
            lambda **p: MLPRegressor(batch_norm=True, **p),
            {},
            "predict",
        ),
    ],
    ids=[
        "multiclass",
        "binary",
        "multilabel",
        "poisson",
        "adamw",
        "batch-norm-dropout",
        "batch-norm-residual-two-layers",
        "batch-norm-lbfgs",
    ],
)
def test_a_file_that_fits_loads_and_predicts_the_same(tmp_path, make, loader, load_args, output):
    model = make()
    path = tmp_path / "model.tvk"
    model.save(path)
    restored = loader(hidden_layer_sizes=(8,)).load(path, **load_args)
    assert restored.out_activation_ == model.out_activation_
    assert_array_equal(getattr(restored, output)(X), getattr(model, output)(X))
    # A batch normalisation's running statistics come with the weights.
    n_hidden = len(model.coefs_) - 1
    assert len(model._network.state()) == (2 * n_hidden if model.batch_norm else 0)
    for a, b in zip(restored._network.state(), model._network.state()):
        assert_array_equal(a, b)
    # The record names the layers and the rates the network was trained with.
    text = path.read_bytes()
    record = json.loads(text[text.index(b"TVKMLP\x00\x01") + 16 :])
    trained = list(model._dropout[0]) if hasattr(model, "_dropout") else [0.0] * n_hidden
    assert (record["batch_norm"], record["residual"], record["dropout"]) == (
        model.batch_norm,
        model.residual,
        trained,
    )


def test_files_without_the_record_still_load_where_they_fit(tmp_path):
    # The engine's own file holds the weights alone, as the estimators' files did
    # before: nothing to check beyond the layer sizes.
    model = relu_classifier()
    path = tmp_path / "weights.tvk"
    model._network.save_weights(str(path))
    restored = MLPClassifier(hidden_layer_sizes=(8,)).load(path, classes=[0, 1, 2])
    assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    MLPRegressor(hidden_layer_sizes=(8,)).load(path)  # fits the layer sizes: taken


def test_records_written_before_the_layer_options_still_load(tmp_path):
    # Files of earlier versions have no batch_norm, residual or dropout fields: a
    # network without them.
    model = relu_classifier()
    path = tmp_path / "model.tvk"
    model.save(path)
    fields = ("batch_norm", "residual", "dropout")
    edit_record(path, lambda record: [record.pop(field) for field in fields] and None)
    restored = MLPClassifier().load(path)
    assert_array_equal(restored.predict_proba(X), model.predict_proba(X))


def test_an_engine_file_with_running_statistics_loads_as_batch_norm(tmp_path):
    # The weights file's section of saved state tells a normalised network apart,
    # record or not: its tensors alone could be read as more dense layers.
    model = layered_classifier(batch_norm=True)
    path = tmp_path / "weights.tvk"
    model._network.save_weights(str(path))
    restored = MLPClassifier(batch_norm=True).load(path, classes=[0, 1, 2])
    assert restored.hidden_layer_sizes == (8, 8)
    assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    with pytest.raises(ValueError, match="holds a network with batch_norm=True, but this"):
        MLPClassifier().load(path, classes=[0, 1, 2])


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


@pytest.mark.parametrize(
    "make, y, output",
    [
        (MLPClassifier, LABELS, "predict_proba"),
        (MLPClassifier, LABELS == 1, "predict"),
        (MLPClassifier, MULTILABEL, "predict"),
        (
            lambda: MLPClassifier(hidden_layer_sizes=(8, 5)),
            np.array(list("abc"))[LABELS],
            "predict",
        ),
        (MLPClassifier, np.repeat("only", len(X)), "predict_proba"),
        (MLPRegressor, np.abs(X[:, 0]), "predict"),
    ],
    ids=["multiclass", "bool", "multilabel", "strings-two-layers", "one-class", "regressor"],
)
def test_load_takes_the_layer_sizes_and_classes_from_the_file(tmp_path, make, y, output):
    model = make().set_params(max_iter=5, random_state=0)
    if model.hidden_layer_sizes == (100,):
        model.set_params(hidden_layer_sizes=(8,))
    model = fitted(model, y)
    path = tmp_path / "model.tvk"
    model.save(path)
    restored = type(model)().load(path)  # hidden_layer_sizes=(100,), no classes=
    hidden = tuple(model.hidden_layer_sizes)
    assert restored.hidden_layer_sizes == hidden
    assert_array_equal(getattr(restored, output)(X), getattr(model, output)(X))
    if isinstance(model, MLPClassifier):
        assert restored.classes_.dtype == model.classes_.dtype
        assert_array_equal(restored.classes_, model.classes_)
        assert restored.predict(X).dtype == model.predict(X).dtype
    # The parameters describe the loaded network: a clone builds the same shapes.
    again = fitted(clone(restored).set_params(max_iter=1), y)
    assert [w.shape for w in again.coefs_] == [w.shape for w in model.coefs_]
    # A value naming the same widths is left as written.
    assert type(model)(hidden_layer_sizes=[*hidden]).load(path).hidden_layer_sizes == [*hidden]


def test_a_refused_load_leaves_the_layer_sizes_as_they_were(tmp_path):
    path = tmp_path / "model.tvk"
    relu_classifier().save(path)
    target = MLPClassifier(hidden_layer_sizes=(5,), activation="tanh")
    with pytest.raises(ValueError, match="activation='relu'"):
        target.load(path)
    assert target.hidden_layer_sizes == (5,)
    assert not hasattr(target, "classes_")


def test_classes_are_needed_where_the_file_records_none(tmp_path):
    model = relu_classifier()
    engine_file = tmp_path / "weights.tvk"
    model._network.save_weights(str(engine_file))
    with pytest.raises(
        ValueError,
        match=r"load needs classes= for an unfitted MLPClassifier here: .* which "
        + re.escape(str(engine_file))
        + r" does not record \(a weights file without the estimator's record\)",
    ):
        MLPClassifier(hidden_layer_sizes=(8,)).load(engine_file)
    # A record's classes are null for labels JSON cannot hold exactly.
    path = tmp_path / "model.tvk"
    model.save(path)
    edit_record(path, setting("classes", None))
    with pytest.raises(ValueError, match=r"labels that its record cannot hold"):
        MLPClassifier().load(path)
    restored = MLPClassifier().load(path, classes=[0, 1, 2])
    assert_array_equal(restored.predict_proba(X), model.predict_proba(X))


def edit_record(path, edit):
    """Rewrites the estimator record of the file at `path`: `edit` takes the record
    and changes it in place, or returns the record's new text."""
    raw = path.read_bytes()
    start = raw.index(b"TVKMLP\x00\x01")
    record = json.loads(raw[start + 16 :])
    text = edit(record)
    if text is None:
        text = json.dumps(record).encode()
    path.write_bytes(raw[: start + 8] + struct.pack("<Q", len(text)) + text)


def setting(field, value):
    def edit(record):
        record[field] = value

    return edit


def removing(field):
    return lambda record: record.pop(field) and None


# Hand edits of a saved file: what was saved, the edit, and the field the message
# names. Before, some of these failed with a TypeError from deep inside load
# ("unhashable type"), some with a message naming a mismatch that was none ("the
# network of an None"), and some loaded.
CORRUPTIONS = [
    (relu_classifier, setting("estimator", None), "estimator"),
    (relu_classifier, setting("estimator", ["MLPClassifier"]), "estimator"),
    (relu_classifier, setting("estimator", "MLPForest"), "estimator"),
    (relu_classifier, removing("estimator"), "estimator"),
    (relu_classifier, setting("activation", "swish"), "activation"),
    (relu_classifier, setting("activation", ["relu"]), "activation"),
    (relu_classifier, removing("activation"), "activation"),
    (relu_classifier, setting("negative_slope", "0.01"), "negative_slope"),
    (relu_classifier, setting("negative_slope", float("nan")), "negative_slope"),
    (relu_classifier, setting("negative_slope", True), "negative_slope"),
    (relu_classifier, setting("negative_slope", 10**400), "negative_slope"),
    (relu_classifier, setting("out_activation", "identity"), "out_activation"),
    (relu_classifier, setting("out_activation", {"softmax": 1}), "out_activation"),
    (relu_classifier, setting("out_activation", "logistic"), "out_activation"),
    (relu_classifier, setting("target_type", ["multiclass"]), "target_type"),
    (relu_classifier, setting("target_type", "continuous"), "target_type"),
    (relu_classifier, setting("target_type", "binary"), "out_activation"),
    (relu_classifier, removing("target_type"), "target_type"),
    (relu_classifier, setting("classes", {"0": 0}), "classes"),
    (relu_classifier, setting("classes", "012"), "classes"),
    (relu_classifier, setting("classes", [0, 1]), "classes"),
    (relu_classifier, setting("classes", [0, 1, 1]), "classes"),
    (relu_classifier, setting("classes", [2, 1, 0]), "classes"),
    (relu_classifier, setting("classes", [0, "1", 2]), "classes"),
    (relu_classifier, setting("classes", [0, 1, True]), "classes"),
    (relu_classifier, setting("classes", [0, 1, [2]]), "classes"),
    (relu_classifier, setting("classes", [0.5, 1.5, 2.5]), "classes"),
    (relu_classifier, setting("classes", []), "classes"),
    (relu_classifier, removing("classes"), "classes"),
    (relu_classifier, setting("layer_sizes", "4 8 3"), "layer_sizes"),
    (relu_classifier, setting("layer_sizes", [4, 8, 3.0]), "layer_sizes"),
    (relu_classifier, setting("batch_norm", "no"), "batch_norm"),
    (relu_classifier, setting("batch_norm", True), "batch_norm"),  # the weights have none
    (lambda: regressor(batch_norm=True), setting("batch_norm", False), "batch_norm"),
    (relu_classifier, setting("residual", 1), "residual"),
    (relu_classifier, setting("dropout", [0.5, 0.5]), "dropout"),
    (relu_classifier, setting("dropout", [1.0]), "dropout"),
    (relu_classifier, setting("dropout", 0.5), "dropout"),
    (
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), MULTILABEL),
        setting("classes", [0, 1, 5]),
        "classes",
    ),
    (
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), LABELS == 1),
        setting("classes", [False, True, True]),
        "classes",
    ),
    (
        lambda: fitted(MLPClassifier(hidden_layer_sizes=(8,), max_iter=5), np.repeat("a", len(X))),
        setting("target_type", "multiclass"),
        "out_activation",
    ),
    (regressor, setting("out_activation", "softmax"), "out_activation"),
    (regressor, setting("out_activation", None), "out_activation"),
    (regressor, setting("estimator", "MLPregressor"), "estimator"),
    (regressor, setting("activation", None), "activation"),
]


@pytest.mark.parametrize(
    "saved, edit, field",
    CORRUPTIONS,
    ids=[f"{i}-{field}" for i, (_, _, field) in enumerate(CORRUPTIONS)],
)
def test_a_hand_edited_field_is_named(tmp_path, saved, edit, field):
    model = saved()
    path = tmp_path / "model.tvk"
    model.save(path)
    edit_record(path, edit)
    same_kind = type(model)(hidden_layer_sizes=(8,))
    message = rf'^{re.escape(str(path))} is not the weights file of a dense network: .*"{field}"'
    with pytest.raises(ValueError, match=message):
        same_kind.load(path)


@pytest.mark.parametrize(
    "text",
    [b"[" * 100_000 + b"]" * 100_000, b"[1, 2]", b"\xff\xfe"],
    ids=["nested-deep", "not-an-object", "not-utf8"],
)
def test_a_record_that_is_no_json_object_is_refused(tmp_path, text):
    path = tmp_path / "model.tvk"
    relu_classifier().save(path)
    edit_record(path, lambda record: text)
    with pytest.raises(ValueError, match="its estimator record"):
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
