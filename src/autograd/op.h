// Op: the abstract differentiable primitive. Operands are fixed when an op is
// built, so the tape and the training graph can call forward/backward again and
// again without arguments. forward overwrites outputs; backward only adds into
// the gradients of inputs that track them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace zorvane::autograd {

class Op {
public:
    virtual ~Op() = default;
    virtual void forward() = 0;
    virtual void backward() = 0;

    // Shares ownership of `owner` (the tape or layer behind an operand that the
    // recording tape does not own) for as long as this op lives. Done once, when the
    // op is recorded; replays never touch it.
    void keep_alive(std::shared_ptr<const void> owner) {
        if (owner) kept_alive_.push_back(std::move(owner));
    }

private:
    std::vector<std::shared_ptr<const void>> kept_alive_;
};

}  // namespace zorvane::autograd
