// TraceFindings: what a recorded forward pass does that its replays would get
// wrong without a word. Training and inference replay only the recorded ops, and
// train and save only the model's parameters(), so a layer the forward pass uses
// without registering it, or a value it computed in Python, is taken in once and
// then silently frozen. The bindings turn the findings into warnings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "layers/layer.h"

namespace zorvane::core {

struct TraceFindings {
    // Layers whose parameters recorded ops read although the model's parameters()
    // does not list them, each once, in the order the trace first reads them.
    std::vector<const Layer*> unregistered_layers;
    // The recorded ops ("op 3 (matmul)") that read a tensor which no recorded op
    // computed and which is neither the traced input nor a parameter.
    std::vector<std::string> uncomputed_reads;
    // Whether the forward pass returned such a tensor.
    bool returns_uncomputed = false;

    bool empty() const {
        return unregistered_layers.empty() && uncomputed_reads.empty() && !returns_uncomputed;
    }
};

// Inspects `ops`, recorded from `input` to `output` by a model whose parameters()
// are `parameters`. An op the engine cannot look into (a Python-defined one) may
// write any tensor, so nothing read after the first one counts as uncomputed.
TraceFindings find_trace_faults(const std::vector<std::shared_ptr<autograd::Op>>& ops,
                                const Tensor* input, const Tensor* output,
                                const std::vector<const Tensor*>& parameters);

}  // namespace zorvane::core
