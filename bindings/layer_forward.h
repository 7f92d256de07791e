// The one binding behind forward and __call__ of every layer class: refuses None,
// dispatches through the virtual forward, and ties the result to its tape.
#pragma once

#include "bindings/tensor_ref.h"
#include "core/layer.h"

namespace zorvane::bindings {

inline TensorRef layer_forward(core::Layer& self, autograd::Tape* tape, autograd::Tensor* input) {
    require_arg(tape, "forward", "tape");
    require_arg(input, "forward", "input");
    autograd::Tensor* output = self.forward(tape, input);
    return {output, python_object(tape)};
}

}  // namespace zorvane::bindings
