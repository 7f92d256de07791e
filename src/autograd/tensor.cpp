/*
 * Builds tensors, clears their gradients and renders them as text. Rendering takes two passes over
 * the elements, because the common column width is known only once each of them has been
 * formatted.
 */
#include "autograd/tensor.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace zorvane::autograd {

Tensor::Tensor(Matrix value, bool track, const TensorOwner* owned_by)
    : data(std::move(value)), requires_grad(track), owner(owned_by) {
    // Sized from the data member, since value has already been moved from.
    if (requires_grad) grad = Matrix::Zero(data.rows(), data.cols());
}

void Tensor::zero_grad() {
    if (requires_grad) grad.setZero();
}

std::string format_tensor(const Tensor& t) {
    std::ostringstream out;
    out << "Tensor(shape=(" << t.data.rows() << ", " << t.data.cols()
        << "), requires_grad=" << (t.requires_grad ? "True" : "False") << ")\n";
    // An empty tensor, for example (0, 3), yields the header line alone.
    if (t.data.size() == 0) return out.str();

    // Every element is formatted as a default stream would (6 significant digits),
    // then all are padded to the widest one.
    std::vector<std::string> cells;
    cells.reserve(static_cast<size_t>(t.data.size()));
    size_t width = 0;
    for (Index i = 0; i < t.data.size(); ++i) {
        std::ostringstream cell;
        cell << t.data.data()[i];
        cells.push_back(cell.str());
        width = std::max(width, cells.back().size());
    }
    const Index cols = t.data.cols();
    for (Index r = 0; r < t.data.rows(); ++r) {
        if (r > 0) out << '\n';
        for (Index c = 0; c < cols; ++c) {
            // Cells follow the row-major storage order: with 3 columns, row 1, column 2 is cell 1
            // * 3 + 2 = 5.
            const std::string& s = cells[static_cast<size_t>(r * cols + c)];
            if (c > 0) out << ' ';
            out << std::string(width - s.size(), ' ') << s;
        }
    }
    return out.str();
}

}  // namespace zorvane::autograd
