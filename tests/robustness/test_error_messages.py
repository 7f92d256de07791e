"""Messages of common first-hour mistakes lead to the fix: they say what was passed
and what to do, and stay short (no list of signatures, no dump of the array)."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from support.models import Sequential

import tarvok_core as tc

IMAGES = np.zeros((5, 8, 8), np.float32)  # n images of 8 x 8 pixels, not yet flattened
ONE_HOT = np.eye(10, dtype=np.float32)[np.arange(5) % 10]


def digits_model():
    return Sequential(tc.DenseLayer(64, 16), tc.ReLULayer(), tc.DenseLayer(16, 10))


def trace_on_class_indices():
    model = digits_model()
    graph = tc.JITGraph(model, tc.SGD(), tc.SoftmaxCrossEntropyLoss())
    labels = np.arange(5, dtype=np.float32)  # class indices, one per row
    graph.trace_batch(tc.DataLoader(IMAGES.reshape(5, 64), labels, 5))


def fit(*args, **kwargs):
    X = np.zeros((4, 2), np.float32)
    train = tc.DataLoader(X, X.copy(), 2)
    graph = tc.JITGraph(Sequential(tc.DenseLayer(2, 2)), tc.SGD(), tc.MSELoss())
    graph.trace_batch(train)
    graph.fast_fit(train, *args, verbose=False, **kwargs)
    return graph


FIT_ARGUMENTS = (
    " Its arguments are fast_fit(dataloader, val_dataloader=None, epochs, tol=0.0001, "
    "n_iter_no_change=10, verbose=True)."
)


# call, exception, fragments the message must hold (in this order)
CASES = [
    (
        lambda: tc.DataLoader(IMAGES, ONE_HOT, 2),
        TypeError,
        [
            "got one of shape (5, 8, 8)",
            "reshape it to 2-D (rows \N{MULTIPLICATION SIGN} features)",
            "X.reshape(len(X), -1)",
        ],
    ),
    (
        lambda: tc.DataLoader(IMAGES.reshape(5, 64), ONE_HOT[:, :, None], 2),
        TypeError,
        ["got one of shape (5, 10, 1)", "reshape it to 2-D"],
    ),
    (
        lambda: tc.DataLoader(IMAGES.reshape(5, 64), ONE_HOT, 2, sample_weight=np.ones((5, 1, 1))),
        TypeError,
        ["got one of shape (5, 1, 1)", "reshape it to 2-D"],
    ),
    (
        lambda: digits_model().predict(IMAGES),
        TypeError,
        ["got one of shape (5, 8, 8)", "X.reshape(len(X), -1)"],
    ),
    (
        lambda: digits_model().predict(IMAGES.tolist()),  # nested lists, the same
        TypeError,
        ["got one of shape (5, 8, 8)", "X.reshape(len(X), -1)"],
    ),
    (
        lambda: digits_model().predict(IMAGES.reshape(5, 64)[0]),
        RuntimeError,
        [
            "Module.predict got X of shape (64,), which it reads as 64 rows of one feature",
            "DenseLayer expects inputs with 64 columns",
            "X.reshape(1, -1) for a single sample, or X[i:i+1] rather than X[i]",
        ],
    ),
    (
        lambda: tc.InferenceGraph(digits_model()).predict(IMAGES),
        ValueError,
        [
            "two-dimensional array (rows \N{MULTIPLICATION SIGN} features)",
            "got one of shape (5, 8, 8)",
            "reshape",
        ],
    ),
    (
        lambda: tc.InferenceGraph(digits_model()).predict(IMAGES.reshape(5, 64)[0]),
        ValueError,
        ["got one of shape (64,)", "X.reshape(1, -1)"],
    ),
    (
        lambda: fit(2),  # epochs by position, where val_dataloader stands
        TypeError,
        [
            "JITGraph.fast_fit got 2 as val_dataloader",
            "pass the number of epochs by keyword, fast_fit(dataloader, epochs=2).",
            FIT_ARGUMENTS,
        ],
    ),
    (
        lambda: fit(np.int64(3), tol=0.5),
        TypeError,
        ["got 3 as val_dataloader", "fast_fit(dataloader, epochs=3).", FIT_ARGUMENTS],
    ),
    (
        lambda: fit("validation", epochs=2),
        TypeError,
        ["JITGraph.fast_fit got a str as val_dataloader", FIT_ARGUMENTS],
    ),
    (
        lambda: fit(tol=0.5),
        TypeError,
        ["JITGraph.fast_fit needs epochs", "fast_fit(dataloader, epochs=10).", FIT_ARGUMENTS],
    ),
    (
        trace_on_class_indices,
        RuntimeError,
        [
            "predictions have shape (5, 10) but targets have shape (5, 1)",
            "one-hot encode the targets",
            "np.eye(10, dtype=np.float32)[labels]",
        ],
    ),
]


@pytest.mark.parametrize(
    "call, error, fragments",
    CASES,
    ids=[
        "DataLoader-3d-X",
        "DataLoader-3d-y",
        "DataLoader-3d-weights",
        "predict-3d",
        "predict-nested-lists",
        "predict-1d-row",
        "InferenceGraph-3d",
        "InferenceGraph-1d-row",
        "fast_fit-epochs-by-position",
        "fast_fit-numpy-epochs-by-position",
        "fast_fit-val-not-a-loader",
        "fast_fit-no-epochs",
        "softmax-class-indices",
    ],
)
def test_message_says_what_was_passed_and_the_fix(call, error, fragments):
    with pytest.raises(error) as raised:
        call()
    message = str(raised.value)
    position = 0
    for fragment in fragments:
        found = message.find(fragment, position)
        assert found >= 0, (fragment, message)
        position = found + len(fragment)
    assert len(message) < 400 and "incompatible" not in message, message


def test_the_1d_message_keeps_a_python_forwards_own_error():
    class Failing(tc.Module):
        def forward(self, tape, x):
            raise KeyError("the model's own")

    with pytest.raises(KeyError, match="the model's own"):
        Failing().predict(np.zeros(3, np.float32))


def test_a_1d_array_still_predicts_as_one_column_where_the_model_takes_one():
    model = Sequential(tc.DenseLayer(1, 2))
    column = np.arange(4, dtype=np.float32)
    assert np.array_equal(model.predict(column), model.predict(column.reshape(-1, 1)))


def test_estimators_without_scikit_learn_name_the_extra():
    # scikit-learn hidden from the child interpreter, as if it were not installed.
    code = textwrap.dedent(
        """
        import importlib.abc, json, sys

        class NoScikitLearn(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "sklearn" or name.startswith("sklearn."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoScikitLearn())
        import tarvok
        try:
            from tarvok import MLPClassifier
        except ImportError as error:
            print(json.dumps(str(error)))
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    message = json.loads(result.stdout.strip().splitlines()[-1])
    assert "need scikit-learn 1.6 or newer, the `sklearn` extra" in message
    assert "pip install 'scikit-learn>=1.6'" in message
    assert "No module named 'sklearn" in message


def test_fast_fit_with_epochs_by_position_says_to_pass_it_by_keyword():
    with pytest.raises(TypeError) as raised:
        fit(2)
    assert str(raised.value) == (
        "JITGraph.fast_fit got 2 as val_dataloader, its second positional argument (a "
        "DataLoader or None): pass the number of epochs by keyword, "
        "fast_fit(dataloader, epochs=2)." + FIT_ARGUMENTS
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, 2), {}),
        ((), {"epochs": np.int64(2), "tol": np.float32(0.5), "n_iter_no_change": np.int32(1)}),
        ((None,), {"epochs": 2}),
    ],
    ids=["val-and-epochs-by-position", "numpy-scalars", "epochs-by-keyword"],
)
def test_fast_fit_calls_that_give_epochs_still_run(args, kwargs):
    assert len(fit(*args, **kwargs).history["train_loss"]) == 2
