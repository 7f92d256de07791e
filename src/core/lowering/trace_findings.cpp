/*
 * Walks the recorded ops while keeping the set of tensors whose values the replays refresh, and
 * reports reads that fall outside it. The set starts as the parameters and the input and grows by
 * each described output, so the ops must come in recorded order, and the returned tensor is
 * checked last, against the final set.
 */
#include "core/lowering/trace_findings.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace zorvane::core {

namespace {

using autograd::OpDescription;
using autograd::OpKind;

class FaultFinder {
public:
    FaultFinder(const Tensor* input, const std::vector<const Tensor*>& parameters)
        : known_(parameters.begin(), parameters.end()) {
        known_.insert(input);
    }

    void inspect(const std::vector<std::shared_ptr<autograd::Op>>& ops) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const OpDescription d = ops[i]->describe();
            if (d.kind == OpKind::opaque) {
                // An opaque op's own reads go unchecked. From here on check() accepts unknown
                // tensors, though it still lists unregistered layers.
                opaque_seen_ = true;
                continue;
            }
            bool uncomputed = false;
            for (const Tensor* read : {d.input, d.other, d.parameter}) {
                // There is no early exit: each read must pass through check() so that its layer is
                // recorded. An op with two uncomputed reads still gets one entry.
                if (read != nullptr && !check(read)) uncomputed = true;
            }
            if (uncomputed) {
                findings_.uncomputed_reads.push_back("op " + std::to_string(i) + " (" +
                                                     ops[i]->name() + ")");
            }
            // Added even if a read was uncomputed, so the fault is reported at the op that reads
            // the value and not again at the ops that use its output.
            if (d.output != nullptr) known_.insert(d.output);
        }
    }

    void inspect_result(const Tensor* output) {
        if (output != nullptr && !check(output)) findings_.returns_uncomputed = true;
    }

    // Empties the finder, so it has to be the last call.
    TraceFindings take() { return std::move(findings_); }

private:
    // Whether `t` holds a value the replays keep up to date; records a parameter of
    // an unregistered layer on the way (its values are read afresh, so it is no
    // uncomputed value).
    bool check(const Tensor* t) {
        if (known_.count(t) != 0) return true;
        if (const auto* layer = dynamic_cast<const Layer*>(t->owner)) {
            auto& layers = findings_.unregistered_layers;
            if (std::find(layers.begin(), layers.end(), layer) == layers.end()) {
                layers.push_back(layer);
            }
            return true;
        }
        return opaque_seen_;
    }

    std::unordered_set<const Tensor*> known_;  // the input, parameters, computed values
    bool opaque_seen_ = false;
    TraceFindings findings_;
};

}  // namespace

TraceFindings find_trace_faults(const std::vector<std::shared_ptr<autograd::Op>>& ops,
                                const Tensor* input, const Tensor* output,
                                const std::vector<const Tensor*>& parameters) {
    FaultFinder finder(input, parameters);
    finder.inspect(ops);
    finder.inspect_result(output);
    return finder.take();
}

}  // namespace zorvane::core
