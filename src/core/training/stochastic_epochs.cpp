/*
 * Runs the epochs of a stochastic fit one by one, singly or as a group spread over threads. The
 * constructor checks its settings before the loss book is built. Each epoch may reshuffle the row
 * order, then selects and trains every part in turn, sums the parts' weighted losses and books the
 * total, which can change the learning rate or end the fit. Callers of the epoch step first mark
 * the object busy and claim its loader. The state lock covers only the short updates that getters
 * on other threads may read, not the training itself.
 */
#include "core/training/stochastic_epochs.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/training/member_pool.h"

namespace zorvane::core {

namespace {

// The settings' checks, in the order their refusals have always come, before the
// book is made from them: the rows an epoch trains on.
std::int64_t checked_rows(const JITGraph* graph, const IndexedDataLoader* loader,
                          std::size_t order_size,
                          const std::vector<std::pair<std::int64_t, std::int64_t>>& parts,
                          const EpochRules& rules, const EpochCounters& counters) {
    if (graph == nullptr || graph->traces() == 0) {
        throw std::invalid_argument(
            "StochasticEpochs needs a traced JITGraph; call its trace_batch first.");
    }
    if (loader == nullptr) throw std::invalid_argument("StochasticEpochs needs a loader.");
    // An empty order needs no check of its own: with n = 0 every part is either empty or ends past
    // n, so the range test below refuses it.
    const auto n = static_cast<std::int64_t>(order_size);
    if (parts.empty()) throw std::invalid_argument("StochasticEpochs needs at least one part.");
    for (const auto& [first, last] : parts) {
        // Ranges are half open, so last == n is allowed: with n = 100, [0, 80) and [80, 100) pass,
        // while [80, 80) and [80, 101) are refused.
        if (first < 0 || last > n || first >= last) {
            throw std::invalid_argument("StochasticEpochs: part [" + std::to_string(first) + ", " +
                                        std::to_string(last) + ") is empty or outside the " +
                                        std::to_string(n) + " rows of the order.");
        }
    }
    if (n >= (std::int64_t{1} << 32)) {
        throw std::invalid_argument("StochasticEpochs supports fewer than 2^32 rows.");
    }
    // What needs Python every epoch (a validation score) is booked there.
    if (rules.watched != Watched::training_loss) {
        throw std::invalid_argument(
            "StochasticEpochs judges its epochs by their training loss; a fit that watches a "
            "validation score books its epochs in Python.");
    }
    // The epochs end when n_iter reaches max_iter: one that is never reached (below
    // 1, or already passed) would leave only the no-improvement rule, which a
    // negative tol never meets.
    if (rules.max_iter < 1) {
        throw std::invalid_argument("StochasticEpochs: max_iter must be at least 1, got " +
                                    std::to_string(rules.max_iter) + ".");
    }
    // With max_iter = 200, n_iter may be 0 to 199. The check above has already made sure that this
    // range holds at least one value.
    if (counters.n_iter < 0 || counters.n_iter >= rules.max_iter) {
        throw std::invalid_argument(
            "StochasticEpochs: n_iter (the epochs run so far) must be at least 0 and below "
            "max_iter=" +
            std::to_string(rules.max_iter) + ", got " + std::to_string(counters.n_iter) +
            "; a fit that has run its max_iter epochs has none left to run.");
    }
    return n;
}

}  // namespace

// The checks read the members, not the parameters, because graph, order and parts have been moved
// from by then. This relies on the header declaring book_ after graph_, loader_, order_ and
// parts_, since members are initialized in declaration order.
StochasticEpochs::StochasticEpochs(std::shared_ptr<JITGraph> graph, IndexedDataLoader* loader,
                                   std::vector<std::int64_t> order,
                                   std::vector<std::pair<std::int64_t, std::int64_t>> parts,
                                   bool shuffle, bool full_batch, NumPyRandomState rng,
                                   EpochRules rules, EpochCounters counters)
    : graph_(std::move(graph)),
      loader_(loader),
      order_(std::move(order)),
      parts_(std::move(parts)),
      shuffle_(shuffle),
      full_batch_(full_batch),
      rng_(rng),
      book_(checked_rows(graph_.get(), loader_, order_.size(), parts_, rules, counters), rules,
            counters) {
    // Sized like order_ once, so that each epoch can fill it in place and swap the two without
    // allocating.
    drawn_.resize(order_.size());
    if (full_batch_) {
        in_order_.resize(order_.size());
        std::iota(in_order_.begin(), in_order_.end(), std::int64_t{0});
    }
}

StochasticEpochs::Busy::Busy(StochasticEpochs& epochs) : busy_(epochs.busy_) {
    // exchange tests and sets in one step, so of two threads arriving together only one gets
    // through. A refused constructor never runs its destructor, so the flag stays set for the
    // holder.
    if (busy_.exchange(true)) {
        throw std::runtime_error(
            "StochasticEpochs is already running: run, run_epoch and run_side_by_side cannot "
            "use one object from two threads at once.");
    }
}

StochasticEpochs::Busy::~Busy() { busy_.store(false); }

// Each getter takes the lock by itself, so two getters called in a row may straddle a booked epoch
// and describe different epochs.
EpochCounters StochasticEpochs::counters() const {
    const std::lock_guard<std::mutex> hold(state_lock_);
    return book_.counters();
}

std::vector<double> StochasticEpochs::losses() const {
    const std::lock_guard<std::mutex> hold(state_lock_);
    return book_.losses();
}

NumPyRandomState StochasticEpochs::rng() const {
    const std::lock_guard<std::mutex> hold(state_lock_);
    return rng_;
}

void StochasticEpochs::draw_order() {
    // The estimators' shuffle: a permutation of the positions, drawn as
    // RandomState.shuffle draws it, then the order taken through it.
    std::iota(drawn_.begin(), drawn_.end(), std::int64_t{0});
    const std::lock_guard<std::mutex> hold(state_lock_);
    shuffle_like_numpy(rng_, drawn_.data(), drawn_.size());
    // Composes the permutation with the previous order: order_ {2, 0, 1} taken through drawn {1,
    // 2, 0} gives {0, 1, 2}. After the swap drawn_ holds the old order, which is why it is
    // refilled from 0 each time.
    for (std::int64_t& position : drawn_) position = order_[static_cast<std::size_t>(position)];
    order_.swap(drawn_);
}

void StochasticEpochs::run_epoch() {
    const Busy busy(*this);
    const DataLoader::Claim claim(*loader_);
    epoch();
}

// Does nothing once a rule has stopped the fit. If training throws, the epoch goes unbooked, but
// the order and generator have already moved on.
void StochasticEpochs::epoch() {
    if (!running()) return;
    if (shuffle_) draw_order();
    // A full batch is served in the rows' own order (the shuffle still draws).
    const std::int64_t* served = full_batch_ ? in_order_.data() : order_.data();
    double accumulated = 0.0;
    for (const auto& [first, last] : parts_) {
        const auto rows = static_cast<std::size_t>(last - first);
        loader_->select(served + first, rows);
        const auto [total, batches] = graph_->fast_loop(*loader_);
        accumulated += part_loss(total, rows, batches);
    }
    book(accumulated);
}

// For example, 80 rows in 4 batches summing to 6.0 give 6.0 * 80 / 4 = 120, a mean of 1.5 for each
// of 80 rows. Weighting by rows keeps a small part from counting as much as a large one.
double StochasticEpochs::part_loss(float total, std::size_t rows, std::uint64_t batches) {
    return static_cast<double>(total) * static_cast<double>(rows) / static_cast<double>(batches);
}

void StochasticEpochs::book(double accumulated_loss) {
    const std::lock_guard<std::mutex> hold(state_lock_);
    Optimizer& optimizer = *graph_->optimizer();
    // The book is given the optimizer's current rate and its answer is written back, so a rate
    // changed between epochs is the one the next booking starts from.
    const EpochOutcome outcome = book_.book(accumulated_loss, optimizer.learning_rate());
    optimizer.set_learning_rate(outcome.learning_rate);
    if (outcome.stop != EpochStop::running) stop_ = outcome.stop;
}

// Holds the busy mark and the loader across all epochs, where run_epoch gives both up after each
// one.
void StochasticEpochs::run() {
    const Busy busy(*this);
    const DataLoader::Claim claim(*loader_);
    while (running()) epoch();
}

std::vector<std::int64_t> StochasticEpochs::order() const {
    const std::lock_guard<std::mutex> hold(state_lock_);
    return order_;
}

std::exception_ptr StochasticEpochs::failure() const {
    const std::lock_guard<std::mutex> hold(state_lock_);
    return failure_;
}

void StochasticEpochs::keep_failure(std::exception_ptr failure) {
    const std::lock_guard<std::mutex> hold(state_lock_);
    failure_ = std::move(failure);
}

void StochasticEpochs::run_side_by_side(const std::vector<StochasticEpochs*>& members) {
    // Two members sharing a run, a graph, a loader or a parameter (two graphs on one
    // model) would train it from two threads.
    MemberClaims claims;
    MemberPool pool(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
        StochasticEpochs* member = members[m];
        if (member == nullptr) {
            throw std::invalid_argument("StochasticEpochs.run_side_by_side: a member is None.");
        }
        // A member listed twice is caught here, as its second position claims an object the first
        // one holds.
        bool shared = !claims.claim(m, member) || !claims.claim(m, member->graph_.get()) ||
                      !claims.claim(m, member->loader_);
        const std::vector<const Tensor*> tensors = trained_tensors(*member->graph_);
        for (const Tensor* p : tensors) shared = !claims.claim(m, p) || shared;
        if (shared) {
            throw std::invalid_argument(
                "StochasticEpochs.run_side_by_side: members must not share a run, a graph, a "
                "loader or a model's parameters.");
        }
        // Work is counted for one epoch's rows, since how many epochs a member will run is not
        // known beforehand.
        pool.add_work(element_count(tensors), static_cast<std::int64_t>(member->order_.size()));
    }
    // Marked busy only after every check has passed. If one member is already running, the throw
    // destroys the marks taken so far and frees the others; otherwise they last until the pool's
    // run returns or throws.
    std::vector<std::unique_ptr<Busy>> claimed;
    for (StochasticEpochs* member : members) claimed.push_back(std::make_unique<Busy>(*member));
    // An interrupt stops every member at its next epoch; each keeps the epochs it
    // completed.
    pool.run(
        [&](std::size_t m) {
            // Same loop as run(), with the interrupt asked for between epochs, so an epoch under
            // way in another member is finished and booked first.
            StochasticEpochs& member = *members[m];
            const DataLoader::Claim claim(*member.loader_);
            while (member.running() && !pool.interrupted()) member.epoch();
        },
        [&](std::size_t m, std::exception_ptr failure) {
            members[m]->keep_failure(std::move(failure));
        });
}

}  // namespace zorvane::core
