// SideBySideTrainer: many traced training graphs, each with its own network,
// optimizer and rows, trained one epoch at a time together. Each graph trains its
// parts exactly as its own fast_loop would, so a network trained in a group is
// bit for bit the one trained alone; the group spreads its members over the
// allowed threads, each member on one thread, which keeps a core busy where one
// small network's products cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/data/indexed_data_loader.h"
#include "core/training/jit_graph.h"

namespace zorvane::core {

// One part of a member's epoch: a loader, and the rows it is to serve first when
// it is an IndexedDataLoader given rows (rows == nullptr: trained from where it
// stands).
struct EpochPart {
    DataLoader* loader = nullptr;
    IndexedDataLoader* indexed = nullptr;  // set with rows
    const std::int64_t* rows = nullptr;
    std::size_t row_count = 0;
};

// What one part's training summed: (loss summed over batches, batch count).
using PartResult = std::pair<float, std::uint64_t>;

class SideBySideTrainer {
public:
    // Every graph traced, none twice, no parameter in two members' models
    // (std::invalid_argument otherwise).
    explicit SideBySideTrainer(std::vector<std::shared_ptr<JITGraph>> graphs);

    std::size_t size() const { return graphs_.size(); }

    // Trains member m on parts[m] in order (an empty list leaves it alone) and
    // writes its results into results[m]. A loader may appear in one member's
    // parts only (std::invalid_argument otherwise, before anything trains). When a
    // member fails, the others still finish the epoch and the failed member's
    // results are left empty; then an interrupt (Ctrl-C) is rethrown, else, with
    // rethrow_failures, the first failure in member order. Each member's failure is
    // kept until the next epoch either way (failure).
    void train_epoch(const std::vector<std::vector<EpochPart>>& parts,
                     std::vector<std::vector<PartResult>>& results, bool rethrow_failures = true);

    // The failure member m met in the last train_epoch (null when none).
    std::exception_ptr failure(std::size_t m) const;

private:
    std::vector<std::shared_ptr<JITGraph>> graphs_;
    std::vector<std::int64_t> work_;            // per member: its parameters' element count
    std::vector<std::exception_ptr> failures_;  // per member, of the last epoch
};

}  // namespace zorvane::core
