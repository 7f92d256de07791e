// How many threads a parallel loop of the engine may use: the one decision every
// parallel loop (products, compiled inference, optimizer steps) asks for. The
// OpenMP runtime decides by default (OMP_NUM_THREADS, else one per core; this is
// also what threadpoolctl reads and limits); a process-wide limit set from Python
// caps it for every thread, including threads that start later, so a library
// user can size the engine without knowing which OpenMP runtime it was built with.
// Neither may exceed 16 threads per processor, however many is asked for.
// Inside a parallel region and in a forked child (whose OpenMP pool is unusable)
// loops run on the calling thread alone.
#pragma once

#include <omp.h>

#include <algorithm>

#include "kernels/matrix.h"

namespace zorvane::kernels {

// Caps every later parallel loop at `threads` (>= 1, else std::runtime_error; at
// most 16 per processor the process may run on) and sets the calling thread's
// OpenMP thread count to it.
void set_product_threads(int threads);

// The smallest of the limit, the OpenMP runtime's count for the calling thread
// and 16 per processor the process may run on.
int product_threads();

// Threads for a loop of `multiply_adds` that splits into at most `parts`
// independent pieces, giving each thread at least `min_work_per_thread`: at most
// product_threads(), and 1 where threads are not allowed (see above).
int threads_for(double multiply_adds, Index parts, double min_work_per_thread);

// The calling thread's floating-point mode (whether subnormals are flushed), and a
// scope that applies one to the current thread.
unsigned floating_point_mode();
class FloatingPointMode {
public:
    explicit FloatingPointMode(unsigned mode);
    ~FloatingPointMode();
    FloatingPointMode(const FloatingPointMode&) = delete;
    FloatingPointMode& operator=(const FloatingPointMode&) = delete;

private:
    unsigned saved_;
};

// The size of the team every parallel loop opens: product_threads(), or `threads`
// where a caller asks for more. One size for every loop, whatever its share of the
// work: the OpenMP runtime keeps its threads only while the team size repeats, and
// ends and starts threads whenever it changes (milliseconds a loop on a many-core
// machine, and allocations in a replay that must make none).
inline int team_size(int threads) { return std::max(threads, product_threads()); }

// Runs body(t) for t in [0, threads) on that many threads, the caller among them,
// each in the caller's floating-point mode: a value must not depend on which
// thread computed it, and flushing subnormals is set per thread. The team's other
// threads have nothing to do; where the runtime starts fewer threads than asked
// (OMP_DYNAMIC, a thread limit), those it started take the missing shares too.
template <class Body>
void run_on_threads(int threads, Body&& body) {
    if (threads <= 1) {
        body(0);
        return;
    }
    const unsigned mode = floating_point_mode();
#pragma omp parallel num_threads(team_size(threads))
    {
        const FloatingPointMode same_mode(mode);
        const int started = omp_get_num_threads();
        for (int t = omp_get_thread_num(); t < threads; t += started) body(t);
    }
}

// For a body that uses `#pragma omp barrier`, which every thread of the team must
// reach: each runs body(t, count) once, t in [0, team), and shares the work out to
// the first `count` (`threads`, or fewer where the runtime started fewer); the
// threads numbered count and above must reach the same barriers with no work.
template <class Body>
void run_on_team(int threads, Body&& body) {
    if (threads <= 1) {
        body(0, 1);
        return;
    }
    const unsigned mode = floating_point_mode();
#pragma omp parallel num_threads(team_size(threads))
    {
        const FloatingPointMode same_mode(mode);
        body(omp_get_thread_num(), std::min(threads, omp_get_num_threads()));
    }
}

// Splits [0, n) into `threads` ranges, each a multiple of `grain` long but the
// last, and returns range t.
inline void share_of(Index n, int threads, int t, Index grain, Index& first, Index& last) {
    const Index grains = (n + grain - 1) / grain;
    const Index share = (grains + threads - 1) / threads * grain;
    first = std::min<Index>(n, t * share);
    last = std::min<Index>(n, first + share);
}

}  // namespace zorvane::kernels
