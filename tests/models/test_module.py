"""Module: child registration, the shared parameter order, Python-defined
forward passes and predict."""

import copy
import pickle
import re

import numpy as np
import pytest
from support.models import Sequential, dense

import tarvok_core as tc

PURE_VIRTUAL = 'Tried to call pure virtual function "Module::forward"'


class Returns(tc.Module):
    """A forward pass that hands back whatever `make(tape, x)` gives."""

    def __init__(self, make):
        tc.Module.__init__(self)
        self.make = make

    def forward(self, tape, x):
        return self.make(tape, x)


def shapes(tensors):
    return [t.data.shape for t in tensors]


def traced(model, X):
    graph = tc.JITGraph(model, tc.SGD(), tc.MSELoss())
    X = np.asarray(X, dtype=np.float32)
    return graph.trace_batch(tc.DataLoader(X, X.copy(), batch_size=len(X), shuffle=False))


# --- registration and parameter order ---------------------------------------


def test_parameters_follow_registration_order_depth_first():
    inner = tc.Module()
    inner.add_module(tc.DenseLayer(3, 5))
    outer = tc.Module()
    first = outer.add_module(tc.DenseLayer(2, 3))
    outer.add_module(tc.ReLULayer())  # contributes nothing
    outer.add_module(inner)
    outer.add_module(tc.LeakyReLULayer(0.1))
    last = outer.add_module(tc.DenseLayer(5, 1))

    params = outer.parameters()
    assert shapes(params) == [(2, 3), (1, 3), (3, 5), (1, 5), (5, 1), (1, 1)]
    # The module lists the layers' own tensors, not copies: a write through
    # the module's list reaches the layer.
    params[4].data[:] = 7.0
    assert np.all(last.get_weights() == 7.0)
    np.testing.assert_array_equal(params[0].data, first.get_weights())


def test_empty_module_has_no_parameters():
    assert tc.Module().parameters() == []


def test_layer_registered_twice_appears_twice():
    m = tc.Module()
    dense = tc.DenseLayer(2, 2)
    m.add_module(dense)
    m.add_module(dense)
    params = m.parameters()
    assert len(params) == 4
    params[0].data[0, 0] = 3.5
    assert params[2].data[0, 0] == 3.5  # one tensor, listed twice


def test_add_module_returns_the_object_passed_in():
    m = tc.Module()
    for layer in (tc.DenseLayer(1, 1), tc.ReLULayer(), tc.Module(), Sequential()):
        assert m.add_module(layer) is layer
    relu = tc.ReLULayer()
    assert m.add_module(layer=relu) is relu


def test_add_module_refuses_none_and_non_layers():
    m = tc.Module()
    with pytest.raises(TypeError):
        m.add_module(None)
    with pytest.raises(TypeError):
        m.add_module(tc.Tape())
    assert m.parameters() == []


def _self_loop():
    a = tc.Module()
    return a, a


def _two_cycle():
    a, b = tc.Module(), tc.Module()
    a.add_module(b)
    return b, a  # b.add_module(a) would close a -> b -> a


def _deep_cycle():
    a, b, c = tc.Module(), tc.Module(), Sequential()
    a.add_module(tc.DenseLayer(1, 1))
    a.add_module(b)
    b.add_module(c)
    return c, a  # c.add_module(a) would close a -> b -> c -> a


@pytest.mark.parametrize("build", [_self_loop, _two_cycle, _deep_cycle])
def test_add_module_refuses_to_make_a_module_its_own_descendant(build):
    parent, child = build()
    before = (len(parent.parameters()), len(child.parameters()))
    with pytest.raises(RuntimeError, match="add_module"):
        parent.add_module(child)
    # Had the cycle been added, collecting parameters would never end.
    assert (len(parent.parameters()), len(child.parameters())) == before


def test_shared_children_without_a_cycle_are_accepted():
    # A diamond: the same module reached along two paths is not a cycle.
    shared = tc.Module()
    shared.add_module(tc.DenseLayer(1, 2))
    left, top = tc.Module(), tc.Module()
    left.add_module(shared)
    top.add_module(shared)
    top.add_module(left)
    assert shapes(top.parameters()) == [(1, 2), (1, 2), (1, 2), (1, 2)]


def test_python_parameters_override_is_seen_by_python_only(tmp_path):
    class Hiding(Sequential):
        def parameters(self):
            return []

    model = Hiding(dense([[2.0]], [[0.0]]))
    assert model.parameters() == []
    # The weights file and the training graph use the children's parameters.
    path = str(tmp_path / "w.tvk")
    model.save_weights(path)
    with open(path, "rb") as f:
        assert f.read(8) == (2).to_bytes(8, "little")
    # One batch x = 1, target 1: output 2, MSE gradient 2*(2-1)/1 = 2 on the
    # weight (x * 2); SGD(0.01) moves it to 2 - 0.01*2 = 1.98.
    traced(model, [[1.0]])
    # All in float32, whatever NumPy's promotion rules (1.x promotes the int 2).
    assert model.layers[0].get_weights()[0, 0] == np.float32(2.0) - np.float32(0.01) * np.float32(2)


# --- forward and predict ----------------------------------------------------


def test_plain_module_has_no_forward():
    m = tc.Module()
    tape = tc.Tape()
    x = tape.push_tensor(np.ones((1, 2)))
    with pytest.raises(RuntimeError) as excinfo:
        m.forward(tape, x)
    assert str(excinfo.value) == PURE_VIRTUAL
    with pytest.raises(RuntimeError) as excinfo:
        m.predict(np.ones((1, 2), dtype=np.float32))
    assert str(excinfo.value) == PURE_VIRTUAL


def test_subclass_without_forward_reports_the_pure_virtual_call():
    class NoForward(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.add_module(tc.DenseLayer(2, 2))

    with pytest.raises(RuntimeError) as excinfo:
        NoForward().predict(np.ones((1, 2), dtype=np.float32))
    assert str(excinfo.value) == PURE_VIRTUAL


def test_subclass_that_skips_base_init_is_refused():
    class Forgetful(tc.Module):
        def __init__(self):
            pass

        def forward(self, tape, x):
            return x

    with pytest.raises(TypeError):
        Forgetful()


def test_call_and_forward_reach_the_python_forward():
    calls = []

    def identity(tape, x):
        calls.append(x)
        return x

    m = Returns(identity)
    tape = tc.Tape()
    x = tape.push_tensor(np.ones((2, 2)))
    assert m(tape, x) is x
    assert tc.Module.forward(m, tape, x) is x
    assert calls == [x, x]


def test_predict_runs_the_python_forward(mlp):
    x = np.array([[1.0, 1.0], [0.0, -1.0], [2.0, 0.5]], dtype=np.float32)
    # With the fixture's weights (conftest.py), row [1, 1]: hidden
    # [1+2+0.5, -1+0+1, 0.5-3+0] = [3.5, 0, -2.5] -> ReLU [3.5, 0, 0]
    # -> 3.5*1 + 0*2 + 0*(-1) + 0.25 = 3.75.
    out = mlp.predict(x)
    assert out.dtype == np.float32 and out.shape == (3, 1)
    assert out[0, 0] == 3.75
    w1, b1 = mlp.layers[0].get_weights(), mlp.layers[0].get_bias()
    w2, b2 = mlp.layers[2].get_weights(), mlp.layers[2].get_bias()
    expected = np.maximum(x @ w1 + b1, 0) @ w2 + b2
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    # Inference records nothing, so no gradient reached the parameters.
    for p in mlp.parameters():
        assert not p.grad.any()


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: np.asfortranarray(a),
        lambda a: a.tolist(),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided view
    ],
    ids=["float64", "fortran", "lists", "strided"],
)
def test_predict_converts_other_array_likes(mlp, convert):
    x = np.array([[1.0, 1.0], [0.0, -1.0]], dtype=np.float32)
    np.testing.assert_array_equal(mlp.predict(convert(x)), mlp.predict(x))


def test_predict_on_zero_rows_keeps_the_output_width(mlp):
    out = mlp.predict(np.zeros((0, 2), dtype=np.float32))
    assert out.shape == (0, 1)


def test_predict_results_are_independent_copies(mlp):
    x = np.ones((1, 2), dtype=np.float32)
    first = mlp.predict(x)
    second = mlp.predict(x)
    first[:] = 99.0
    assert second[0, 0] != 99.0
    np.testing.assert_array_equal(mlp.predict(x), second)


def test_predict_takes_its_input_by_position_only(mlp):
    x = np.ones((1, 2), dtype=np.float32)
    with pytest.raises(TypeError):
        mlp.predict(X=x)
    # The signature still names the argument, with the marker that it is positional.
    signature = tc.Module.predict.__doc__.partition("\n")[0]
    assert re.match(r"predict\(self: tarvok_core\.Module, X: .+, /\) -> ", signature), signature
    assert mlp.predict(x).shape == (1, 1)


def test_identity_model_predicts_its_input():
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    out = Returns(lambda tape, t: t).predict(x)
    np.testing.assert_array_equal(out, x)
    assert out is not x


def test_exception_in_forward_reaches_the_caller_unchanged(mlp):
    class Boom(Exception):
        pass

    raised = Boom("from forward")

    def explode(tape, x):
        mlp(tape, x)
        raise raised

    m = Returns(explode)
    with pytest.raises(Boom) as excinfo:
        m.predict(np.ones((1, 2), dtype=np.float32))
    assert excinfo.value is raised
    tape = tc.Tape()
    with pytest.raises(Boom):
        m(tape, tape.push_tensor(np.ones((1, 2))))


# --- what a Python forward may return ---------------------------------------

NOT_TENSORS = [
    pytest.param(lambda tape, x: None, id="None"),
    pytest.param(lambda tape, x: x.data, id="ndarray"),
    pytest.param(lambda tape, x: 3, id="int"),
    pytest.param(lambda tape, x: [x], id="list"),
]


def _forward(model):
    # The base binding, as a parent module's native code would reach it; the
    # subclass's own attribute would just run the Python method.
    tape = tc.Tape()
    tc.Module.forward(model, tape, tape.push_tensor(np.ones((2, 2))))


def _call(model):
    tape = tc.Tape()
    model(tape, tape.push_tensor(np.ones((2, 2))))


def _predict(model):
    model.predict(np.ones((2, 2), dtype=np.float32))


def _trace(model):
    traced(model, np.ones((2, 2)))


ENTRY_POINTS = [
    pytest.param(_forward, id="forward"),
    pytest.param(_call, id="call"),
    pytest.param(_predict, id="predict"),
    pytest.param(_trace, id="trace"),
]


@pytest.mark.parametrize("run", ENTRY_POINTS)
@pytest.mark.parametrize("make", NOT_TENSORS)
def test_forward_returning_a_non_tensor_is_a_type_error(run, make):
    with pytest.raises(TypeError, match="Tensor"):
        run(Returns(make))


def _private_tape(tape, x):
    other = tc.Tape()
    return other.push_tensor(x.data)


class KeepsOwnTape(tc.Module):
    # The private tape outlives the call, so only ownership is wrong here.
    def __init__(self):
        tc.Module.__init__(self)
        self.own = tc.Tape()

    def forward(self, tape, x):
        return self.own.push_tensor(x.data)


@pytest.mark.parametrize("run", ENTRY_POINTS)
@pytest.mark.parametrize(
    "model_factory",
    [lambda: Returns(_private_tape), KeepsOwnTape],
    ids=["temporary_tape", "kept_tape"],
)
def test_forward_returning_a_tensor_of_another_tape_is_refused(run, model_factory):
    with pytest.raises(RuntimeError, match="does not belong to the tape"):
        run(model_factory())


def test_tensor_allocated_on_the_given_tape_is_accepted():
    # Doubling by hand on the tape the model was given is a legitimate forward.
    m = Returns(lambda tape, x: tape.push_tensor(x.data * 2, requires_grad=False))
    out = m.predict(np.array([[1.5, -2.0]], dtype=np.float32))
    np.testing.assert_array_equal(out, [[3.0, -4.0]])


# --- pickling and copying ---------------------------------------------------

NOT_PICKLED = (
    "cannot pickle '{}' object: a model's layers live in native memory. Save its weights "
    "with save_weights(path), then build the model again and call load_weights(path) on it."
)


@pytest.mark.parametrize(
    "copy_model",
    [lambda m: pickle.dumps(m), copy.deepcopy, copy.copy],
    ids=["pickle", "deepcopy", "copy"],
)
@pytest.mark.parametrize(
    "model, name",
    [(tc.Module, "tarvok_core.Module"), (lambda: Sequential(tc.DenseLayer(2, 1)), "Sequential")],
    ids=["Module", "subclass"],
)
def test_pickling_or_copying_a_model_points_to_the_weights_file(model, name, copy_model):
    with pytest.raises(TypeError) as raised:
        copy_model(model())
    assert str(raised.value) == NOT_PICKLED.format(name)


class OneLayer(tc.Module):
    def __init__(self, weights):
        tc.Module.__init__(self)
        self.layer = self.add_module(dense(weights, [[0.0]]))

    def forward(self, tape, x):
        return self.layer(tape, x)


class Reduced(OneLayer):
    """Carries its weights through a pickle with __reduce__."""

    def __reduce__(self):
        return (type(self), (self.layer.get_weights(),))


class WithState(OneLayer):
    """Carries its weights through a pickle with __getstate__ and __setstate__."""

    def __getstate__(self):
        return self.layer.get_weights()

    def __setstate__(self, weights):
        OneLayer.__init__(self, weights)


@pytest.mark.parametrize("model", [Reduced, WithState])
def test_a_subclass_that_defines_its_own_pickling_keeps_it(model):
    model = model([[1.0], [2.0]])
    for restored in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert type(restored) is type(model) and restored is not model
        np.testing.assert_array_equal(restored.predict([[1.0, 1.0]]), [[3.0]])
