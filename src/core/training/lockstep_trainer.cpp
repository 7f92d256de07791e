/*
 * Trains several graphs on one stream of batches, isolating each graph's failure from the rest.
 * Every live graph is held by a pass, and a null pass marks a graph that has left. Each round
 * first puts the batch into all held graphs, then steps them in turn. The class checks once, at
 * construction, that its graphs are traced and share no parameters, then runs the same loop over
 * them.
 */
#include "core/training/lockstep_trainer.h"

#include <stdexcept>
#include <string>

#include "core/training/interrupt.h"
#include "core/training/member_pool.h"

namespace zorvane::core {

std::uint64_t train_in_lockstep(const std::vector<JITGraph*>& graphs, DataLoader& loader,
                                std::vector<char>& live, std::vector<float>& totals,
                                const MemberFailure& on_failure) {
    const std::size_t size = graphs.size();
    std::vector<std::unique_ptr<JITGraph::SharedPass>> passes(size);
    // Must be called from a catch block, since the bare throw rethrows the exception in flight. A
    // raised interrupt count means Ctrl-C, which ends the whole call. Otherwise resetting the pass
    // lets go of the graph at once.
    auto fail = [&](std::size_t m, std::uint64_t interrupts_before) {
        if (interrupts_raised() != interrupts_before) throw;
        on_failure(m);
        live[m] = 0;
        passes[m].reset();
    };
    for (std::size_t m = 0; m < size; ++m) {
        if (!live[m]) continue;
        const std::uint64_t seen = interrupts_raised();
        try {
            passes[m] = std::make_unique<JITGraph::SharedPass>(*graphs[m], loader);
        } catch (...) {
            fail(m, seen);
        }
    }
    std::uint64_t batches = 0;
    for (;;) {
        // Polling, loading and copying sit outside any try, so an exception there ends the call
        // for all members.
        poll_interrupt();
        // The first member still training loads the batch; the others copy it.
        const JITGraph::SharedPass* source = nullptr;
        // Stays false when no pass is left, so the loop ends without taking another batch from the
        // loader.
        bool served = false;
        for (std::size_t m = 0; m < size; ++m) {
            if (!passes[m]) continue;
            if (source == nullptr) {
                served = passes[m]->load(loader);
                source = passes[m].get();
                if (!served) break;
            } else {
                passes[m]->copy_from(*source);
            }
        }
        if (!served) break;
        // Training starts only after every copy is made, because a failing step destroys its pass,
        // which may be the source.
        for (std::size_t m = 0; m < size; ++m) {
            if (!passes[m]) continue;
            const std::uint64_t seen = interrupts_raised();
            try {
                // A step that throws leaves the total at the sum of the member's earlier steps.
                totals[m] = totals[m] + passes[m]->train();
            } catch (...) {
                fail(m, seen);
            }
        }
        // Counts the batch even if members failed on it: a lone member failing on its second batch
        // gives 2.
        batches = batches + 1;
    }
    return batches;
}

LockstepTrainer::LockstepTrainer(std::vector<std::shared_ptr<JITGraph>> graphs)
    : graphs_(std::move(graphs)) {
    if (graphs_.empty()) throw std::invalid_argument("LockstepTrainer needs at least one graph.");
    MemberClaims claims;
    for (std::size_t m = 0; m < graphs_.size(); ++m) {
        JITGraph* graph = graphs_[m].get();
        if (graph == nullptr) throw std::invalid_argument("LockstepTrainer: a graph is None.");
        if (graph->traces() == 0) {
            throw std::runtime_error("LockstepTrainer: graph " + std::to_string(m) +
                                     " has not been traced; call its trace_batch first.");
        }
        if (!claims.claim(m, graph)) {
            throw std::invalid_argument("LockstepTrainer: graph " + std::to_string(m) +
                                        " is already in the group.");
        }
        // Claims are keyed by m, so only a tensor held by a different graph is refused.
        for (const Tensor* p : trained_tensors(*graph)) {
            if (!claims.claim(m, p)) {
                throw std::invalid_argument(
                    "LockstepTrainer: graph " + std::to_string(m) +
                    " trains parameters another graph of the group trains; each graph needs a "
                    "model of its own.");
            }
        }
        members_.push_back(graph);
    }
}

std::vector<std::pair<float, std::uint64_t>> LockstepTrainer::fast_loop(DataLoader& loader) {
    const std::size_t size = members_.size();
    std::vector<char> live(size, 1);
    std::vector<float> totals(size, 0.0f);
    std::exception_ptr first_failure;
    const std::uint64_t batches =
        train_in_lockstep(members_, loader, live, totals, [&](std::size_t) {
            if (!first_failure) first_failure = std::current_exception();
        });
    if (first_failure) std::rethrow_exception(first_failure);
    std::vector<std::pair<float, std::uint64_t>> results;
    results.reserve(size);
    // One count fits all, as reaching here means no graph left early.
    for (std::size_t m = 0; m < size; ++m) results.emplace_back(totals[m], batches);
    return results;
}

}  // namespace zorvane::core
