#include "kernels/matrix.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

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

// Buffers that something outside the engine still shows. Views are made and dropped
// under the interpreter lock, but matrices are resized by calls that released it, so
// the table has a lock of its own; the counter keeps it off the path while no lease
// exists.
struct LeaseTable {
    std::mutex mutex;
    std::unordered_map<const float*, std::weak_ptr<StorageLease>> leases;
    std::atomic<std::size_t> size{0};
};

LeaseTable& lease_table() {
    static LeaseTable* table = new LeaseTable();  // never destroyed: leases may outlive exit
    return *table;
}

// The live lease on `buffer`, removed from the table: the buffer is leaving its matrix.
std::shared_ptr<StorageLease> take_lease(const float* buffer) {
    LeaseTable& table = lease_table();
    if (buffer == nullptr || table.size.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.leases.find(buffer);
    if (it == table.leases.end()) return nullptr;
    std::shared_ptr<StorageLease> lease = it->second.lock();
    table.leases.erase(it);
    table.size.store(table.leases.size(), std::memory_order_release);
    return lease;
}

}  // namespace

std::shared_ptr<StorageLease> StorageLease::of(Matrix& m) {
    if (m.data() == nullptr) return nullptr;
    LeaseTable& table = lease_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::weak_ptr<StorageLease>& slot = table.leases[m.data()];
    std::shared_ptr<StorageLease> lease = slot.lock();
    if (!lease) {
        lease.reset(new StorageLease(m.data()));
        slot = lease;
    }
    table.size.store(table.leases.size(), std::memory_order_release);
    return lease;
}

StorageLease::~StorageLease() {
    if (retired_.size() != 0) return;  // already out of the table; the buffer goes with it
    LeaseTable& table = lease_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.leases.find(buffer_);
    // A newer lease of the same buffer may have taken the slot after this one expired.
    if (it != table.leases.end() && it->second.expired()) table.leases.erase(it);
    table.size.store(table.leases.size(), std::memory_order_release);
}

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
    // `fresh` now holds the old buffer: freed on return unless a view still shows it.
    if (std::shared_ptr<StorageLease> lease = take_lease(fresh.data())) {
        lease->retired_ = std::move(fresh);
    }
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
