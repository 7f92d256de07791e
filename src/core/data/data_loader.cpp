#include "core/data/data_loader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/engine_rng.h"

namespace zorvane::core {

DataLoader::DataLoader(Matrix X_in, Matrix y_in, std::uint64_t batch, bool shuffle_rows,
                       bool drop_partial)
    : X_(std::move(X_in)),
      y_(std::move(y_in)),
      batch_size_(batch),
      shuffle_(shuffle_rows),
      drop_last_(drop_partial) {
    // The checks read the members because the parameters have already been moved from.
    if (X_.rows() != y_.rows()) {
        throw std::runtime_error("Features and Targets must have same row count.");
    }
    if (batch_size_ == 0) {
        throw std::runtime_error("Batch size must be greater than zero.");
    }
    // Row numbers are stored as 32-bit integers in indices_ and selection_, so this bound keeps
    // their narrowing casts lossless.
    if (X_.rows() > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("DataLoader supports at most 2147483647 rows.");
    }
    indices_.resize(static_cast<std::size_t>(X_.rows()));
    epoch_rows_ = indices_.size();
    for (std::size_t i = 0; i < indices_.size(); ++i) indices_[i] = static_cast<std::int32_t>(i);
    reset();
}

DataLoader::DataLoader(Matrix X_in, Matrix y_in, std::uint64_t batch, bool shuffle_rows,
                       bool drop_partial, std::optional<Matrix> sample_weight)
    : DataLoader(std::move(X_in), std::move(y_in), batch, shuffle_rows, drop_partial) {
    // Without weights the delegated constructor has already finished the work.
    if (!sample_weight) return;
    if (sample_weight->rows() != X_.rows() || sample_weight->cols() != 1) {
        throw std::runtime_error("sample_weight must have one value per row: got shape " +
                                 shape_text(*sample_weight) + " for " + std::to_string(X_.rows()) +
                                 " rows.");
    }
    if (!sample_weight->allFinite()) {
        throw std::runtime_error("sample_weight must hold finite values only.");
    }
    w_ = std::move(*sample_weight);
    weighted_ = true;
    // The delegated constructor's reset laid out X and y; the weights follow the
    // same order, which the indices still hold.
    if (!shuffle_) return;
    // Calling reset() here instead would shuffle a second time and consume extra draws from the
    // shared generator.
    resize_matrix(w_epoch_, w_.rows(), 1);
    for (Index i = 0; i < w_.rows(); ++i) {
        w_epoch_(indices_[static_cast<std::size_t>(i)], 0) = w_(i, 0);
    }
}

void DataLoader::shuffle_indices() {
    // Bounded draws by rejection, consuming the shared generator exactly this way
    // so seeded runs repeat: j = r mod k for the first r that lands in a full block.
    constexpr std::uint64_t M = 0xFFFFFFFFull;
    kernels::EngineRng::Session rng = kernels::engine_rng().session();
    for (std::size_t i = 1; i < indices_.size(); ++i) {
        const std::uint64_t k = i + 1;
        std::uint64_t r = 0;
        do {
            r = rng.next();
        } while (!(r / k < M / k || M % k == k - 1));
        const std::size_t j = static_cast<std::size_t>(r % k);
        if (j != i) std::swap(indices_[i], indices_[j]);
    }
}

void DataLoader::reset() {
    const std::lock_guard<std::mutex> hold(lock_);
    refuse_other_threads();
    lay_out_epoch();
}

void DataLoader::lay_out_epoch() {
    position_ = 0;
    // A selection keeps its order across resets, so only the position is rewound.
    if (selected_) return;
    const Index n = X_.rows();
    // Without shuffling the rows are served straight from X and y (see epoch()).
    if (!shuffle_ || n == 0) return;
    shuffle_indices();
    resize_matrix(X_epoch_, n, X_.cols());
    resize_matrix(y_epoch_, n, y_.cols());
    for (Index i = 0; i < n; ++i) {
        // indices_ gives destinations, not sources: with {2, 0, 1}, row 0 goes to slot 2 and the
        // epoch serves rows 1, 2, 0.
        const Index slot = indices_[static_cast<std::size_t>(i)];
        X_epoch_.row(slot) = X_.row(i);
        y_epoch_.row(slot) = y_.row(i);
    }
    if (weighted_) {
        resize_matrix(w_epoch_, n, 1);
        for (Index i = 0; i < n; ++i) w_epoch_(indices_[static_cast<std::size_t>(i)], 0) = w_(i, 0);
    }
}

void DataLoader::serve_rows(const std::int64_t* rows, std::size_t count) {
    const std::lock_guard<std::mutex> hold(lock_);
    refuse_other_threads();
    const Index n = X_.rows();
    // Each index is read once, checked and kept: the caller's array may change
    // meanwhile (another thread), and the rows served must be the ones checked.
    // The previous selection stays whole until every index has passed.
    selection_next_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t row = rows[i];
        if (row < 0 || row >= n) {
            throw std::out_of_range("Row index " + std::to_string(row) +
                                    " is out of range for a loader of " + std::to_string(n) +
                                    " rows.");
        }
        selection_next_[i] = static_cast<std::int32_t>(row);
    }
    // Batches gather their rows through the selection as they are served: laying the
    // rows out here would copy every row once more per epoch.
    selection_.swap(selection_next_);
    epoch_rows_ = count;
    selected_ = true;
    position_ = 0;
}

DataLoader::Claim::Claim(DataLoader& loader) : loader_(loader) {
    const std::lock_guard<std::mutex> hold(loader_.lock_);
    if (loader_.owner_ != std::thread::id{}) {
        throw std::runtime_error(
            "DataLoader: the loader is already in use by a running fit; give each fit a "
            "loader of its own.");
    }
    loader_.owner_ = std::this_thread::get_id();
}

DataLoader::Claim::~Claim() {
    const std::lock_guard<std::mutex> hold(loader_.lock_);
    loader_.owner_ = std::thread::id{};
}

void DataLoader::refuse_other_threads() const {
    if (owner_ == std::thread::id{} || owner_ == std::this_thread::get_id()) return;
    throw std::runtime_error(
        "DataLoader: the loader is in use by a fit running on another thread; reset, select "
        "and batches wait until that fit ends.");
}

bool DataLoader::has_batch() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return batch_left();
}

bool DataLoader::batch_left() const {
    const std::uint64_t n = epoch_rows_;
    // Testing the batch size first keeps the unsigned subtraction from wrapping. With 10 rows and
    // batches of 4, positions 0 and 4 pass and 8 fails, as 8 > 6; without drop_last_ the last 2
    // rows form a short batch.
    if (drop_last_) return batch_size_ <= n && position_ <= n - batch_size_;
    return position_ < n;
}

// Requires the lock and a batch_left() that returned true. It advances the position, so anything
// else read for the same batch must be read first.
void DataLoader::copy_batch(Matrix& X_out, Matrix& y_out) {
    const std::uint64_t n = epoch_rows_;
    const Index count = static_cast<Index>(std::min(n - position_, batch_size_));
    const Index start = static_cast<Index>(position_);
    resize_matrix(X_out, count, X_.cols());
    resize_matrix(y_out, count, y_.cols());
    if (selected_) {
        // Rows are contiguous (row-major): a plain copy each, without an expression's
        // per-row setup, which costs more than the copy for rows of a few features.
        const Index x_cols = X_.cols(), y_cols = y_.cols();
        for (Index i = 0; i < count; ++i) {
            const Index row = selection_[static_cast<std::size_t>(start + i)];
            std::copy_n(X_.data() + row * x_cols, x_cols, X_out.data() + i * x_cols);
            std::copy_n(y_.data() + row * y_cols, y_cols, y_out.data() + i * y_cols);
        }
    } else {
        X_out = epoch(X_, X_epoch_).middleRows(start, count);
        y_out = epoch(y_, y_epoch_).middleRows(start, count);
    }
    position_ += static_cast<std::uint64_t>(count);
}

bool DataLoader::next_batch(Matrix& X_out, Matrix& y_out) {
    const std::lock_guard<std::mutex> hold(lock_);
    refuse_other_threads();
    if (!batch_left()) return false;
    copy_batch(X_out, y_out);
    return true;
}

bool DataLoader::next_batch(Matrix& X_out, Matrix& y_out, Matrix& w_out) {
    const std::lock_guard<std::mutex> hold(lock_);
    refuse_other_threads();
    if (!batch_left()) return false;
    if (weighted_) {
        const Index count =
            static_cast<Index>(std::min<std::uint64_t>(epoch_rows_ - position_, batch_size_));
        resize_matrix(w_out, count, 1);
        if (selected_) {
            for (Index i = 0; i < count; ++i) {
                w_out(i, 0) = w_(selection_[static_cast<std::size_t>(position_) + i], 0);
            }
        } else {
            w_out = epoch(w_, w_epoch_).middleRows(static_cast<Index>(position_), count);
        }
    }
    copy_batch(X_out, y_out);
    return true;
}

}  // namespace zorvane::core
