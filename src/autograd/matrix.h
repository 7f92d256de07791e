// The one dense matrix type of the engine and the few helpers that keep resizing
// it safe. Everything numeric is a row-major matrix of 32-bit floats.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>

namespace zorvane {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Index = Eigen::Index;

// Gives `m` the shape rows x cols. Storage and contents are kept when the element
// count is unchanged; otherwise the new storage is allocated before the old one is
// released, so a failed allocation (std::bad_alloc) leaves `m` exactly as it was.
// Eigen's own resize frees first, which would leave a dangling buffer behind.
void resize_matrix(Matrix& m, Index rows, Index cols);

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
