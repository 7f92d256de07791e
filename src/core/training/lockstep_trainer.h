// Lockstep training: several traced graphs trained on the same batches. Each batch
// is taken from the loader once, into one graph, and copied into the others; every
// graph then trains on it in turn, exactly as its own fast_loop over the same
// batches would, so each ends with the bits of its own training. What is shared
// (the loader's copies, and the caches the batch sits in) is what depends on the
// rows alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/data/data_loader.h"
#include "core/training/jit_graph.h"

namespace zorvane::core {

// Called inside the catch block of a member's failure, with the member's position.
using MemberFailure = std::function<void(std::size_t)>;

// Trains graphs[m], for every m with live[m] set, on the loader's remaining
// batches, adding each step's loss to totals[m] in float as fast_loop sums them;
// returns the batches served. A member whose pass cannot start or whose step throws
// leaves (live[m] cleared) once on_failure(m) has seen its exception; the others go
// on. Ctrl-C, wherever it was raised, is rethrown at once.
std::uint64_t train_in_lockstep(const std::vector<JITGraph*>& graphs, DataLoader& loader,
                                std::vector<char>& live, std::vector<float>& totals,
                                const MemberFailure& on_failure);

class LockstepTrainer {
public:
    // std::invalid_argument for no graphs, a graph given twice, or two graphs that
    // share a parameter (a tensor would be stepped twice a batch); std::runtime_error
    // for an untraced graph.
    explicit LockstepTrainer(std::vector<std::shared_ptr<JITGraph>> graphs);

    std::size_t size() const { return graphs_.size(); }

    // Trains every graph on the loader's remaining batches; returns, per graph,
    // (summed loss, batch count) as its fast_loop would. A graph that fails lets
    // the others finish the pass; the first failure is then rethrown.
    std::vector<std::pair<float, std::uint64_t>> fast_loop(DataLoader& loader);

private:
    std::vector<std::shared_ptr<JITGraph>> graphs_;
    std::vector<JITGraph*> members_;
};

}  // namespace zorvane::core
