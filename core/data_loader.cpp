/*
 * Serves rows of X and y in batches cut from an epoch copy, leaving the source matrices untouched.
 * The constructor prepares the first epoch through reset; callers then alternate has_batch and
 * next_batch, and call reset again for another epoch. position counts the rows already served and
 * is shared by these methods.
 */
#include "core/data_loader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/engine_rng.h"

namespace zorvane::core {

DataLoader::DataLoader(Matrix X_in, Matrix y_in, std::uint64_t batch, bool shuffle_rows,
                       bool drop_partial)
    : X(std::move(X_in)),
      y(std::move(y_in)),
      batch_size(batch),
      shuffle(shuffle_rows),
      drop_last(drop_partial) {
    if (X.rows() != y.rows()) {
        throw std::runtime_error("Features and Targets must have same row count.");
    }
    if (batch_size == 0) {
        throw std::runtime_error("Batch size must be greater than zero.");
    }
    // Row numbers are stored as 32-bit integers in indices, which sets this limit.
    if (X.rows() > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("DataLoader supports at most 2147483647 rows.");
    }
    indices.resize(static_cast<std::size_t>(X.rows()));
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::int32_t>(i);
    reset();
}

void DataLoader::shuffle_indices() {
    // Bounded draws by rejection, consuming the shared generator exactly this way
    // so seeded runs repeat: j = r mod k for the first r that lands in a full block.
    constexpr std::uint64_t M = 0xFFFFFFFFull;
    EngineRng::Session rng = engine_rng().session();
    // Swaps each entry with one at or before it. indices is not put back in order first, so each
    // epoch shuffles the previous epoch's permutation further.
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint64_t k = i + 1;
        std::uint64_t r = 0;
        // Rejection keeps r % k unbiased. For k = 3 only r = 4294967295 is redrawn, since it
        // starts an incomplete block; for k = 2 the blocks fit exactly and every draw is accepted.
        do {
            r = rng.next();
        } while (!(r / k < M / k || M % k == k - 1));
        const std::size_t j = static_cast<std::size_t>(r % k);
        if (j != i) std::swap(indices[i], indices[j]);
    }
}

void DataLoader::reset() {
    position = 0;
    const Index n = X.rows();
    if (!shuffle || n == 0) {
        assign_matrix(X_epoch, X);
        assign_matrix(y_epoch, y);
        return;
    }
    shuffle_indices();
    resize_matrix(X_epoch, n, X.cols());
    resize_matrix(y_epoch, n, y.cols());
    for (Index i = 0; i < n; ++i) {
        // indices holds destinations, not sources: with {2, 0, 1}, source row 0 lands in epoch row
        // 2. Using one slot for both matrices keeps features beside their targets.
        const Index slot = indices[static_cast<std::size_t>(i)];
        X_epoch.row(slot) = X.row(i);
        y_epoch.row(slot) = y.row(i);
    }
}

bool DataLoader::has_batch() const {
    const std::uint64_t n = indices.size();
    // The size test comes first because n - batch_size is unsigned and would wrap. With 10 rows
    // and batches of 4, positions 0 and 4 pass but 8 does not; without drop_last, 8 yields a final
    // batch of 2.
    if (drop_last) return batch_size <= n && position <= n - batch_size;
    return position < n;
}

void DataLoader::next_batch(Matrix& X_out, Matrix& y_out) {
    // An exhausted epoch leaves both outputs as they were, so callers must ask has_batch to tell a
    // new batch from an old one.
    if (!has_batch()) return;
    const std::uint64_t n = indices.size();
    const Index count = static_cast<Index>(std::min(n - position, batch_size));
    const Index start = static_cast<Index>(position);
    resize_matrix(X_out, count, X_epoch.cols());
    resize_matrix(y_out, count, y_epoch.cols());
    X_out = X_epoch.middleRows(start, count);
    y_out = y_epoch.middleRows(start, count);
    position += static_cast<std::uint64_t>(count);
}

}  // namespace zorvane::core
