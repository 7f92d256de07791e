/*
 * Turns the findings of a trace into Python UserWarnings. Layers the model does not register and
 * values no recorded op computed each get one message, built from text fragments whose grammar
 * follows the number of items. The interpreter lock must be held throughout, as the texts are read
 * from Python objects.
 */
#include "bindings/trace_warnings.h"

#include <pybind11/warnings.h>

#include <string>
#include <vector>

#include "bindings/tensor_ref.h"
#include "layers/dense_layer.h"

namespace zorvane::bindings {

namespace py = pybind11;

namespace {

// Gives "a", "a and b" or "a, b and c", and an empty string for no parts.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

// "DenseLayer(2, 32) (self.hidden)": the Python type, a dense layer's dimensions,
// and the model's attribute that holds the layer when there is one, which is
// usually where the missing add_module belongs.
std::string layer_text(const core::Layer* layer, py::handle model_object) {
    // The const is dropped only to look up the layer's Python object; nothing is changed.
    auto* native = const_cast<core::Layer*>(layer);
    const py::object object = python_object(native);
    std::string text = py::str(py::type::handle_of(object).attr("__name__"));
    if (auto* dense = dynamic_cast<layers::DenseLayer*>(native)) {
        // Relies on a dense layer listing its weight matrix first among its parameters.
        const Matrix& weights = dense->parameters().front()->data;
        text += "(" + std::to_string(weights.rows()) + ", " + std::to_string(weights.cols()) + ")";
    }
    // The None default covers model objects without a __dict__, for which the attribute name is
    // left out.
    const py::object attributes = py::getattr(model_object, "__dict__", py::none());
    if (py::isinstance<py::dict>(attributes)) {
        for (const auto& item : attributes.cast<py::dict>()) {
            // Compares identity, so no Python __eq__ runs. Only direct attributes match: a layer
            // kept inside a list gets no name.
            if (item.second.is(object)) {
                text += " (self." + std::string(py::str(item.first)) + ")";
                break;
            }
        }
    }
    return text;
}

std::string unregistered_message(const core::TraceFindings& findings, core::Layer& model,
                                 const char* call) {
    const py::object model_object = python_object(&model);
    std::vector<std::string> layers;
    for (const core::Layer* layer : findings.unregistered_layers) {
        layers.push_back(layer_text(layer, model_object));
    }
    const bool one = layers.size() == 1;
    return std::string(call) + ": the forward pass uses " + (one ? "a layer" : "layers") +
           " that the model does not register: " + joined(layers) + ". " + (one ? "Its" : "Their") +
           " parameters are not in model.parameters(), so they are neither trained nor saved "
           "by save_weights, and a model loaded from the file predicts differently. Register " +
           (one ? "it" : "each") +
           " in __init__ with self.add_module(...); to keep a layer's weights fixed, register "
           "it and set requires_grad = False on its parameters.";
}

std::string uncomputed_message(const core::TraceFindings& findings, const char* call) {
    // The subject must fit before " a tensor that". Two reading ops and a returned value give "A
    // and B read, and the forward pass returns,", and one op alone gives "A reads".
    std::string subject;
    const std::size_t ops = findings.uncomputed_reads.size();
    if (ops > 0) subject = joined(findings.uncomputed_reads) + (ops == 1 ? " reads" : " read");
    if (findings.returns_uncomputed) {
        subject += ops > 0 ? ", and the forward pass returns," : "the forward pass returns";
    }
    return std::string(call) + ": " + subject +
           " a tensor that no recorded op computed and that is neither the traced input nor a "
           "parameter: a value computed in Python inside forward (tape.push_tensor of a NumPy "
           "result, say). Replays never run forward again, so every later batch reuses the "
           "value computed from the traced batch. Compute it in an Op subclass recorded on the "
           "tape (see \"Python-defined ops\" in the user guide); a true constant, the same for "
           "every batch, may stay.";
}

// Throws when Python's warning filters turn the warning into an error.
void warn(const std::string& message) {
    // Stack level 1: the Python line that called the tracing method.
    py::warnings::warn(message.c_str(), PyExc_UserWarning, 1);
}

}  // namespace

// The unregistered layers are reported for either value of which, the uncomputed values only for
// all. If the first warning is raised as an error, the second is not issued.
void warn_about_trace(const core::TraceFindings& findings, core::Layer& model, const char* call,
                      TraceWarnings which) {
    if (!findings.unregistered_layers.empty()) warn(unregistered_message(findings, model, call));
    if (which == TraceWarnings::all &&
        (!findings.uncomputed_reads.empty() || findings.returns_uncomputed)) {
        warn(uncomputed_message(findings, call));
    }
}

}  // namespace zorvane::bindings
