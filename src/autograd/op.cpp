#include "autograd/op.h"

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
        case OpKind::opaque:
            break;
    }
    return "opaque";
}

std::string Op::name() const {
    const OpDescription d = describe();
    if (d.kind != OpKind::opaque) return op_kind_name(d);
    return std::string("native:") + typeid(*this).name();
}

}  // namespace zorvane::autograd
