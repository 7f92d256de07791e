"""The ops that join two values, AddOp and ConcatOp, on a recording tape: values and
gradients against PyTorch, gradients only into tracked inputs, and the shape checks
backward makes before it writes anything."""

import re

import numpy as np
import pytest

import tarvok_core as tc


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


def _uniform(seed, shape):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, size=shape).astype(np.float32)


# kind: (layer, PyTorch's counterpart, shape of a, shape of b)
JOINS = {
    "add": (tc.AddLayer, lambda torch, a, b: a + b, (5, 3), (5, 3)),
    "concat": (tc.ConcatLayer, lambda torch, a, b: torch.cat([a, b], dim=1), (5, 3), (5, 2)),
}


def _run(kind, a_value, b_value, seed, same=False):
    """The layer on a recording tape, its output gradient seeded, then backward.
    `same` reads one tensor as both inputs."""
    layer = JOINS[kind][0]()
    tape = tc.Tape()
    a = tape.push_tensor(a_value)
    b = a if same else tape.push_tensor(b_value)
    out = layer(tape, a, b)
    seed_grad = _uniform(seed, out.data.shape)
    out.grad = seed_grad
    tape.backward()
    return out.data.copy(), a.grad.copy(), b.grad.copy(), seed_grad


def _torch_run(torch, kind, a_value, b_value, seed_grad, same=False):
    a = torch.tensor(a_value, requires_grad=True)
    b = a if same else torch.tensor(b_value, requires_grad=True)
    out = JOINS[kind][1](torch, a, b)
    out.backward(torch.tensor(seed_grad))
    return out.detach().numpy(), a.grad.numpy(), b.grad.numpy()


@pytest.mark.parametrize("kind", sorted(JOINS))
def test_values_and_gradients_match_torch(torch, kind):
    _, _, a_shape, b_shape = JOINS[kind]
    a, b = _uniform(1, a_shape), _uniform(2, b_shape)
    out, a_grad, b_grad, seed_grad = _run(kind, a, b, seed=3)
    expected = _torch_run(torch, kind, a, b, seed_grad)
    # A sum of two floats and copies: nothing to round differently, so the same bits.
    for ours, theirs in zip((out, a_grad, b_grad), expected):
        np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("kind", sorted(JOINS))
def test_one_tensor_read_twice_gets_both_gradients(torch, kind):
    x = _uniform(4, (4, 3))
    out, x_grad, _, seed_grad = _run(kind, x, None, seed=5, same=True)
    expected_out, expected_grad, _ = _torch_run(torch, kind, x, None, seed_grad, same=True)
    np.testing.assert_array_equal(out, expected_out)
    np.testing.assert_array_equal(x_grad, expected_grad)


@pytest.mark.parametrize("kind", sorted(JOINS))
@pytest.mark.parametrize("tracked", ["a", "b"])
def test_only_tracked_inputs_receive_gradients(kind, tracked):
    _, _, a_shape, b_shape = JOINS[kind]
    tape = tc.Tape()
    a = tape.push_tensor(_uniform(6, a_shape), requires_grad=tracked == "a")
    b = tape.push_tensor(_uniform(7, b_shape), requires_grad=tracked == "b")
    untracked = b if tracked == "a" else a
    untracked.grad = np.full(untracked.data.shape, 7.0, np.float32)
    out = JOINS[kind][0]()(tape, a, b)
    assert out.requires_grad
    seed_grad = _uniform(8, out.data.shape)
    out.grad = seed_grad
    tape.backward()
    np.testing.assert_array_equal(untracked.grad, np.full(untracked.data.shape, 7.0))
    received = a.grad if tracked == "a" else b.grad
    columns = (
        slice(None)
        if kind == "add"
        else (slice(0, a_shape[1]) if tracked == "a" else slice(a_shape[1], None))
    )
    np.testing.assert_array_equal(received, seed_grad[:, columns])


@pytest.mark.parametrize("kind", sorted(JOINS))
def test_untracked_inputs_give_an_untracked_output_and_record_nothing(kind):
    _, _, a_shape, b_shape = JOINS[kind]
    tape = tc.Tape()
    a = tape.push_tensor(_uniform(9, a_shape), requires_grad=False)
    b = tape.push_tensor(_uniform(10, b_shape), requires_grad=False)
    assert not JOINS[kind][0]()(tape, a, b).requires_grad
    tape.backward()  # the recorded op has nothing to add into


BACKWARD_FAULTS = {
    # (kind, what is broken, message)
    "add-output-gradient": (
        "add",
        "out",
        "AddOp.backward: the output gradient has shape (5, 4) but the gradient of the "
        "first input has shape (5, 3).",
    ),
    "add-second-input-gradient": (
        "add",
        "b",
        "AddOp.backward: the gradient of the second input has shape (1, 1) but its data "
        "has shape (5, 3).",
    ),
    "concat-output-gradient": (
        "concat",
        "out",
        "ConcatOp.backward: the output gradient has shape (5, 4) but the inputs "
        "concatenate to shape (5, 5).",
    ),
    "concat-second-input-gradient": (
        "concat",
        "b",
        "ConcatOp.backward: the gradient of the second input has shape (1, 1) but its data "
        "has shape (5, 2).",
    ),
}


@pytest.mark.parametrize("fault", sorted(BACKWARD_FAULTS))
def test_backward_checks_every_shape_before_writing_a_gradient(fault):
    kind, broken, message = BACKWARD_FAULTS[fault]
    _, _, a_shape, b_shape = JOINS[kind]
    tape = tc.Tape()
    a = tape.push_tensor(_uniform(11, a_shape))
    b = tape.push_tensor(_uniform(12, b_shape))
    out = JOINS[kind][0]()(tape, a, b)
    if broken == "out":
        out.grad = np.ones((5, 4), np.float32)
    else:
        out.grad = np.ones(out.data.shape, np.float32)
        b.grad = np.ones((1, 1), np.float32)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tape.backward()
    # The first input's gradient, whose own shapes fit, was not written either.
    np.testing.assert_array_equal(a.grad, np.zeros(a_shape))
