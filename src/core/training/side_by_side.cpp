#include "core/training/side_by_side.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/training/member_pool.h"

namespace zorvane::core {

SideBySideTrainer::SideBySideTrainer(std::vector<std::shared_ptr<JITGraph>> graphs)
    : graphs_(std::move(graphs)) {
    MemberClaims claims;
    for (std::size_t m = 0; m < graphs_.size(); ++m) {
        const JITGraph* graph = graphs_[m].get();
        if (graph == nullptr) {
            throw std::invalid_argument("SideBySideTrainer: member " + std::to_string(m) +
                                        " is None; every member must be a traced JITGraph.");
        }
        if (!claims.claim(m, graph)) {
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
        const std::vector<const Tensor*> own = trained_tensors(*graphs_[m]);
        for (const Tensor* p : own) {
            if (!claims.claim(m, p)) {
                throw std::invalid_argument(
                    "SideBySideTrainer: member " + std::to_string(m) +
                    " trains parameters another member trains; each member needs a model of "
                    "its own.");
            }
        }
        work_.push_back(element_count(own));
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
    MemberPool pool(members);
    // Two members pulling batches from one loader would each see a share of its rows.
    MemberClaims claims;
    for (std::size_t m = 0; m < members; ++m) {
        for (const EpochPart& part : parts[m]) {
            if (part.loader == nullptr) {
                throw std::invalid_argument("SideBySideTrainer.train_epoch: a part of member " +
                                            std::to_string(m) + " has no loader.");
            }
            pool.add_work(work_[m], static_cast<std::int64_t>(part.loader->row_count()));
        }
        for (const EpochPart& part : parts[m]) {
            if (!claims.claim(m, part.loader)) {
                throw std::invalid_argument(
                    "SideBySideTrainer.train_epoch: member " + std::to_string(m) +
                    " trains on a loader another member uses; give each member its own.");
            }
        }
    }
    // Sized here, so that the members' threads only write into them.
    results.resize(members);
    for (std::size_t m = 0; m < members; ++m) results[m].assign(parts[m].size(), PartResult{});
    // An epoch is each member's whole: an interrupt met in one member leaves the
    // others to finish theirs, and is raised before any member's own failure.
    pool.run(
        [&](std::size_t m) {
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
        },
        [&](std::size_t m, std::exception_ptr failure) {
            failures_[m] = std::move(failure);
            // A failed member's epoch is not whole: no partial results are handed back.
            results[m].clear();
        });
    if (!rethrow_failures) return;
    for (const std::exception_ptr& failure : failures_) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace zorvane::core
