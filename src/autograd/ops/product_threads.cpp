#include "autograd/ops/product_threads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>

namespace zorvane::autograd::ops {

namespace {

// No limit until set_num_threads is called: the OpenMP runtime's count applies.
std::atomic<int> thread_limit{INT_MAX};

}  // namespace

void set_product_threads(int threads) {
    if (threads < 1) {
        throw std::runtime_error("set_num_threads: the thread count must be >= 1, got " +
                                 std::to_string(threads) + ".");
    }
    thread_limit.store(threads);
    // The calling thread's own OpenMP count, so that the limit can also raise the
    // count above OMP_NUM_THREADS there, and threadpoolctl reports what was set.
    omp_set_num_threads(threads);
}

int product_threads() {
    return std::max(1,
                    std::min(thread_limit.load(std::memory_order_relaxed), omp_get_max_threads()));
}

}  // namespace zorvane::autograd::ops
