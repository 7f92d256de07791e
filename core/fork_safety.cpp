// The OpenMP runtime's thread pool does not survive fork(): a child whose parent
// already ran a parallel matrix product hangs in its first parallel region. A
// forked child therefore runs every product on its calling thread.
#include <pthread.h>

#include <Eigen/Core>

#include "autograd/ops/matrix_product.h"

namespace zorvane::core {

namespace {

void single_threaded_products_after_fork() {
    autograd::ops::disable_parallel_products();
    Eigen::setNbThreads(1);
}

const bool fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &single_threaded_products_after_fork) == 0;

}  // namespace

}  // namespace zorvane::core
