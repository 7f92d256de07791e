"""Activation and dense layers, and the ops they record, seen through a Tape."""

import gc
import re

import numpy as np
import pytest
from support.mt19937 import glorot_limit

import tarvok_core as tc

F32 = np.float32

LAYER_KINDS = {
    "relu": tc.ReLULayer,
    "leaky_relu": lambda: tc.LeakyReLULayer(0.1),
    "dense": lambda: tc.DenseLayer(3, 3),
}


# ---------------------------------------------------------------- activations


@pytest.mark.parametrize(
    "layer, x, expected_out, out_grad, expected_grad",
    [
        # ReLU keeps x unless x < 0; backward passes g only where x > 0.
        (tc.ReLULayer(), [[-1, 0, 2]], [[0, 0, 2]], [[5, 5, 5]], [[0, 0, 5]]),
        # Leaky: x * alpha where x <= 0, the slope at exactly 0 is alpha.
        (
            tc.LeakyReLULayer(0.1),
            [[-2, 0, 3]],
            [[F32(-2) * F32(0.1), 0, 3]],
            [[1, 1, 1]],
            [[F32(0.1), F32(0.1), 1]],
        ),
        # The default slope is 0.01 held as a float32.
        (tc.LeakyReLULayer(), [[-1, 4]], [[-F32(0.01), 4]], [[2, 2]], [[F32(2) * F32(0.01), 2]]),
    ],
    ids=["relu", "leaky_relu", "leaky_relu_default"],
)
def test_activation_forward_and_backward(tape, layer, x, expected_out, out_grad, expected_grad):
    x = tape.push_tensor(x)
    x.grad[...] = 1.0  # backward adds to what is there
    out = layer(tape, x)
    np.testing.assert_array_equal(out.data, np.array(expected_out, dtype=F32))
    out.grad = out_grad
    tape.backward()
    np.testing.assert_array_equal(x.grad, 1.0 + np.array(expected_grad, dtype=F32))


@pytest.mark.parametrize(
    "layer, alpha",
    [(tc.ReLULayer(), 0.0), (tc.LeakyReLULayer(0.5), 0.5)],
    ids=["relu", "leaky_relu"],
)
def test_nan_and_negative_zero(tape, layer, alpha):
    x = tape.push_tensor([[np.nan, -0.0]])
    out = layer(tape, x)
    # NaN passes through both rectifiers; -0.0 stays -0.0 (ReLU keeps it, -0.0 * alpha is -0.0).
    assert np.isnan(out.data[0, 0])
    assert out.data[0, 1] == 0.0 and np.signbit(out.data[0, 1])
    out.grad = [[4.0, 4.0]]
    tape.backward()
    # NaN and -0.0 are not positive: slope 0 for ReLU, alpha for the leaky one.
    np.testing.assert_array_equal(x.grad, [[4.0 * alpha, 4.0 * alpha]])


@pytest.mark.parametrize("kind", sorted(LAYER_KINDS))
def test_forward_on_a_tape_that_does_not_record(tape, kind):
    layer = LAYER_KINDS[kind]()
    x = tape.push_tensor([[1.0, -2.0, 3.0]])
    tape.record_ops = False
    out = layer(tape, x)
    assert out.requires_grad is False
    np.testing.assert_allclose(out.data, _reference(layer, x.data), rtol=1e-6)
    # Nothing was recorded: a backward on the re-enabled tape reaches no gradient.
    tape.record_ops = True
    out.grad = np.ones(out.data.shape)
    tape.backward()
    np.testing.assert_array_equal(x.grad, np.zeros((1, 3)))
    for p in layer.parameters():
        np.testing.assert_array_equal(p.grad, np.zeros(p.data.shape))


def _reference(layer, x):
    if isinstance(layer, tc.DenseLayer):
        return x @ layer.get_weights() + layer.get_bias()
    if isinstance(layer, tc.LeakyReLULayer):
        return np.where(x > 0, x, x * F32(0.1))
    return np.maximum(x, 0)


@pytest.mark.parametrize(
    "layer", [tc.ReLULayer(), tc.LeakyReLULayer(0.3)], ids=["relu", "leaky_relu"]
)
def test_untracked_input_gives_an_untracked_output_but_the_op_is_recorded(tape, layer):
    x = tape.push_tensor([[2.0, -1.0]])
    x.requires_grad = False
    out = layer(tape, x)
    assert out.requires_grad is False
    # Turning the flag back on shows the op in the log: backward now reaches x.
    x.requires_grad = True
    out.grad = [[1.0, 1.0]]
    tape.backward()
    assert x.grad[0, 0] == 1.0


@pytest.mark.parametrize(
    "layer", [tc.ReLULayer(), tc.LeakyReLULayer(0.3)], ids=["relu", "leaky_relu"]
)
def test_each_activation_call_takes_one_tensor_and_records_one_op(tape, layer):
    x = tape.push_tensor([[2.0, -1.0]])
    first = layer(tape, x)
    second = layer(tape, x)
    marker = tape.alloc_tensor(1, 1)
    assert first is not second
    first.grad = [[1.0, 1.0]]
    second.grad = [[2.0, 2.0]]
    tape.backward()
    assert x.grad[0, 0] == 3.0  # one contribution from each recorded op
    tape.reset()
    assert [tape.alloc_tensor(1, 2) for _ in range(3)] + [tape.alloc_tensor(1, 1)] == [
        x,
        first,
        second,
        marker,
    ]


def test_activation_layers_have_no_parameters():
    assert tc.ReLULayer().parameters() == []
    assert tc.LeakyReLULayer(0.2).parameters() == []


def test_leaky_slope_is_narrowed_to_float32(tape):
    # -3 * float32(0.1) rounds differently from -3 * 0.1 computed in double.
    out = tc.LeakyReLULayer(alpha=0.1)(tape, tape.push_tensor([[-3.0]]))
    assert out.data[0, 0] == F32(-3.0) * F32(0.1)


# ---------------------------------------------------------------- dense layer


def test_dense_layer_initial_state():
    layer = tc.DenseLayer(3, 2)
    weights = layer.get_weights()
    limit = glorot_limit(3, 2)  # sqrt(6 / 5) in float32
    assert weights.shape == (3, 2)
    assert np.all(weights >= -limit) and np.all(weights < limit)
    np.testing.assert_array_equal(layer.get_bias(), [[0.0, 0.0]])
    params = layer.parameters()
    assert len(params) == 2
    np.testing.assert_array_equal(params[0].data, weights)
    np.testing.assert_array_equal(params[1].data, [[0.0, 0.0]])
    for p in params:
        assert p.requires_grad is True
        np.testing.assert_array_equal(p.grad, np.zeros(p.data.shape))


@pytest.mark.parametrize("getter", ["get_weights", "get_bias"])
def test_dense_getters_return_independent_copies(getter):
    layer = tc.DenseLayer(2, 3)
    copy = getattr(layer, getter)()
    assert copy.dtype == F32 and copy.flags.c_contiguous and copy.flags.writeable
    before = copy.copy()
    copy[...] = 42.0
    np.testing.assert_array_equal(getattr(layer, getter)(), before)


def test_writes_through_parameters_reach_the_layer(tape):
    layer = tc.DenseLayer(2, 2)
    weights, bias = layer.parameters()
    weights.data[...] = [[1.0, 2.0], [3.0, 4.0]]
    bias.data = [[10.0, 20.0]]
    np.testing.assert_array_equal(layer.get_weights(), [[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(layer.get_bias(), [[10.0, 20.0]])
    out = layer(tape, tape.push_tensor([[1.0, 1.0], [0.0, 2.0]]))
    # [1, 1]·W = [4, 6], [0, 2]·W = [6, 8]; plus [10, 20] in every row.
    np.testing.assert_array_equal(out.data, [[14.0, 26.0], [16.0, 28.0]])


def test_dense_forward_backward_takes_two_tensors_and_records_two_ops(tape):
    layer = tc.DenseLayer(2, 2)
    weights, bias = layer.parameters()
    weights.data[...] = [[1.0, 2.0], [3.0, 4.0]]
    bias.data[...] = [[0.5, -0.5]]
    x = tape.push_tensor([[1.0, 2.0], [-1.0, 0.0]])
    out = layer(tape, x)
    marker = tape.alloc_tensor(1, 1)
    assert out.requires_grad is True
    # [1, 2]·W = [7, 10]; [-1, 0]·W = [-1, -2]; plus the bias.
    np.testing.assert_array_equal(out.data, [[7.5, 9.5], [-0.5, -2.5]])
    out.grad = [[1.0, 0.0], [2.0, 1.0]]
    tape.backward()
    # bias: column sums of G = [3, 1]; weights: xᵀ·G = [[1-2, 0-1], [2+0, 0+0]];
    # x: G·Wᵀ = [[1, 3], [2+2, 6+4]]. Each once, so exactly two ops ran, bias first.
    np.testing.assert_array_equal(bias.grad, [[3.0, 1.0]])
    np.testing.assert_array_equal(weights.grad, [[-1.0, -1.0], [2.0, 0.0]])
    np.testing.assert_array_equal(x.grad, [[1.0, 3.0], [4.0, 10.0]])
    tape.reset()
    reused = [tape.alloc_tensor(2, 2, requires_grad=False) for _ in range(4)]
    assert reused[0] is x and reused[1] not in (x, out, marker)
    assert reused[2] is out and reused[3] is marker


def test_dense_backward_skips_an_input_without_gradient_and_accumulates(tape):
    layer = tc.DenseLayer(2, 1)
    x = tape.push_tensor([[1.0, 2.0]], requires_grad=False)
    out = layer(tape, x)
    out.grad = [[1.0]]
    tape.backward()
    tape.backward()
    assert x.grad.shape == (0, 0)
    # The bias gets the column sum of G = 1 per call. The product's gradient is
    # itself accumulated (1, then 2), so the weights get xᵀ·1 + xᵀ·2 = [[3], [6]].
    np.testing.assert_array_equal(layer.parameters()[0].grad, [[3.0], [6.0]])
    np.testing.assert_array_equal(layer.parameters()[1].grad, [[2.0]])


@pytest.mark.parametrize("frozen", [[0], [1], [0, 1]], ids=["weights", "bias", "both"])
def test_dense_never_touches_the_gradient_of_a_frozen_parameter(tape, frozen):
    layer = tc.DenseLayer(2, 2)
    params = layer.parameters()
    for i in frozen:
        params[i].requires_grad = False
        params[i].grad = np.zeros((0, 0))  # a wrong shape must not matter when frozen
    x = tape.push_tensor([[1.0, 2.0]])
    out = layer(tape, x)
    assert out.requires_grad is True  # the input still tracks
    out.grad = [[1.0, 1.0]]
    tape.backward()
    for i, p in enumerate(params):
        assert p.grad.shape == ((0, 0) if i in frozen else p.data.shape)
    np.testing.assert_allclose(x.grad, [[1.0, 1.0]] @ layer.get_weights().T, rtol=1e-6)


def test_dense_output_is_untracked_when_nothing_feeding_it_tracks(tape):
    layer = tc.DenseLayer(2, 2)
    for p in layer.parameters():
        p.requires_grad = False
    out = layer(tape, tape.push_tensor([[1.0, 2.0]], requires_grad=False))
    assert out.requires_grad is False


def test_dense_on_a_batch_without_rows(tape):
    layer = tc.DenseLayer(3, 2)
    out = layer(tape, tape.push_tensor(np.zeros((0, 3))))
    assert out.data.shape == (0, 2)
    out.grad = np.zeros((0, 2))
    tape.backward()
    for p in layer.parameters():
        np.testing.assert_array_equal(p.grad, np.zeros(p.data.shape))


def test_dense_layer_with_no_inputs_outputs_its_bias(tape):
    layer = tc.DenseLayer(0, 4)
    layer.parameters()[1].data = [[1.0, 2.0, 3.0, 4.0]]
    out = layer(tape, tape.push_tensor(np.zeros((3, 0))))
    np.testing.assert_array_equal(out.data, np.tile([[1.0, 2.0, 3.0, 4.0]], (3, 1)))


def test_recorded_dense_ops_keep_their_layer_alive(tape):
    layer = tc.DenseLayer(3, 2)
    weights = layer.get_weights()
    x = tape.push_tensor(np.eye(3)[:2])
    out = layer(tape, x)
    del layer
    gc.collect()
    out.grad = [[1.0, -1.0], [2.0, 0.5]]
    tape.backward()
    np.testing.assert_allclose(x.grad, np.array([[1.0, -1.0], [2.0, 0.5]]) @ weights.T, rtol=1e-6)


@pytest.mark.parametrize(
    "dims, message",
    [
        ((-1, 2), "DenseLayer dimensions must be non-negative, got input_dim=-1, output_dim=2."),
        ((2, -1), "DenseLayer dimensions must be non-negative, got input_dim=2, output_dim=-1."),
        ((-2, -2), "DenseLayer dimensions must be non-negative, got input_dim=-2, output_dim=-2."),
    ],
)
def test_negative_dense_dimensions_are_refused(dims, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        tc.DenseLayer(*dims)


@pytest.mark.parametrize("dims", [(2.0, 3), (2, 3.5), (2**31, 1), ("2", 3)])
def test_dense_dimensions_must_be_int32(dims):
    with pytest.raises(TypeError):
        tc.DenseLayer(*dims)


@pytest.mark.parametrize(
    "x_shape, bias, message",
    [
        ((2, 4), None, "DenseLayer expects inputs with 3 columns, got an input of shape (2, 4)."),
        ((2, 2), None, "DenseLayer expects inputs with 3 columns, got an input of shape (2, 2)."),
        ((2, 3), [[0.0, 0.0, 0.0]], "DenseLayer bias must have shape (1, 2), got (1, 3)."),
        ((2, 3), [[0.0, 0.0], [0.0, 0.0]], "DenseLayer bias must have shape (1, 2), got (2, 2)."),
    ],
)
def test_dense_shape_faults_are_refused_before_anything_is_written(tape, x_shape, bias, message):
    layer = tc.DenseLayer(3, 2)
    if bias is not None:
        layer.parameters()[1].data = bias
    weights = layer.get_weights()
    x = tape.push_tensor(np.ones(x_shape))
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        layer(tape, x)
    # No tensor was taken from the tape and nothing was recorded.
    marker = tape.alloc_tensor(1, 1)
    tape.backward()
    tape.reset()
    assert tape.alloc_tensor(1, 1) is x and tape.alloc_tensor(1, 1) is marker
    np.testing.assert_array_equal(layer.get_weights(), weights)
    np.testing.assert_array_equal(layer.parameters()[0].grad, np.zeros((3, 2)))


def _relu_input_flag_switched_on(tape):
    x = tape.push_tensor(np.ones((2, 3)), requires_grad=False)
    x.requires_grad = True
    return (
        tc.ReLULayer()(tape, x),
        [x],
        "ReLUOp.backward: the gradient of the input "
        "has shape (0, 0) but its data has shape (2, 3).",
    )


def _leaky_input_reshaped(tape):
    x = tape.push_tensor(np.ones((2, 3)))
    out = tc.LeakyReLULayer()(tape, x)
    x.data = np.ones((3, 3))
    return (
        out,
        [x],
        (
            "LeakyReLUOp.backward: the gradient of the input has shape (2, 3) "
            "but its data has shape (3, 3)."
        ),
    )


def _dense_input_flag_switched_on(tape):
    layer = tc.DenseLayer(3, 2)
    x = tape.push_tensor(np.ones((2, 3)), requires_grad=False)
    out = layer(tape, x)
    x.requires_grad = True
    return (
        out,
        [x, *layer.parameters()[:1]],
        "MatMulOp.backward: the gradient of the input "
        "has shape (0, 0) but its data has shape (2, 3).",
    )


def _dense_input_reshaped(tape):
    layer = tc.DenseLayer(3, 2)
    x = tape.push_tensor(np.ones((2, 3)))
    out = layer(tape, x)
    x.data = np.ones((4, 3))
    return (
        out,
        [x, *layer.parameters()[:1]],
        "MatMulOp.backward: the output gradient has shape (2, 2) but the product has shape (4, 2).",
    )


def _dense_weight_gradient_reshaped(tape):
    layer = tc.DenseLayer(3, 2)
    x = tape.push_tensor(np.ones((2, 3)))
    out = layer(tape, x)
    layer.parameters()[0].grad = np.zeros((1, 1))
    return (
        out,
        [x, *layer.parameters()[:1]],
        "MatMulOp.backward: the gradient of the weights "
        "has shape (1, 1) but its data has shape (3, 2).",
    )


def _dense_bias_gradient_reshaped(tape):
    layer = tc.DenseLayer(3, 2)
    x = tape.push_tensor(np.ones((2, 3)))
    out = layer(tape, x)
    layer.parameters()[1].grad = np.zeros((1, 3))
    return (
        out,
        [x, *layer.parameters()],
        "AddBiasOp.backward: the gradient of the bias "
        "has shape (1, 3) but its data has shape (1, 2).",
    )


@pytest.mark.parametrize(
    "build",
    [
        _relu_input_flag_switched_on,
        _leaky_input_reshaped,
        _dense_input_flag_switched_on,
        _dense_input_reshaped,
        _dense_weight_gradient_reshaped,
        _dense_bias_gradient_reshaped,
    ],
    ids=lambda f: f.__name__.strip("_"),
)
def test_op_refuses_a_gradient_of_the_wrong_shape_before_writing(tape, build):
    out, watched, message = build(tape)
    out.grad = np.ones(out.data.shape)
    before = [t.grad.copy() for t in watched]
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        tape.backward()
    for t, grad in zip(watched, before):
        np.testing.assert_array_equal(t.grad, grad)


@pytest.mark.parametrize("kind", sorted(LAYER_KINDS))
@pytest.mark.parametrize("method", ["forward", "__call__"])
def test_none_for_tape_or_input_is_a_type_error(tape, kind, method):
    layer = LAYER_KINDS[kind]()
    x = tape.push_tensor(np.ones((1, 3)))
    call = getattr(layer, method)
    with pytest.raises(TypeError, match=r"^forward: tape must be a Tape, not None\.$"):
        call(None, x)
    with pytest.raises(TypeError, match=r"^forward: input must be a Tensor, not None\.$"):
        call(tape, None)


@pytest.mark.parametrize("kind", sorted(LAYER_KINDS))
def test_base_class_forward_dispatches_to_the_layer(tape, kind):
    layer = LAYER_KINDS[kind]()
    x = tape.push_tensor([[1.0, -2.0, 3.0]])
    out = tc.Layer.forward(layer, tape, x)
    np.testing.assert_allclose(out.data, _reference(layer, x.data), rtol=1e-6)
