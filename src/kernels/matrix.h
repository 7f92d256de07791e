// The one dense matrix type of the engine and the few helpers that keep resizing
// it safe. Everything numeric is a row-major matrix of 32-bit floats.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvane {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Index = Eigen::Index;

// Gives `m` the shape rows x cols. Storage and contents are kept when the element
// count is unchanged; otherwise the new storage is allocated before the old one is
// released, so a failed allocation (std::bad_alloc) leaves `m` exactly as it was.
// Eigen's own resize frees first, which would leave a dangling buffer behind.
// Old storage that is leased (see StorageLease) goes to its lease instead of being
// freed.
void resize_matrix(Matrix& m, Index rows, Index cols);

// Keeps a matrix's current buffer alive for something outside the engine that shows
// it (a NumPy view). While a lease lives, resize_matrix hands the buffer over to the
// lease instead of freeing it, so whoever holds the lease still reads and writes
// valid memory, now detached from the matrix. Leases of one buffer are shared. A
// resize costs one table look-up while any lease exists; same-shape work costs nothing.
class StorageLease {
public:
    ~StorageLease();
    StorageLease(const StorageLease&) = delete;
    StorageLease& operator=(const StorageLease&) = delete;

    // The lease of `m`'s buffer, made on first use; empty for a matrix without storage.
    static std::shared_ptr<StorageLease> of(Matrix& m);

private:
    explicit StorageLease(const float* buffer) : buffer_(buffer) {}
    friend void resize_matrix(Matrix& m, Index rows, Index cols);

    const float* buffer_;  // the leased buffer, owned by a matrix until retired_ takes it
    Matrix retired_;       // the buffer once its matrix has moved on
};

// dst = src, resizing dst with resize_matrix first.
void assign_matrix(Matrix& dst, const Matrix& src);

// Builds a rows x cols matrix; refuses negative extents with std::runtime_error.
Matrix make_matrix(Index rows, Index cols);

inline bool same_shape(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols();
}

// "(rows, cols)", the way shapes appear in error messages.
std::string shape_text(Index rows, Index cols);
inline std::string shape_text(const Matrix& m) { return shape_text(m.rows(), m.cols()); }

// Throws std::runtime_error("<context>: <what> has shape (..) but <other> has shape (..).")
// unless the two matrices have the same shape.
void require_same_shape(const Matrix& a, const char* what, const Matrix& b, const char* other,
                        const char* context);

}  // namespace zorvane
