// How many threads one matrix product may use. The OpenMP runtime decides by
// default (OMP_NUM_THREADS, else one per core, for the calling thread; this is
// also what threadpoolctl reads and limits); a process-wide limit set from Python
// caps it for every thread, so a library user can size the engine without
// knowing which OpenMP runtime it was built with.
#pragma once

namespace zorvane::autograd::ops {

// Caps every later product at `threads` (>= 1, else std::runtime_error) and sets the
// calling thread's OpenMP thread count to it.
void set_product_threads(int threads);

// The threads a product started now on the calling thread may use: the smaller of
// the limit and the OpenMP runtime's count for this thread.
int product_threads();

}  // namespace zorvane::autograd::ops
