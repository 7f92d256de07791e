// UnresizedOutputs: which Python-defined op a failed replay is owed to. The engine
// cannot look into such an op, so when a batch has another row count than the
// traced one, the op must resize the tensors it writes itself; one that does not
// makes a later op or the loss fail, and that failure alone would name the wrong
// op. On a failure the replays ask this for the op and the tensor to name first.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Op;
using autograd::Tensor;

class UnresizedOutputs {
public:
    UnresizedOutputs() = default;

    // From a trace of `ops` on `input` (traced_rows rows) recorded on the tape that
    // owns `tape_tensors`: the tape tensors each Python-defined op is the first to
    // hold, which no engine op writes or reads before it, are the ones it computes.
    UnresizedOutputs(const std::vector<std::shared_ptr<Op>>& ops, const Tensor* input,
                     const autograd::TensorOwner* tape_tensors, Index traced_rows);

    // For a replay on a batch of batch_rows rows that failed: the sentence that names
    // the first such tensor left with the traced row count (or with a gradient of
    // another shape than its values) and its op, ready to precede the failure's own
    // message; empty when the batch has the traced row count or no tensor is amiss.
    std::string explain(Index batch_rows) const;

    // Rethrows the std::runtime_error being handled (a replay's failure on a batch of
    // batch_rows rows) with explain()'s sentence before its message, or unchanged.
    [[noreturn]] void rethrow(const std::runtime_error& failure, Index batch_rows) const;

private:
    struct Computed {
        std::size_t op_index;
        const Op* op;
        const Tensor* tensor;
        Index traced_rows;
    };
    std::vector<Computed> computed_;
    Index traced_rows_ = 0;
};

}  // namespace zorvane::core
