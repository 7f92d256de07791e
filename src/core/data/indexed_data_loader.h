// IndexedDataLoader: a DataLoader whose epochs serve rows chosen by the caller,
// in the caller's order. A training loop that draws its own row order every epoch
// (the estimators follow scikit-learn's random stream) keeps one loader for the
// whole fit instead of copying the data into a fresh loader each epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/data/data_loader.h"

namespace zorvane::core {

class IndexedDataLoader : public DataLoader {
public:
    // Serves every row in order until the first select().
    IndexedDataLoader(Matrix X, Matrix y, std::uint64_t batch_size,
                      std::optional<Matrix> sample_weight)
        : DataLoader(std::move(X), std::move(y), batch_size, /*shuffle=*/false,
                     /*drop_last=*/false, std::move(sample_weight)) {}

    // Serves rows[0..count) from the start of a new epoch; repeats are allowed.
    // Throws std::out_of_range, changing nothing, for an index outside the data.
    void select(const std::int64_t* rows, std::size_t count) { serve_rows(rows, count); }
};

}  // namespace zorvane::core
