/*
 * Supplies the fallback behaviour that ops inherit and the text that names them: name() works from
 * describe(), so an op that describes its kind gets that kind's name and an opaque one is told
 * apart by its C++ type.
 */
#include "autograd/op.h"

#include <stdexcept>
#include <typeinfo>

namespace zorvane::autograd {

const char* op_kind_name(const OpDescription& d) {
    switch (d.kind) {
        case OpKind::matmul:
            return "matmul";
        case OpKind::add_bias:
            return "add_bias";
        case OpKind::activation:
            return kernels::activation_row(d.act).name;
        case OpKind::add:
            return "add";
        case OpKind::concat:
            return "concat";
        case OpKind::dropout:
            return "dropout";
        case OpKind::batch_norm:
            return "batch_norm";
        case OpKind::layer_norm:
            return "layer_norm";
        case OpKind::embedding:
            return "embedding";
        case OpKind::periodic_embedding:
            return "periodic_embedding";
        case OpKind::piecewise_linear_embedding:
            return "piecewise_linear_embedding";
        case OpKind::opaque:
            break;
    }
    return "opaque";
}

void Op::evaluate_rows(const float*, Index, Index, float*, Index, Index, Index) const {
    throw std::logic_error(name() + " has no row-by-row evaluation");
}

// Clearing the gradient first means the adding backward leaves only this op's contribution there.
// An op that describes no input skips the clearing, so its backward still adds to whatever its
// inputs hold.
void Op::backward_assigning_input() {
    if (Tensor* input = describe().input) input->zero_grad();
    backward();
}

std::string Op::name() const {
    const OpDescription d = describe();
    if (d.kind != OpKind::opaque) return op_kind_name(d);
    return std::string("native:") + typeid(*this).name();
}

}  // namespace zorvane::autograd
