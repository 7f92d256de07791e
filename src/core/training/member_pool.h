// MemberPool: many networks trained at once, each member on one thread, shared
// by the group trainers (SideBySideTrainer, StochasticEpochs::run_side_by_side).
// It holds what every such run must get right the same way: which member holds
// what (two threads must never train one tensor or draw from one loader), how many
// threads the run's work pays for, and what a member's exception is: Ctrl-C, met
// on the caller's thread only and raised once every member has ended, or the
// member's own failure, handed to its owner while the others go on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/training/jit_graph.h"

namespace zorvane::core {

// The tensors a graph's model trains, each once: a model that uses a layer twice
// lists its tensors twice, and is still one member's.
std::vector<const Tensor*> trained_tensors(JITGraph& graph);

// Their elements, the measure of a member's work per row.
std::int64_t element_count(const std::vector<const Tensor*>& tensors);

// Which member holds each thing a member trains or reads (its run, graph,
// loaders, tensors).
class MemberClaims {
public:
    // Claims `thing` for `member`; false when another member holds it. A member
    // may claim what it holds again (a loader serving several of its parts).
    bool claim(std::size_t member, const void* thing);

private:
    std::unordered_map<const void*, std::size_t> holders_;
};

class MemberPool {
public:
    // What a member trains, and where its failure goes (called on the member's
    // thread, with the member's position).
    using Train = std::function<void(std::size_t)>;
    using KeepFailure = std::function<void(std::size_t, std::exception_ptr)>;

    explicit MemberPool(std::size_t members) : members_(members) {}
    MemberPool(const MemberPool&) = delete;
    MemberPool& operator=(const MemberPool&) = delete;

    // Counts a member's pass over `rows` rows through a network of
    // `parameter_elements` elements into the run's work, which decides its threads.
    void add_work(std::int64_t parameter_elements, std::int64_t rows);

    // Runs train(m) for every member, each on one thread, the members shared out to
    // the threads the work pays for (kernels::threads_for), the caller's thread
    // among them. A member's exception ends that member alone: Ctrl-C is kept for
    // the run, whatever else goes to keep_failure. Once its own members are done,
    // the caller's thread listens for Ctrl-C until the others end. Rethrows the
    // run's interrupt after every member has ended. Each member is trained, even
    // after an interrupt: one that runs many epochs asks interrupted() between them.
    void run(const Train& train, const KeepFailure& keep_failure);

    // Whether Ctrl-C has been met in this run.
    bool interrupted() const { return interrupted_.load(); }

private:
    void take_interrupt();
    void train_members(const Train& train, const KeepFailure& keep_failure);
    void listen();
    bool ended() const;  // every member, or Ctrl-C

    std::size_t members_;
    double work_ = 0.0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<std::size_t> finished_{0};  // members ended
    std::exception_ptr interrupt_;          // the first met, under lock_
    std::mutex lock_;
    std::condition_variable ended_;  // a member ended, or an interrupt was met
};

}  // namespace zorvane::core
