// Concrete layers: DenseLayer, the piecewise-linear activations ReLULayer and
// LeakyReLULayer, the smooth ones the scikit-learn estimators add, TanhLayer and
// SigmoidLayer, the layers called with two inputs, AddLayer and ConcatLayer, and
// the layers whose forward depends on the mode, DropoutLayer, then the
// normalisation layers, BatchNormLayer and LayerNormLayer, the self-gated
// activations GELULayer and SiLULayer, and the embeddings of tabular features,
// EmbeddingLayer, PeriodicEmbeddingLayer and PiecewiseLinearEmbeddingLayer.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/matrix_argument.h"
#include "bindings/registration.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/embedding_layers.h"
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
    require_arg(tape, "forward", "tape", "a Tape");
    require_arg(a, "forward", "a", "a Tensor");
    require_arg(b, "forward", "b", "a Tensor");
    autograd::Tensor* output = self.forward(tape, a, b);
    return {output, python_object(tape)};
}

template <class JoinLayer, class Class>
void def_join_forward(Class& cls, const char* forward_doc) {
    cls.def("forward", &join_forward<JoinLayer>, forward_doc);
    cls.def("__call__", &join_forward<JoinLayer>, "Alias for forward.");
}

// The normalisation layers.

void register_batch_norm_layer(py::module_& m) {
    using layers::BatchNormLayer;
    py::classh<BatchNormLayer, Layer> batch_norm(m, "BatchNormLayer", R"(
Batch normalisation: normalises each column, then scales and shifts it.
)");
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

void register_layers(py::module_& m) {
    using layers::DenseLayer;
    py::classh<DenseLayer, Layer> dense(m, "DenseLayer", R"(
Fully connected affine layer.
)");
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
    leaky.def(py::init<float>(), py::arg("alpha") = 0.01f, R"(
Create a leaky ReLU layer.

Args:
  alpha: Slope applied to negative activations.
)");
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

void register_mode_layers(py::module_& m) {
    using layers::DropoutLayer;
    py::classh<DropoutLayer, Layer> dropout(m, "DropoutLayer", R"(
Inverted dropout: zeroes each value with probability p in training steps.
)");
    dropout.def(py::init([](float p, std::optional<long long> seed) {
                    std::optional<std::uint32_t> own;
                    if (seed) {
                        if (*seed < 0 || *seed > 0xffffffffLL) {
                            throw std::invalid_argument(
                                "DropoutLayer: seed must be in [0, 2**32 - 1], got " +
                                std::to_string(*seed) + ".");
                        }
                        own = static_cast<std::uint32_t>(*seed);
                    }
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

void register_self_gated_activation_layers(py::module_& m) {
    py::classh<layers::GELULayer, Layer> gelu_layer(m, "GELULayer", R"(
Elementwise Gaussian error linear unit activation layer (the exact erf form).
)");
    gelu_layer.def(py::init<>(), "Create a GELU layer.");
    def_forward(gelu_layer, R"(
Apply GELU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<layers::SiLULayer, Layer> silu_layer(m, "SiLULayer", R"(
Elementwise sigmoid linear unit activation layer, x * sigmoid(x).
)");
    silu_layer.def(py::init<>(), "Create a SiLU layer.");
    def_forward(silu_layer, R"(
Apply SiLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

// ---- The embeddings of tabular features ----

namespace {

using Columns = std::optional<std::vector<Index>>;

Columns columns_or_none(const std::vector<Index>& columns) {
    if (columns.empty()) return std::nullopt;
    return columns;
}

// The edges of each feature from a sequence of 1-D array-likes, as float32.
std::vector<std::vector<float>> bin_edges(const py::typing::Iterable<py::object>& bins) {
    const char* who = "PiecewiseLinearEmbeddingLayer";
    std::vector<std::vector<float>> edges;
    for (const py::handle item : bins) {
        const std::string feature = "feature " + std::to_string(edges.size());
        auto values = py::array_t<float, py::array::forcecast>::ensure(item);
        if (!values) {
            throw py::type_error(std::string(who) + ": the edges of " + feature +
                                 " must be a sequence of numbers, got " +
                                 std::string(py::str(py::repr(item))) + ".");
        }
        if (values.ndim() != 1) {
            throw py::value_error(std::string(who) + ": the edges of " + feature +
                                  " must be a one-dimensional array, got one of shape " +
                                  array_shape_text(shape_of(values)) +
                                  "; pass one array of edges per feature.");
        }
        const float* data = values.data();
        edges.emplace_back(data, data + values.shape(0));
    }
    return edges;
}

}  // namespace

void register_embedding_layers(py::module_& m) {
    using layers::EmbeddingLayer;
    using layers::PeriodicEmbeddingLayer;
    using layers::PiecewiseLinearEmbeddingLayer;

    py::classh<EmbeddingLayer, Layer> embedding(m, "EmbeddingLayer", R"(
Embedding of category codes: each code is looked up in one trained table.
)");
    embedding.def(py::init<Index, Index, Columns>(), py::arg("categories"), py::arg("dim"),
                  py::arg("columns") = py::none(), R"(
Create an embedding layer.

Args:
  categories: Number of categories, the rows of the table; the codes are the
    integers 0 to categories - 1.
  dim: Number of values each code is embedded into, the columns of the table.
  columns: Input columns holding codes, one per embedded feature, in the order
    their embeddings are written; None (the default) embeds every column. A
    model whose input also holds numbers embeds the codes with this layer and
    the numeric columns with another layer given their columns (or passes them
    through a DenseLayer), and joins the results with ConcatLayer.

Raises:
  ValueError: if categories or dim is below 1, or columns is empty or lists a
    negative or repeated column.

Notes:
  The table is drawn from the standard normal distribution with the engine
  random generator (seeded by set_seed), as torch.nn.Embedding initialises its
  weights.
)");
    def_forward(embedding, R"(
Look up the codes of the incoming tensor and record the tape op.

The codes are integers held in float32 values. Feature j (the j-th listed
column, or column j) writes output columns j * dim to (j + 1) * dim - 1, the
table row of its code; the output has dim columns per feature. The table's
gradient adds up the output gradient's rows for each code, rows in order. The
codes take no gradient: an input that requires one receives nothing from this
layer.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input tensor holding category codes in the embedded columns.

Returns:
  A Tensor owned by the tape, not the caller.

Raises:
  ValueError: if an embedded value is not a code (a fraction, a negative or too
    large number, NaN or an infinity); the message names the value, its row and
    its column. Every runtime refuses it the same way before reading the table
    for it: training steps, predict and InferenceGraph alike.
  RuntimeError: if the input lacks a listed column.
)");
    embedding
        .def_property_readonly("categories", &EmbeddingLayer::categories,
                               "Number of categories, the rows of the table.")
        .def_property_readonly("dim", &EmbeddingLayer::dim,
                               "Number of values each code is embedded into.")
        .def_property_readonly(
            "columns", [](const EmbeddingLayer& self) { return columns_or_none(self.columns()); },
            "Input columns holding codes, or None when every column does.");

    py::classh<PeriodicEmbeddingLayer, Layer> periodic(m, "PeriodicEmbeddingLayer", R"(
Periodic embedding of numeric features: cosines and sines of trained frequencies.
)");
    periodic.def(py::init<Index, Index, float, Columns>(), py::arg("features"),
                 py::arg("frequencies"), py::arg("sigma"), py::arg("columns") = py::none(), R"(
Create a periodic embedding layer.

Args:
  features: Number of numeric features embedded.
  frequencies: Number of trained coefficients per feature.
  sigma: Standard deviation of the coefficients' initial distribution, the
    normal N(0, sigma^2), drawn with the engine random generator; positive.
  columns: Input columns read, one per feature, in the order their embeddings
    are written; None (the default) reads an input of exactly `features`
    columns.

Raises:
  ValueError: if features or frequencies is below 1, sigma is not positive and
    finite, or columns is empty, lists a negative or repeated column or does not
    list one column per feature.
)");
    def_forward(periodic, R"(
Embed each feature of the incoming tensor and record the tape op.

Feature j, with value x and coefficients c_1 to c_k (k = frequencies), writes
2k output columns from column 2k * j on: cos(2 pi c_1 x) to cos(2 pi c_k x),
then sin(2 pi c_1 x) to sin(2 pi c_k x). The output has 2k columns per feature.
Gradients flow into the coefficients and, when it requires one, the input.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.

Raises:
  RuntimeError: if the input lacks a listed column, or has another width than
    features when no columns were given.
)");
    periodic
        .def_property_readonly("features", &PeriodicEmbeddingLayer::features,
                               "Number of numeric features embedded.")
        .def_property_readonly("frequencies", &PeriodicEmbeddingLayer::frequencies,
                               "Number of trained coefficients per feature.")
        .def_property_readonly("sigma", &PeriodicEmbeddingLayer::sigma,
                               "Standard deviation the coefficients were drawn with.")
        .def_property_readonly(
            "columns",
            [](const PeriodicEmbeddingLayer& self) { return columns_or_none(self.columns()); },
            "Input columns read, or None when the input holds exactly the features.");

    py::classh<PiecewiseLinearEmbeddingLayer, Layer> piecewise(m, "PiecewiseLinearEmbeddingLayer",
                                                               R"(
Piecewise-linear encoding of numeric features over fixed bins.
)");
    piecewise.def(py::init([](const py::typing::Iterable<py::object>& bins, Columns columns) {
                      return std::make_shared<PiecewiseLinearEmbeddingLayer>(bin_edges(bins),
                                                                             std::move(columns));
                  }),
                  py::arg("bins"), py::arg("columns") = py::none(), R"(
Create a piecewise-linear embedding layer.

Args:
  bins: The bin edges of each feature, one increasing 1-D array per feature (as
    tarvok.piecewise_linear_bins computes them from training data); a feature
    with T + 1 edges has T bins. Taken as float32, in which the edges must
    still increase strictly. The edges are not trained; save_weights keeps them
    with the weights (as the layer's state) and load_weights restores them.
  columns: Input columns read, one per feature, in the order their encodings
    are written; None (the default) reads an input of exactly one column per
    feature.

Raises:
  ValueError: if bins is empty, a feature has fewer than 2 edges, an edge is not
    finite or does not exceed the one before, or columns is empty, lists a
    negative or repeated column or does not list one column per feature.
)");
    def_forward(piecewise, R"(
Encode each feature of the incoming tensor and record the tape op.

A feature with edges b_0 < b_1 < ... < b_T writes T output columns, after those
of the features before it; the output has one column per bin. Bin t writes
(x - b_(t-1)) / (b_t - b_(t-1)), clipped to 0 where x < b_(t-1) and to 1 where
x >= b_t, except that a feature's first bin is not clipped below and its last
bin not above: values outside the edges go on linearly there. Gradients flow
into an input that requires one, through the components that are not clipped.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.

Raises:
  RuntimeError: if the input lacks a listed column, or has another width than
    the number of features when no columns were given.
)");
    piecewise
        .def_property_readonly(
            "bins",
            [](const PiecewiseLinearEmbeddingLayer& self) {
                std::vector<py::array_t<float>> bins;
                for (Index j = 0; j < self.features(); ++j) {
                    const std::vector<float> edges = self.edges(j);
                    py::array_t<float> values(static_cast<py::ssize_t>(edges.size()));
                    std::copy(edges.begin(), edges.end(), values.mutable_data());
                    bins.push_back(std::move(values));
                }
                return bins;
            },
            "The bin edges of each feature, a float32 array per feature (a copy).")
        .def_property_readonly(
            "columns",
            [](const PiecewiseLinearEmbeddingLayer& self) {
                return columns_or_none(self.columns());
            },
            "Input columns read, or None when the input holds exactly the features.");
}

}  // namespace zorvane::bindings
