#include "kernels/threads.h"

#include <omp.h>
#include <pthread.h>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>

namespace zorvane::kernels {

namespace {

// No limit until set_num_threads is called: the OpenMP runtime's count applies.
std::atomic<int> thread_limit{INT_MAX};

std::atomic<bool> parallel_allowed{true};

// Threads past this many per processor only take turns on the same cores, and a
// count in the millions makes the OpenMP runtime end the process when it cannot
// start them: a larger count is taken as this many, whichever way it was asked for
// (set_num_threads, OMP_NUM_THREADS, threadpoolctl's limits).
constexpr int kThreadsPerProcessor = 16;

// Counted once: the runtime asks the kernel for the process's processors on every
// call, and product_threads() runs before every parallel loop.
int thread_ceiling() {
    static const int ceiling = std::max(1, omp_get_num_procs()) * kThreadsPerProcessor;
    return ceiling;
}

// The OpenMP runtime's thread pool does not survive fork(): a child whose parent
// already ran a parallel loop hangs in its first parallel region.
void single_threaded_after_fork() {
    parallel_allowed.store(false);
    Eigen::setNbThreads(1);
}

const bool fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &single_threaded_after_fork) == 0;

}  // namespace

void set_product_threads(int threads) {
    if (threads < 1) {
        throw std::runtime_error("set_num_threads: the thread count must be >= 1, got " +
                                 std::to_string(threads) + ".");
    }
    const int limit = std::min(threads, thread_ceiling());
    thread_limit.store(limit);
    // The calling thread's own OpenMP count, so that the limit can also raise the
    // count above OMP_NUM_THREADS there, and threadpoolctl reports what was set.
    omp_set_num_threads(limit);
}

int product_threads() {
    return std::max(1, std::min({thread_limit.load(std::memory_order_relaxed),
                                 omp_get_max_threads(), thread_ceiling()}));
}

int threads_for(double multiply_adds, Index parts, double min_work_per_thread) {
    if (!parallel_allowed.load(std::memory_order_relaxed) || omp_in_parallel()) return 1;
    const int allowed = product_threads();
    const auto by_work = static_cast<Index>(multiply_adds / min_work_per_thread);
    return static_cast<int>(
        std::max<Index>(1, std::min<Index>({static_cast<Index>(allowed), by_work, parts})));
}

#if defined(__SSE__) || defined(_M_X64)
unsigned floating_point_mode() { return _mm_getcsr(); }
FloatingPointMode::FloatingPointMode(unsigned mode) : saved_(_mm_getcsr()) { _mm_setcsr(mode); }
FloatingPointMode::~FloatingPointMode() { _mm_setcsr(saved_); }
#else
unsigned floating_point_mode() { return 0; }
FloatingPointMode::FloatingPointMode(unsigned) : saved_(0) {}
FloatingPointMode::~FloatingPointMode() = default;
#endif

}  // namespace zorvane::kernels
