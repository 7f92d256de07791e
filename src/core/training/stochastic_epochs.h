// StochasticEpochs: the epochs of an estimator's stochastic fit after its first,
// run natively. Each epoch draws the rows' order from the fit's own legacy
// generator, trains the epoch's parts on the traced graph, and books the epoch
// in the EpochBook the estimators' loop in Python books through too (loss curve,
// the tolerance and no-improvement rules, the step schedule), so a fit run here
// ends bit for bit as one booked in Python. What needs Python every epoch
// (validation scores, progress lines) stays there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/data/indexed_data_loader.h"
#include "core/data/numpy_random_state.h"
#include "core/training/epoch_book.h"
#include "core/training/jit_graph.h"

namespace zorvane::core {

class StochasticEpochs {
public:
    // `order` is the rows' order the last epoch drew (the next shuffles it again);
    // `parts` are [first, last) ranges of positions, each trained as a loader of
    // its own would be. The loader must outlive this. The epochs are judged by
    // their training loss. std::invalid_argument for parts outside the order, an
    // untraced graph, a missing loader, rules that watch a validation score, a
    // max_iter below 1 or an n_iter outside [0, max_iter).
    StochasticEpochs(std::shared_ptr<JITGraph> graph, IndexedDataLoader* loader,
                     std::vector<std::int64_t> order,
                     std::vector<std::pair<std::int64_t, std::int64_t>> parts, bool shuffle,
                     bool full_batch, NumPyRandomState rng, EpochRules rules,
                     EpochCounters counters);

    bool running() const { return stop_.load() == EpochStop::running; }
    // One epoch: order, training, booking. Both refuse (std::runtime_error) while
    // this object runs in another thread.
    void run_epoch();
    // Epochs until a rule stops the fit.
    void run();

    // Copies, safe to take while the epochs run in another thread.
    EpochStop stop() const { return stop_.load(); }
    EpochCounters counters() const;
    // The loss of every epoch run here, in order.
    std::vector<double> losses() const;
    NumPyRandomState rng() const;
    // The rows' order the last epoch drew (the next shuffles it again).
    std::vector<std::int64_t> order() const;

    // A failure met while running side by side (null when none).
    std::exception_ptr failure() const;

    // Runs every member's epochs to its end, members shared out to the allowed
    // threads, each member on one thread. A member that fails keeps its failure and
    // the others go on; an interrupt stops every member at its next epoch and is
    // rethrown. Each member runs exactly as its own run() would.
    static void run_side_by_side(const std::vector<StochasticEpochs*>& members);

    // Runs groups of members in lockstep, each group on one thread, the groups shared
    // out to the allowed threads as run_side_by_side shares out its members. The
    // members of a group read the same rows in the same order: one loader, one order,
    // one generator state, the same parts and flags (std::invalid_argument
    // otherwise). So a group draws each epoch's order once and selects each part's
    // rows once from one loader; then a group of small members trains each batch
    // member after member (the batch copied out of the loader once), a larger one
    // each part member after member, each member as its own epochs would. A member
    // that stops leaves the group at the end of its epoch, one that fails keeps its
    // failure and leaves at once; the others go on, and a later call on the same
    // group leaves out (and compares nothing of) the members that have left.
    // `epochs` bounds the epochs each group runs in this call (0: to their ends). An
    // interrupt stops the group on the calling thread at its next batch, the others
    // at the end of their epoch, and is rethrown.
    static void run_in_lockstep(const std::vector<std::vector<StochasticEpochs*>>& groups,
                                int epochs);

private:
    // Marks the object as running for its lifetime, or refuses.
    class Busy {
    public:
        explicit Busy(StochasticEpochs& epochs);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    void epoch();
    // One epoch of a lockstep group; `live` marks the members still training in it
    // (a failure clears its member's mark). `interleaved`: each batch member after
    // member, rather than each part.
    static void lockstep_epoch(const std::vector<StochasticEpochs*>& group, std::vector<char>& live,
                               bool interleaved);
    // Refuses a group whose members do not read the same rows in the same order.
    static void require_shared_rows(const std::vector<StochasticEpochs*>& group);
    void keep_failure(std::exception_ptr failure);
    void draw_order();
    // What a part adds to its epoch's loss: its mean batch loss, weighted by its rows.
    static double part_loss(float total, std::size_t rows, std::uint64_t batches);
    void book(double accumulated_loss);

    std::shared_ptr<JITGraph> graph_;
    IndexedDataLoader* loader_;
    std::vector<std::int64_t> order_;
    std::vector<std::int64_t> drawn_;     // scratch: the epoch's permutation
    std::vector<std::int64_t> in_order_;  // 0..n-1, served by full-batch epochs
    std::vector<std::pair<std::int64_t, std::int64_t>> parts_;
    bool shuffle_;
    bool full_batch_;
    NumPyRandomState rng_;
    EpochBook book_;
    std::atomic<EpochStop> stop_{EpochStop::running};
    std::exception_ptr failure_;  // under state_lock_
    std::atomic<bool> busy_{false};
    // Held while the order, the generator, the book or the failure change, and
    // while they are copied out.
    mutable std::mutex state_lock_;
};

}  // namespace zorvane::core
