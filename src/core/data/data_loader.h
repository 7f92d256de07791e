// DataLoader: mini-batches of rows from in-memory feature and target matrices.
// Each reset may reshuffle the row order with the engine generator and lays the
// rows out in that order once, so every batch is one contiguous block copy.
// The training graph pulls batches natively; Python iterates over copies of them.
// A graph pulls batches with the interpreter lock released, so Python may reset or
// reselect the same loader meanwhile from another thread: every call takes the
// loader's own lock, and a batch is copied whole from one layout. A run that chooses
// the rows and then trains them holds a Claim, which refuses the other threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernels/matrix.h"

namespace zorvane::core {

class DataLoader {
public:
    DataLoader(Matrix X_, Matrix y_, std::uint64_t batch_size_, bool shuffle_, bool drop_last_);
    // With per-row sample weights (one column, a row per sample), served beside
    // each batch for the loss's weighted mean.
    DataLoader(Matrix X_, Matrix y_, std::uint64_t batch_size_, bool shuffle_, bool drop_last_,
               std::optional<Matrix> sample_weight);

    // Starts a new epoch, reshuffling when the loader shuffles.
    void reset();
    bool has_batch() const;
    // Copies the next batch into X_out and y_out (resized only when the batch shape
    // changes) and advances; a no-op at the end of the epoch. Returns whether a batch
    // was served, which another thread may have taken since has_batch() said so.
    bool next_batch(Matrix& X_out, Matrix& y_out);
    // The same, and the batch's sample weights into w_out when the loader has them.
    bool next_batch(Matrix& X_out, Matrix& y_out, Matrix& w_out);
    bool weighted() const { return weighted_; }
    // The rows the loader holds (an epoch may serve a selection of them).
    Index row_count() const { return X_.rows(); }

    // Held by a run that selects the loader's rows and then trains them (the
    // native epochs of a fit): while it lives, reset, select and batches asked
    // from any other thread are refused (std::runtime_error) rather than served
    // between the run's choice of rows and its training. A second claim, from any
    // thread, is refused the same way.
    class Claim {
    public:
        explicit Claim(DataLoader& loader);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        DataLoader& loader_;
    };

protected:
    // From the next epoch on, serves rows[0..count) of X, y (and the weights) in
    // that order instead of every row; reset() then rewinds without reshuffling.
    // The selection's storage only grows, so a new selection every epoch of at
    // most as many rows allocates nothing. Every index must be in range.
    void serve_rows(const std::int64_t* rows, std::size_t count);

private:
    void shuffle_indices();
    void lay_out_epoch();
    bool batch_left() const;
    void refuse_other_threads() const;  // with lock_ held
    void copy_batch(Matrix& X_out, Matrix& y_out);
    // The rows in this epoch's order, unless a selection is served: the laid-out
    // copy when shuffling, else the matrix itself (an unshuffled epoch needs no copy).
    const Matrix& epoch(const Matrix& rows, const Matrix& laid_out) const {
        return shuffle_ ? laid_out : rows;
    }

    Matrix X_;        // (n, features)
    Matrix y_;        // (n, targets)
    Matrix X_epoch_;  // X's rows in this epoch's order (shuffled only)
    Matrix y_epoch_;  // y's rows in this epoch's order (shuffled only)
    Matrix w_;        // (n, 1) sample weights; empty when unweighted
    Matrix w_epoch_;  // w's rows in this epoch's order (shuffled only)
    bool weighted_ = false;
    bool selected_ = false;                     // serving the rows given to serve_rows
    std::vector<std::int32_t> selection_;       // those rows, in order
    std::vector<std::int32_t> selection_next_;  // scratch: a selection being checked
    std::uint64_t batch_size_;
    bool shuffle_;
    bool drop_last_;
    std::vector<std::int32_t> indices_;  // row i is served at epoch position indices[i]
    std::uint64_t position_ = 0;         // rows of this epoch already served
    std::uint64_t epoch_rows_ = 0;       // rows an epoch serves
    std::thread::id owner_{};            // the thread of a Claim, or none
    mutable std::mutex lock_;
};

}  // namespace zorvane::core
