// Op: the abstract differentiable primitive. Operands are fixed when an op is
// built, so the tape and the training graph can call forward/backward again and
// again without arguments. forward overwrites outputs; backward only adds into
// the gradients of inputs that track them.
#pragma once

namespace zorvane::autograd {

class Op {
public:
    virtual ~Op() = default;
    virtual void forward() = 0;
    virtual void backward() = 0;
};

}  // namespace zorvane::autograd
