// The element-wise activations and their derivatives, each written once: the ops,
// the fused product epilogues and the compiled programs all call these, so a
// value's bits never depend on which path computed it. Scalar and vector forms of
// one formula stand side by side and agree lane by lane.
#pragma once

#include <Eigen/Core>

#include "kernels/matrix.h"

namespace zorvane::kernels {

enum class Activation { none, relu, leaky_relu, tanh, sigmoid, gelu, silu };

// The value an activation's derivative is computed from.
enum class DerivativeFrom {
    either,  // the input or the output: a rectifier's output is positive exactly where
             // its input is (for a slope of 0 or more); none reads neither
    output,  // the output alone gives it (tanh, sigmoid)
    input,   // only the input does (gelu, silu: the output does not tell x)
};

// Everything that names an activation, one row each: every layer, op, lowering,
// description and export reads it here.
struct ActivationRow {
    Activation act;
    const char* name;           // as descriptions show it ("relu")
    const char* backward_name;  // the op's backward in messages ("ReLUOp.backward")
    // The ONNX operator computing it ("Relu"); null for none, and for those the
    // export writes as a few operators of its opset (gelu, silu).
    const char* onnx_operator;
    DerivativeFrom derivative_from;
};
const ActivationRow& activation_row(Activation act);

// Whether a product's epilogue applies `act` while the sums are in registers; the
// smooth ones take a pass of their own over the finished values.
inline bool piecewise_linear(Activation act) {
    return act == Activation::none || act == Activation::relu || act == Activation::leaky_relu;
}

using Packet = Eigen::internal::packet_traits<float>::type;

// x < 0 ? 0 : x, so NaN and -0 pass through.
inline float rectify(float x) { return x < 0.0f ? 0.0f : x; }
inline Packet rectify(const Packet& x) {
    namespace ei = Eigen::internal;
    const Packet zero = ei::pset1<Packet>(0.0f);
    return ei::pselect(ei::pcmp_lt(x, zero), zero, x);
}

// x > 0 ? x : x * alpha.
inline float leaky_rectify(float x, float alpha) { return x > 0.0f ? x : x * alpha; }
inline Packet leaky_rectify(const Packet& x, const Packet& alpha) {
    namespace ei = Eigen::internal;
    return ei::pselect(ei::pcmp_lt(ei::pset1<Packet>(0.0f), x), x, ei::pmul(x, alpha));
}

// The derivatives, as the gradient each formula passes back for an output
// gradient g. The rectifiers look at their input x; tanh and sigmoid at their
// output y, which is all they need.
inline float rectify_gradient(float g, float x) { return x > 0.0f ? g : 0.0f; }
inline float leaky_rectify_gradient(float g, float x, float alpha) {
    return x > 0.0f ? g : alpha * g;
}
inline float tanh_gradient(float g, float y) { return g * (1.0f - y * y); }
inline float sigmoid_gradient(float g, float y) { return g * (y * (1.0f - y)); }

// y[k] = tanh(x[k]) and y[k] = sigmoid(x[k]) for k < n. Each value depends on x[k]
// alone, not on n, k or the addresses, so every path gets the same bits row by row.
// x and y may be the same array.
void tanh_values(const float* x, float* y, Index n);
void sigmoid_values(const float* x, float* y, Index n);
// y[k] = x Φ(x) (Φ the standard normal distribution function, the exact erf
// form: 0.5 x (1 + erf(x / √2))) and y[k] = x sigmoid(x), for x = x[k], on the
// same terms; float32 rounding of the exact values over the whole range.
void gelu_values(const float* x, float* y, Index n);
void silu_values(const float* x, float* y, Index n);

// y[k] = act(x[k]) for k < n; x and y may be the same array.
void apply_activation(Activation act, float alpha, const float* x, float* y, Index n);

// out = act(out + bias) + residual over `rows` contiguous rows of n values, bias
// one value per column or null, residual (rows, n) contiguous or null: the bias
// op's sum, then the activation, then an add op's, each value on its own. When
// `pre` (rows, n) is given, the values the activation reads (out + bias) are
// also left there, for a backward pass whose derivative reads the input.
void bias_activation_rows(const float* bias, Activation act, float alpha, float* out, Index rows,
                          Index n, const float* residual = nullptr, float* pre = nullptr);

// The gradient an activation passes back, for rows whose output gradient is g and
// whose input or output (as its row's derivative_from allows) is v: dx = 0 +
// grad, the value an op adds into a cleared gradient. dx may be g.
void activation_gradient(Activation act, float alpha, const float* g, const float* v, float* dx,
                         Index n);
// The same gradient added into dx, as the activation op's backward adds it.
void add_activation_gradient(Activation act, float alpha, const float* g, const float* v, float* dx,
                             Index n);

// sums (1, n) = the column sums of g (rows, n), added a row at a time from the top
// so every column sums in order, as the bias gradient is defined; zeros for no rows.
// When `also_into` is given, each row of g is added into it (rows, n) while at hand.
void column_sums(const float* g, Index rows, Index n, float* sums, float* also_into = nullptr);

// The same sums over a band of columns: sums (1, width) for `rows` >= 1 rows of
// `width` values, `ld` apart, in column_sums's order.
void band_column_sums(const float* g, Index ld, Index rows, Index width, float* sums);

// A dense layer's backward epilogue over rows x n gradients g (row-major): with an
// activation, dx = activation_gradient(g, v) (dx must then be given); and, when
// `sums` is given, the column sums of what the product receives (dx, or g without
// an activation), as column_sums adds them. Large matrices are shared out to the
// threads by columns, each still summed from the top, so no value changes.
// When `residual_grad` (rows, n) is given, g also goes into it as an add op passes
// a gradient on: written as 0 + g where `assign`, else added.
void backward_epilogue(Activation act, float alpha, const float* g, const float* v, float* dx,
                       Index rows, Index n, float* sums, float* residual_grad = nullptr,
                       bool assign = true);

}  // namespace zorvane::kernels
