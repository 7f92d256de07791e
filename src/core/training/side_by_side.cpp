#include "core/training/side_by_side.h"

#include <atomic>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/training/interrupt.h"
#include "kernels/threads.h"

namespace zorvane::core {

namespace {

// A member is worth a thread of its own once an epoch moves this many
// multiply-adds: below it, waking a second thread costs more than it saves.
constexpr double kMinWorkPerThread = 1 << 20;

// A tensor listed twice (a layer the model uses twice) counts once.
std::set<const Tensor*> model_tensors(JITGraph& graph) {
    const std::vector<Tensor*> listed = graph.model()->parameters();
    return {listed.begin(), listed.end()};
}

std::int64_t parameter_elements(const std::set<const Tensor*>& tensors) {
    std::int64_t total = 0;
    for (const Tensor* p : tensors) total += p->data.size();
    return total;
}

}  // namespace

SideBySideTrainer::SideBySideTrainer(std::vector<std::shared_ptr<JITGraph>> graphs)
    : graphs_(std::move(graphs)) {
    std::set<const JITGraph*> seen;
    std::set<const Tensor*> parameters;
    for (std::size_t m = 0; m < graphs_.size(); ++m) {
        const JITGraph* graph = graphs_[m].get();
        if (graph == nullptr) {
            throw std::invalid_argument("SideBySideTrainer: member " + std::to_string(m) +
                                        " is None; every member must be a traced JITGraph.");
        }
        if (!seen.insert(graph).second) {
            throw std::invalid_argument(
                "SideBySideTrainer: member " + std::to_string(m) +
                " is a graph already in the group; each member needs a graph of its own.");
        }
        if (graph->traces() == 0) {
            throw std::invalid_argument(
                "SideBySideTrainer: member " + std::to_string(m) +
                " has not been traced; call its trace_batch before grouping it.");
        }
        // Two graphs on one model would update its parameters from two threads; one
        // model that uses a layer twice is a single member's.
        const std::set<const Tensor*> own = model_tensors(*graphs_[m]);
        for (const Tensor* p : own) {
            if (!parameters.insert(p).second) {
                throw std::invalid_argument(
                    "SideBySideTrainer: member " + std::to_string(m) +
                    " trains parameters another member trains; each member needs a model of "
                    "its own.");
            }
        }
        work_.push_back(parameter_elements(own));
    }
}

std::exception_ptr SideBySideTrainer::failure(std::size_t m) const {
    return m < failures_.size() ? failures_[m] : nullptr;
}

void SideBySideTrainer::train_epoch(const std::vector<std::vector<EpochPart>>& parts,
                                    std::vector<std::vector<PartResult>>& results,
                                    bool rethrow_failures) {
    const std::size_t members = graphs_.size();
    // The last epoch's failures are forgotten, even when this one is refused.
    failures_.assign(members, nullptr);
    if (parts.size() != members) {
        throw std::invalid_argument("SideBySideTrainer.train_epoch: got parts for " +
                                    std::to_string(parts.size()) + " members, but the group has " +
                                    std::to_string(members) + ".");
    }
    // Two members pulling batches from one loader would each see a share of its rows.
    std::set<const DataLoader*> owned;
    double work = 0.0;
    for (std::size_t m = 0; m < members; ++m) {
        std::set<const DataLoader*> own;
        for (const EpochPart& part : parts[m]) {
            if (part.loader == nullptr) {
                throw std::invalid_argument("SideBySideTrainer.train_epoch: a part of member " +
                                            std::to_string(m) + " has no loader.");
            }
            own.insert(part.loader);
            work += static_cast<double>(work_[m]) * static_cast<double>(part.loader->row_count());
        }
        for (const DataLoader* loader : own) {
            if (!owned.insert(loader).second) {
                throw std::invalid_argument(
                    "SideBySideTrainer.train_epoch: member " + std::to_string(m) +
                    " trains on a loader another member uses; give each member its own.");
            }
        }
    }
    // Sized here, so that the members' threads only write into them.
    results.resize(members);
    for (std::size_t m = 0; m < members; ++m) results[m].assign(parts[m].size(), PartResult{});
    std::exception_ptr interrupt;  // Ctrl-C, met on the caller's thread only
    std::atomic<std::size_t> next{0};
    auto train_members = [&](int) {
        for (std::size_t m = next++; m < members; m = next++) {
            const std::uint64_t seen_here = interrupts_raised();
            try {
                for (std::size_t p = 0; p < parts[m].size(); ++p) {
                    const EpochPart& part = parts[m][p];
                    // No other thread may reselect or drain the loader between the
                    // selection and the training.
                    const DataLoader::Claim claim(*part.loader);
                    if (part.indexed != nullptr && part.rows != nullptr) {
                        part.indexed->select(part.rows, part.row_count);
                    }
                    results[m][p] = graphs_[m]->fast_loop(*part.loader);
                }
            } catch (...) {
                if (interrupts_raised() != seen_here) {
                    if (!interrupt) interrupt = std::current_exception();
                } else {
                    failures_[m] = std::current_exception();
                }
            }
        }
    };
    const int threads = kernels::threads_for(work, static_cast<Index>(members), kMinWorkPerThread);
    kernels::run_on_threads(threads, train_members);
    // A failed member's epoch is not whole: no partial results are handed back.
    for (std::size_t m = 0; m < members; ++m) {
        if (failures_[m]) results[m].clear();
    }
    // An interrupt is the user's, and goes before any member's own failure.
    if (interrupt) std::rethrow_exception(interrupt);
    if (!rethrow_failures) return;
    for (const std::exception_ptr& failure : failures_) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace zorvane::core
