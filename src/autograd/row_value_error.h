// RowValueError: what an op throws for a value of its input it cannot compute
// with (a category code its table has no row for, say), naming the row it met
// it in. Rows are counted from the first row the op was given; a runtime that
// hands an op a block of its rows renumbers the failure with at(), so the message
// names the row of the whole call. Python sees a ValueError.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/matrix.h"

namespace zorvane::autograd {

class RowValueError : public std::invalid_argument {
public:
    // The message is before_row + the row number + after_row.
    RowValueError(std::string before_row, Index row, std::string after_row)
        : std::invalid_argument(before_row + std::to_string(row) + after_row),
          before_(std::move(before_row)),
          after_(std::move(after_row)),
          row_(row) {}

    Index row() const { return row_; }
    // The same failure in a block that starts `first_row` rows into the call.
    RowValueError at(Index first_row) const { return {before_, row_ + first_row, after_}; }

private:
    std::string before_;
    std::string after_;
    Index row_;
};

}  // namespace zorvane::autograd
