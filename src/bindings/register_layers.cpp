// Concrete layers: DenseLayer, the piecewise-linear activations ReLULayer and
// LeakyReLULayer, the smooth ones the scikit-learn estimators add, TanhLayer and
// SigmoidLayer, the layers called with two inputs, AddLayer and ConcatLayer, and
// the layers whose forward depends on the mode, DropoutLayer, then the
// normalisation layers, BatchNormLayer and LayerNormLayer.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/join_layers.h"
#include "layers/normalization_layers.h"

namespace zorvane::bindings {

using core::Layer;

namespace {

// forward and __call__ of a joining layer: the two-input counterpart of
// layer_forward, refusing None for each argument by name.
template <class JoinLayer>
TensorRef join_forward(JoinLayer& self, autograd::Tape* tape, autograd::Tensor* a,
                       autograd::Tensor* b) {
    // pybind11 hands None to a raw pointer parameter as a null pointer, so these checks have to
    // run before self.forward is given the pointers. They go in argument order, so when several
    // arguments are None the error names the first: tape, then a, then b.
    require_arg(tape, "forward", "tape", "a Tape");
    require_arg(a, "forward", "a", "a Tensor");
    require_arg(b, "forward", "b", "a Tensor");
    // The output belongs to the tape and comes back as a plain pointer. It is returned together
    // with the tape's Python object, the owner it depends on, so the two have to stay paired if
    // this return is changed.
    autograd::Tensor* output = self.forward(tape, a, b);
    return {output, python_object(tape)};
}

// Class is deduced from cls, but JoinLayer can't be and must be written at the call, as in
// def_join_forward<AddLayer>(add, ...). Both Python names are bound to the same instantiation, so
// layer(tape, a, b) and layer.forward(tape, a, b) run the same checks. No py::arg names are given,
// so Python passes the three arguments by position.
template <class JoinLayer, class Class>
void def_join_forward(Class& cls, const char* forward_doc) {
    cls.def("forward", &join_forward<JoinLayer>, forward_doc);
    cls.def("__call__", &join_forward<JoinLayer>, "Alias for forward.");
}

// The normalisation layers.

void register_batch_norm_layer(py::module_& m) {
    using layers::BatchNormLayer;
    // Layer must already be registered when this runs, because pybind11 refuses a class whose base
    // it doesn't know. The base and the derived class must also agree on the kind of holder, so a
    // layer class here stays a classh as long as Layer is one.
    py::classh<BatchNormLayer, Layer> batch_norm(m, "BatchNormLayer", R"(
Batch normalisation: normalises each column, then scales and shifts it.
)");
    // As an example of the running update with the default momentum of 0.1, a running mean of 0
    // and a batch mean of 5 give 0.9 * 0 + 0.1 * 5 = 0.5. A momentum of 0 keeps the old
    // statistics, and 1 replaces them with the batch's.
    batch_norm.def(py::init<int, float, float>(), py::arg("features"), py::arg("momentum") = 0.1f,
                   py::arg("epsilon") = 1e-5f, R"(
Create a batch normalisation layer.

Its parameters are the scale (initially 1) and the shift (initially 0), one of
each per column, in that order; the running mean (initially 0) and running
variance (initially 1) are saved with the weights but never trained.

Args:
  features: Number of input columns, at least 1.
  momentum: Weight of each training batch in the running statistics, in [0, 1]:
    running = (1 - momentum) * running + momentum * batch.
  epsilon: Positive number added to each variance before its square root.

Raises:
  ValueError: if features is below 1, momentum is not in [0, 1] or epsilon is not
    a positive finite number.
)");
    // A column holding 1 and 3 has mean 2, biased variance 1 and unbiased variance 2. Training
    // normalises it to about -1 and 1, while a running variance of 1 moves with momentum 0.1 to
    // 0.9 * 1 + 0.1 * 2 = 1.1. The unbiased variance divides by rows - 1, which is why one row is
    // not enough to train on.
    def_forward(batch_norm, R"(
Normalise each column of the incoming activation tensor and record the tape op.

In a training step each column is normalised by the batch's mean and biased
variance, and the running statistics move towards the batch's (the running
variance towards the unbiased variance); a training batch needs at least 2 rows.
When the runtime evaluates (predict, evaluate, validation, a tape that does not
train) the running statistics are used and left unchanged. Either way the result
is multiplied by the scale and the shift is added.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor with `features` columns.

Returns:
  A Tensor owned by the tape, not the caller.
)");
    // These properties have no setter. Python can read the running statistics, but they change
    // through training steps or loaded weights, not by assignment.
    batch_norm
        .def_property_readonly("features", &BatchNormLayer::features,
                               "Number of columns normalised.")
        .def_property_readonly("momentum", &BatchNormLayer::momentum,
                               "Weight of each training batch in the running statistics.")
        .def_property_readonly("epsilon", &BatchNormLayer::epsilon,
                               "Number added to each variance before its square root.")
        .def_property_readonly("running_mean", &BatchNormLayer::running_mean, R"(
Copy of the running mean as a float32 NumPy ndarray of shape (1, features).
)")
        .def_property_readonly("running_var", &BatchNormLayer::running_var, R"(
Copy of the running variance as a float32 NumPy ndarray of shape (1, features).
)");
}

// There is no momentum argument and no running statistic here, unlike batch normalisation: a row
// is normalised from its own values, so nothing has to be carried from one batch to the next.
void register_layer_norm_layer(py::module_& m) {
    using layers::LayerNormLayer;
    py::classh<LayerNormLayer, Layer> layer_norm(m, "LayerNormLayer", R"(
Layer normalisation: normalises each row over its columns, then scales and shifts it.
)");
    layer_norm.def(py::init<int, float>(), py::arg("features"), py::arg("epsilon") = 1e-5f, R"(
Create a layer normalisation layer.

Its parameters are the scale (initially 1) and the shift (initially 0), one of
each per column, in that order.

Args:
  features: Number of input columns, at least 1.
  epsilon: Positive number added to each variance before its square root.

Raises:
  ValueError: if features is below 1 or epsilon is not a positive finite number.
)");
    // A row (1, 3) has mean 2 and biased variance 1, so it becomes about (-1, 1) before the scale
    // and shift. With features = 1 the value equals its own mean and normalises to 0, which leaves
    // the shift alone as the output.
    def_forward(layer_norm, R"(
Normalise each row of the incoming activation tensor and record the tape op.

Each row is normalised by the mean and biased variance of its values, the same
way in training steps and when the runtime evaluates, then multiplied by the
scale and the shift is added.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor with `features` columns.

Returns:
  A Tensor owned by the tape, not the caller.
)");
    layer_norm
        .def_property_readonly("features", &LayerNormLayer::features,
                               "Number of columns each row is normalised over.")
        .def_property_readonly("epsilon", &LayerNormLayer::epsilon,
                               "Number added to each variance before its square root.");
}

}  // namespace

// Registers the dense layer and the two piecewise-linear activations. The smooth activations, the
// joining layers and the mode layers have registration functions of their own, and each of them,
// like this one, names Layer as a base and so has to run after it is registered.
void register_layers(py::module_& m) {
    using layers::DenseLayer;
    py::classh<DenseLayer, Layer> dense(m, "DenseLayer", R"(
Fully connected affine layer.
)");
    // The two sizes are unnamed ints, so they are told apart by position alone: DenseLayer(64, 10)
    // takes 64 features and gives 10. Swapping the template arguments or the documented order
    // would still compile.
    dense.def(py::init<int, int>(), R"(
Create a dense layer.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)");
    def_forward(dense, R"(
Apply the affine transform and record the corresponding tape ops.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
    dense
        .def("get_weights", &DenseLayer::get_weights, R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
        .def("get_bias", &DenseLayer::get_bias, R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");

    py::classh<layers::ReLULayer, Layer> relu(m, "ReLULayer", R"(
Elementwise rectified linear activation layer.
)");
    relu.def(py::init<>(), "Create a ReLU layer.");
    def_forward(relu, R"(
Apply ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<layers::LeakyReLULayer, Layer> leaky(m, "LeakyReLULayer", R"(
Elementwise leaky rectified linear activation layer.
)");
    // With the default alpha, an activation of -2 becomes -0.02 and an activation of 3 stays 3. An
    // alpha of 0 gives plain ReLU.
    leaky.def(py::init<float>(), py::arg("alpha") = 0.01f, R"(
Create a leaky ReLU layer.

Args:
  alpha: Slope applied to negative activations.
)");
    // This call passes a null call_doc, where the other def_forward calls in this file leave that
    // argument at its default. A change to how def_forward treats a null text therefore shows up
    // on this class and not on its neighbours.
    def_forward(leaky, R"(
Apply leaky ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)",
                /*call_doc=*/nullptr);
}

// Both layers are built without arguments, as they have no setting to choose. Tanh maps 0 to 0 and
// keeps its output between -1 and 1; the sigmoid maps 0 to 0.5 and keeps its output between 0 and
// 1. Large inputs round to those end values in float32.
void register_smooth_activation_layers(py::module_& m) {
    py::classh<layers::TanhLayer, Layer> tanh_layer(m, "TanhLayer", R"(
Elementwise hyperbolic tangent activation layer.
)");
    tanh_layer.def(py::init<>(), "Create a tanh layer.");
    def_forward(tanh_layer, R"(
Apply tanh to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<layers::SigmoidLayer, Layer> sigmoid_layer(m, "SigmoidLayer", R"(
Elementwise logistic sigmoid activation layer.
)");
    sigmoid_layer.def(py::init<>(), "Create a logistic sigmoid layer.");
    def_forward(sigmoid_layer, R"(
Apply the logistic sigmoid to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

// The joining layers go through def_join_forward because their forward takes two tensors. The
// forward bound here hides the one-input forward inherited from Layer instead of joining it as an
// overload, so a call with a single tensor is refused with a TypeError.
void register_join_layers(py::module_& m) {
    using layers::AddLayer;
    using layers::ConcatLayer;
    py::classh<AddLayer, core::Layer> add(m, "AddLayer", R"(
Elementwise sum of two tensors of the same shape, as in a residual connection.
)");
    add.def(py::init<>(), "Create an add layer.");
    def_join_forward<AddLayer>(add, R"(
Add two tensors of the same shape elementwise and record the tape op.

Args:
  tape: Autograd tape that owns the output tensor.
  a: First input tensor.
  b: Second input tensor, of the same shape as a.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    // Inputs of shapes (32, 10) and (32, 5) give (32, 15), with a in columns 0 to 9 and b in
    // columns 10 to 14. Swapping a and b therefore changes the result, which it doesn't for
    // AddLayer.
    py::classh<ConcatLayer, core::Layer> concat(m, "ConcatLayer", R"(
Column concatenation of two tensors with the same number of rows.
)");
    concat.def(py::init<>(), "Create a concatenation layer.");
    def_join_forward<ConcatLayer>(concat, R"(
Concatenate two tensors column-wise, a's columns first, and record the tape op.

Args:
  tape: Autograd tape that owns the output tensor.
  a: Input tensor whose columns come first.
  b: Input tensor with as many rows as a, whose columns follow.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

// The two normalisation helpers at the end of this function have internal linkage, so this is the
// way they reach the module. Dropping either call removes its class from Python without a compile
// error beyond an unused-function warning.
void register_mode_layers(py::module_& m) {
    using layers::DropoutLayer;
    py::classh<DropoutLayer, Layer> dropout(m, "DropoutLayer", R"(
Inverted dropout: zeroes each value with probability p in training steps.
)");
    // The seed is taken as a long long, wider than the 32 bits the layer uses, so that a slightly
    // wrong value such as -1 reaches the range check and gets a ValueError naming it. With a
    // 32-bit parameter pybind11 would refuse it earlier with a general TypeError.
    dropout.def(py::init([](float p, std::optional<long long> seed) {
                    // An empty value means that no seed was given, and the layer then draws from
                    // the engine's generator. The test below asks whether the optional holds a
                    // value, not whether it is nonzero, so seed=0 is a seed like others.
                    std::optional<std::uint32_t> own;
                    if (seed) {
                        // Both ends are allowed: 4294967295 passes and 4294967296 is refused.
                        // Without the check the cast below would wrap, turning 4294967296 into 0
                        // and -1 into 4294967295, so that different seeds would quietly give the
                        // same masks.
                        if (*seed < 0 || *seed > 0xffffffffLL) {
                            throw std::invalid_argument(
                                "DropoutLayer: seed must be in [0, 2**32 - 1], got " +
                                std::to_string(*seed) + ".");
                        }
                        own = static_cast<std::uint32_t>(*seed);
                    }
                    // This lambda checks the seed but passes p on as it came, so the documented
                    // range of p rests on the DropoutLayer constructor.
                    return std::make_shared<DropoutLayer>(p, own);
                }),
                py::arg("p") = 0.5f, py::arg("seed") = py::none(), R"(
Create a dropout layer.

Args:
  p: Probability of zeroing each value, in [0, 1]. Kept values are scaled by
    1 / (1 - p), so that evaluating needs no rescaling.
  seed: Seed of a random generator of the layer's own for its masks, so that
    models trained at once on several threads each draw their own sequence;
    None (the default) draws from the engine random generator, which set_seed
    seeds.

Raises:
  ValueError: if p is not in [0, 1] or seed not in [0, 2**32 - 1].
)");
    // With p = 0.5 a kept value of 3 becomes 3 / (1 - 0.5) = 6, so its average over many masks is
    // 0.5 * 6 = 3, the value that evaluation passes through. This is why no rescaling is needed
    // there.
    def_forward(dropout, R"(
Apply dropout to the incoming activation tensor and record the tape op.

In a training step each value is zeroed with probability p, from a fresh mask
drawn from the engine random generator every step (so set_seed repeats a run,
whatever the thread count); when the runtime evaluates (predict, evaluate,
validation, a tape that does not train) the values pass through unchanged.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
    dropout.def_property_readonly("p", &DropoutLayer::p, "Probability of zeroing each value.");

    register_batch_norm_layer(m);
    register_layer_norm_layer(m);
}

}  // namespace zorvane::bindings
