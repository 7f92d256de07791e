// PyOp: the trampoline that carries an Op subclass written in Python into native
// code. It takes the interpreter lock for each call, so Python-defined ops also
// work inside the calls that release the lock (predict, fast_loop, ...).
#pragma once

#include "autograd/op.h"

namespace zorvane::autograd::ops {

class PyOp : public Op {
public:
    using Op::Op;
    void forward() override;
    void backward() override;
};

}  // namespace zorvane::autograd::ops
