#include "autograd/matrix.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace zorvane {

namespace {

void check_extents(Index rows, Index cols) {
    if (rows < 0 || cols < 0) {
        throw std::runtime_error("Matrix dimensions must be non-negative, got " +
                                 shape_text(rows, cols) + ".");
    }
    // Eigen pads the byte count for alignment; a count near the top of the address
    // range would wrap round instead of failing cleanly.
    constexpr Index kMaxElements = std::numeric_limits<Index>::max() / 2 / Index{sizeof(float)};
    Index count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || count > kMaxElements) {
        throw std::bad_alloc();
    }
}

}  // namespace

Matrix make_matrix(Index rows, Index cols) {
    check_extents(rows, cols);
    return Matrix(rows, cols);
}

void resize_matrix(Matrix& m, Index rows, Index cols) {
    if (m.rows() == rows && m.cols() == cols) return;
    check_extents(rows, cols);
    if (rows * cols == m.size()) {
        m.resize(rows, cols);  // same element count: Eigen keeps the storage
        return;
    }
    Matrix fresh(rows, cols);
    m.swap(fresh);
}

void assign_matrix(Matrix& dst, const Matrix& src) {
    resize_matrix(dst, src.rows(), src.cols());
    dst = src;
}

std::string shape_text(Index rows, Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

void require_same_shape(const Matrix& a, const char* what, const Matrix& b, const char* other,
                        const char* context) {
    if (same_shape(a, b)) return;
    throw std::runtime_error(std::string(context) + ": " + what + " has shape " + shape_text(a) +
                             " but " + other + " has shape " + shape_text(b) + ".");
}

}  // namespace zorvane
