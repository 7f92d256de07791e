// How many threads a parallel loop of the engine may use: the one decision every
// parallel loop (products, compiled inference, optimizer steps) asks for. The
// OpenMP runtime decides by default (OMP_NUM_THREADS, else one per core; this is
// also what threadpoolctl reads and limits); a process-wide limit set from Python
// caps it for every thread, including threads that start later, so a library
// user can size the engine without knowing which OpenMP runtime it was built with.
// Inside a parallel region and in a forked child (whose OpenMP pool is unusable)
// loops run on the calling thread alone.
#pragma once

#include "kernels/matrix.h"

namespace zorvane::kernels {

// Caps every later parallel loop at `threads` (>= 1, else std::runtime_error) and
// sets the calling thread's OpenMP thread count to it.
void set_product_threads(int threads);

// The smaller of the limit and the OpenMP runtime's count for the calling thread.
int product_threads();

// Threads for a loop of `multiply_adds` that splits into at most `parts`
// independent pieces, giving each thread at least `min_work_per_thread`: at most
// product_threads(), and 1 where threads are not allowed (see above).
int threads_for(double multiply_adds, Index parts, double min_work_per_thread);

}  // namespace zorvane::kernels
