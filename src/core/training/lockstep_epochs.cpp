// The lockstep groups of StochasticEpochs: fits that read the same rows in the same
// order (the candidates of one fold of a search, an ensemble sharing its batches)
// share what depends on the rows alone: the shuffle, the loader and the selection
// of each part (and, for small members, each batch's copy out of the loader).
// Each member's steps are its own fit's steps on the same batches, so it ends with
// its own fit's bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/training/lockstep_trainer.h"
#include "core/training/member_pool.h"
#include "core/training/stochastic_epochs.h"

namespace zorvane::core {

namespace {

// A group whose members' parameters and optimizer state (about four floats per
// trained element) stay within this many bytes trains each batch member after
// member: the batch, and every member's state, stay in the core's second-level
// cache from one member to the next. A larger group trains each part member after
// member instead, so that one member's state stays in cache over the part's
// batches rather than being evicted by the others' at every batch. Either way
// each member takes the same steps on the same batches. Measured on one core: S1
// (12 members of 20-32-1, 135 KB) batch after batch 3% faster; E32 (32 members
// of 50-128-128-128-2, 20 MB) batch after batch up to 20% slower on a machine
// whose other cores were busy, within 2% on a quiet one.
constexpr std::int64_t kInterleavedStateBytes = 256 * 1024;

bool same_generator(const NumPyRandomState& a, const NumPyRandomState& b) {
    return a.position() == b.position() && a.key() == b.key();
}

// A member that has stopped or failed has left its group: it trains no more, and
// its order and generator stay where it left them, behind the others'.
bool still_training(const StochasticEpochs& member) {
    return member.running() && !member.failure();
}

}  // namespace

void StochasticEpochs::require_shared_rows(const std::vector<StochasticEpochs*>& group) {
    if (group.empty()) {
        throw std::invalid_argument("StochasticEpochs.run_in_lockstep: a group is empty.");
    }
    for (const StochasticEpochs* member : group) {
        if (member == nullptr) {
            throw std::invalid_argument("StochasticEpochs.run_in_lockstep: a member is None.");
        }
    }
    const StochasticEpochs& lead = *group.front();
    // The order and generator are compared among the members still training only.
    const auto first_training = std::find_if(
        group.begin(), group.end(), [](const auto* member) { return still_training(*member); });
    const StochasticEpochs* drawing = first_training == group.end() ? nullptr : *first_training;
    for (const StochasticEpochs* member : group) {
        bool same_draws = true;
        if (member != drawing && still_training(*member)) {
            const std::scoped_lock hold(member->state_lock_, drawing->state_lock_);
            same_draws =
                member->order_ == drawing->order_ && same_generator(member->rng_, drawing->rng_);
        }
        const bool shared = member->loader_ == lead.loader_ && member->parts_ == lead.parts_ &&
                            member->shuffle_ == lead.shuffle_ &&
                            member->full_batch_ == lead.full_batch_ && same_draws;
        if (!shared) {
            throw std::invalid_argument(
                "StochasticEpochs.run_in_lockstep: the members of a group must read the same "
                "rows in the same order: one loader, one order, one generator state, the same "
                "parts, shuffle and full_batch. Run members that differ in any of these in "
                "groups of their own.");
        }
    }
}

void StochasticEpochs::lockstep_epoch(const std::vector<StochasticEpochs*>& group,
                                      std::vector<char>& live, bool interleaved) {
    const std::size_t size = group.size();
    for (std::size_t m = 0; m < size; ++m) live[m] = live[m] && group[m]->running();
    std::size_t first_live = 0;
    while (first_live < size && !live[first_live]) ++first_live;
    if (first_live == size) return;

    StochasticEpochs& lead = *group[first_live];
    if (lead.shuffle_) {
        lead.draw_order();
        // The others' own draws would be the same: they take the lead's result, and
        // hold the generator state their own shuffle would have left.
        for (std::size_t m = first_live + 1; m < size; ++m) {
            if (!live[m]) continue;
            StochasticEpochs& member = *group[m];
            const std::lock_guard<std::mutex> hold(member.state_lock_);
            member.order_ = lead.order_;
            member.rng_ = lead.rng_;
        }
    }
    const std::int64_t* served = lead.full_batch_ ? lead.in_order_.data() : lead.order_.data();
    IndexedDataLoader& loader = *lead.loader_;

    std::vector<double> accumulated(size, 0.0);
    std::vector<float> totals(size, 0.0f);
    std::vector<std::uint64_t> batches(size, 0);
    std::vector<char> alone(size, 0);  // one member at a time, when not interleaved
    std::vector<JITGraph*> graphs(size);
    for (std::size_t m = 0; m < size; ++m) graphs[m] = group[m]->graph_.get();
    for (const auto& [first, last] : lead.parts_) {
        const auto rows = static_cast<std::size_t>(last - first);
        loader.select(served + first, rows);
        std::fill(totals.begin(), totals.end(), 0.0f);
        const MemberFailure keep = [&](std::size_t m) {
            group[m]->keep_failure(std::current_exception());
        };
        if (interleaved) {
            std::fill(batches.begin(), batches.end(),
                      train_in_lockstep(graphs, loader, live, totals, keep));
        } else {
            for (std::size_t m = 0; m < size; ++m) {
                if (!live[m]) continue;
                // The selection is served again from its first row.
                loader.reset();
                std::fill(alone.begin(), alone.end(), 0);
                alone[m] = 1;
                batches[m] = train_in_lockstep(graphs, loader, alone, totals, keep);
                live[m] = alone[m];
            }
        }
        for (std::size_t m = 0; m < size; ++m) {
            if (live[m]) accumulated[m] += part_loss(totals[m], rows, batches[m]);
        }
    }
    for (std::size_t m = 0; m < size; ++m) {
        if (live[m]) group[m]->book(accumulated[m]);
    }
}

void StochasticEpochs::run_in_lockstep(const std::vector<std::vector<StochasticEpochs*>>& groups,
                                       int epochs) {
    if (epochs < 0) {
        throw std::invalid_argument(
            "StochasticEpochs.run_in_lockstep: epochs must be at least 0 (0 runs every group "
            "to its end), got " +
            std::to_string(epochs) + ".");
    }
    // A group's members share its loader; nothing else may be shared, neither within
    // a group (one tensor stepped twice a batch) nor across groups (two threads).
    MemberClaims claims;
    MemberPool pool(groups.size());
    std::vector<char> interleaved(groups.size(), 0);
    std::size_t holder = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        require_shared_rows(groups[g]);
        bool shared = !claims.claim(g, groups[g].front()->loader_);
        std::int64_t elements = 0;
        for (StochasticEpochs* member : groups[g]) {
            const std::size_t own = holder++;
            shared =
                !claims.claim(own, member) || !claims.claim(own, member->graph_.get()) || shared;
            const std::vector<const Tensor*> tensors = trained_tensors(*member->graph_);
            for (const Tensor* p : tensors) shared = !claims.claim(own, p) || shared;
            elements += element_count(tensors);
        }
        if (shared) {
            throw std::invalid_argument(
                "StochasticEpochs.run_in_lockstep: members must not share a run, a graph or a "
                "model's parameters, and groups must not share a loader.");
        }
        pool.add_work(elements, static_cast<std::int64_t>(groups[g].front()->order_.size()));
        interleaved[g] =
            elements * 4 * static_cast<std::int64_t>(sizeof(float)) <= kInterleavedStateBytes;
    }
    std::vector<std::unique_ptr<Busy>> claimed;
    for (const auto& group : groups) {
        for (StochasticEpochs* member : group) claimed.push_back(std::make_unique<Busy>(*member));
    }
    pool.run(
        [&](std::size_t g) {
            const std::vector<StochasticEpochs*>& group = groups[g];
            std::vector<char> live(group.size());
            for (std::size_t m = 0; m < group.size(); ++m) live[m] = still_training(*group[m]);
            const DataLoader::Claim claim(*group.front()->loader_);
            for (int run = 0; epochs == 0 || run < epochs; ++run) {
                bool any = false;
                for (std::size_t m = 0; m < group.size(); ++m) {
                    any = any || (live[m] && group[m]->running());
                }
                if (!any || pool.interrupted()) break;
                lockstep_epoch(group, live, interleaved[g] != 0);
            }
        },
        // What escapes an epoch is the group's, not one member's: every member
        // still training keeps it.
        [&](std::size_t g, const std::exception_ptr& failure) {
            for (StochasticEpochs* member : groups[g]) {
                if (member->running() && !member->failure()) member->keep_failure(failure);
            }
        });
}

}  // namespace zorvane::core
