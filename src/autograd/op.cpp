#include "autograd/op.h"

#include <typeinfo>

namespace zorvane::autograd {

const char* op_kind_name(OpKind kind) {
    switch (kind) {
        case OpKind::matmul:
            return "matmul";
        case OpKind::add_bias:
            return "add_bias";
        case OpKind::relu:
            return "relu";
        case OpKind::leaky_relu:
            return "leaky_relu";
        case OpKind::tanh:
            return "tanh";
        case OpKind::sigmoid:
            return "sigmoid";
        case OpKind::add:
            return "add";
        case OpKind::concat:
            return "concat";
        case OpKind::opaque:
            break;
    }
    return "opaque";
}

std::string Op::name() const {
    const OpKind kind = describe().kind;
    if (kind != OpKind::opaque) return op_kind_name(kind);
    return std::string("native:") + typeid(*this).name();
}

}  // namespace zorvane::autograd
