#include "autograd/ops/matrix_product.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include <Eigen/Core>

#include "autograd/ops/product_threads.h"

// The products below rely on Eigen's internal blocked kernel, whose interface is
// not public and has changed between major releases.
static_assert(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4,
              "tarvok's matrix products are written against Eigen 3.4's internal GEMM kernel");

namespace zorvane::autograd::ops {

namespace {

namespace ei = Eigen::internal;

std::atomic<bool> parallel_allowed{true};

// The OpenMP runtime's thread pool does not survive fork(): a child whose parent
// already ran a parallel product hangs in its first parallel region. A forked
// child therefore runs every product on its calling thread.
void single_threaded_products_after_fork() {
    parallel_allowed.store(false);
    Eigen::setNbThreads(1);
}

const bool fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &single_threaded_products_after_fork) == 0;

// Eigen's own size rules, so each product takes the path Eigen would take.
constexpr Index kCoeffBasedThreshold = 20;  // EIGEN_GEMM_TO_COEFFBASED_THRESHOLD
// Below this many multiply-adds per thread, waking another thread costs more
// than it saves.
constexpr double kMinWorkPerThread = 1 << 22;
constexpr Index kMinRowsPerThread = 16;

bool takes_blocked_path(Index m, Index n, Index k) {
    const bool coeff_based = (k + m + n) < kCoeffBasedThreshold && k > 0;
    return !coeff_based && m > 1 && n > 1 && k > 0;
}

// Packing buffers owned by the calling thread, one pair per row chunk.
struct PackingBuffers {
    struct Deleter {
        void operator()(float* p) const { ei::aligned_free(p); }
    };
    std::unique_ptr<float, Deleter> a;
    std::unique_ptr<float, Deleter> b;
    Index a_size = 0;
    Index b_size = 0;

    void reserve(Index need_a, Index need_b) {
        if (need_a > a_size) {
            a.reset(static_cast<float*>(ei::aligned_malloc(sizeof(float) * need_a)));
            a_size = need_a;
        }
        if (need_b > b_size) {
            b.reset(static_cast<float*>(ei::aligned_malloc(sizeof(float) * need_b)));
            b_size = need_b;
        }
    }
};

// Block sizes exactly as Eigen computes them for a row-major result (the product is
// run transposed, so Eigen's "rows" are the result's columns), with buffers bound
// from outside instead of allocated per call.
class BoundBlocking : public ei::level3_blocking<float, float> {
public:
    BoundBlocking(Index rows, Index cols, Index depth) {
        this->m_mc = cols;
        this->m_nc = rows;
        this->m_kc = depth;
        ei::computeProductBlockingSizes<float, float, 1>(this->m_kc, this->m_mc, this->m_nc,
                                                         Index{1});
    }
    Index size_a() const { return this->m_kc * this->m_mc; }
    Index size_b() const { return this->m_kc * this->m_nc; }
    void bind(float* a, float* b) {
        this->m_blockA = a;
        this->m_blockB = b;
    }
};

// One operand of a product: a row-major matrix, or the transpose of one (then
// its elements are read column-major from the same storage).
struct Operand {
    const float* data;
    Index stride;
    // Address of element (row, 0) in the product's view.
    const float* row(Index r, bool transposed) const {
        return transposed ? data + r : data + r * stride;
    }
};

template <int LhsOrder, int RhsOrder>
void blocked_product(Index m, Index n, Index k, Operand lhs, Operand rhs, Matrix& out) {
    using Gemm = ei::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                   false, Eigen::RowMajor, 1>;
    constexpr bool lhs_transposed = LhsOrder == Eigen::ColMajor;

    int threads = 1;
    if (parallel_allowed.load(std::memory_order_relaxed) && !omp_in_parallel()) {
        const double work =
            static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
        const Index by_work = static_cast<Index>(work / kMinWorkPerThread);
        const Index by_rows = m / kMinRowsPerThread;
        threads = static_cast<int>(
            std::max<Index>(1, std::min<Index>({product_threads(), by_work, by_rows})));
    }

    // Every chunk uses the whole product's block sizes, so each element is summed
    // in the same k-blocks whatever the thread count.
    BoundBlocking shape(m, n, k);
    thread_local std::vector<PackingBuffers> caller_buffers;
    if (caller_buffers.size() < static_cast<std::size_t>(threads)) caller_buffers.resize(threads);
    for (int t = 0; t < threads; ++t) caller_buffers[t].reserve(shape.size_a(), shape.size_b());
    // Worker threads must use the caller's buffers, not their own thread_local copy.
    PackingBuffers* const buffers = caller_buffers.data();

    const Index chunk = (m + threads - 1) / threads;
    auto run_chunk = [&](int t) {
        const Index first = t * chunk;
        const Index rows = std::min(chunk, m - first);
        if (rows <= 0) return;
        BoundBlocking blocking = shape;
        blocking.bind(buffers[t].a.get(), buffers[t].b.get());
        Gemm::run(rows, n, k, lhs.row(first, lhs_transposed), lhs.stride, rhs.data, rhs.stride,
                  out.data() + first * out.cols(), 1, out.cols(), 1.0f, blocking, nullptr);
    };
    if (threads == 1) {
        run_chunk(0);
        return;
    }
#pragma omp parallel for num_threads(threads) schedule(static, 1)
    for (int t = 0; t < threads; ++t) run_chunk(t);
}

}  // namespace

void product_assign(const Matrix& a, const Matrix& b, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    if (!takes_blocked_path(m, n, k)) {
        out.noalias() = a * b;
        return;
    }
    out.setZero();
    blocked_product<Eigen::RowMajor, Eigen::RowMajor>(m, n, k, {a.data(), a.cols()},
                                                      {b.data(), b.cols()}, out);
}

void product_add_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out) {
    const Index m = g.rows(), n = g.cols(), k = b.rows();
    // (m, n) · (n, k): the inner dimension is g's columns.
    if (!takes_blocked_path(m, k, n)) {
        out.noalias() += g * b.transpose();
        return;
    }
    blocked_product<Eigen::RowMajor, Eigen::ColMajor>(m, k, n, {g.data(), g.cols()},
                                                      {b.data(), b.cols()}, out);
}

void product_add_lhs_transposed(const Matrix& a, const Matrix& g, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = g.cols();
    // (k, m) · (m, n): the inner dimension is a's rows.
    if (!takes_blocked_path(k, n, m)) {
        out.noalias() += a.transpose() * g;
        return;
    }
    blocked_product<Eigen::ColMajor, Eigen::RowMajor>(k, n, m, {a.data(), a.cols()},
                                                      {g.data(), g.cols()}, out);
}

}  // namespace zorvane::autograd::ops
