#include "kernels/matrix_product.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <Eigen/Core>

#include "kernels/packets.h"
#include "kernels/threads.h"

// The products below rely on Eigen's internal blocked kernel, whose interface is
// not public and has changed between major releases.
static_assert(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4,
              "tarvok's matrix products are written against Eigen 3.4's internal GEMM kernel");

namespace zorvane::kernels {

namespace {

namespace ei = Eigen::internal;

// Eigen's own size rules, so each product takes the path Eigen would take.
constexpr Index kCoeffBasedThreshold = 20;  // EIGEN_GEMM_TO_COEFFBASED_THRESHOLD
// Rows of the result each thread of a blocked or narrow product gets at least.
// Re-measured by benchmarks/kernel_thresholds.cpp: `rows-per-thread`.
constexpr Index kMinRowsPerThread = 16;

bool takes_blocked_path(Index m, Index n, Index k) {
    const bool coeff_based = (k + m + n) < kCoeffBasedThreshold && k > 0;
    return !coeff_based && m > 1 && n > 1 && k > 0;
}

// Below this many multiply-adds per thread, waking another thread costs more
// than it saves. Re-measured by benchmarks/kernel_thresholds.cpp: `product-threads`.
constexpr double kMinWorkPerThread = 1 << 20;

int threads_for(double multiply_adds, Index parts) {
    return kernels::threads_for(multiply_adds, parts, kMinWorkPerThread);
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

// out += lhs · rhs, or out = lhs · rhs where `assign`: each thread then zeroes
// its own rows first, so they start in its cache and no thread waits on a
// single-threaded clear (the sums are those of a cleared out either way).
template <int LhsOrder, int RhsOrder>
void blocked_product(Index m, Index n, Index k, Operand lhs, Operand rhs, Matrix& out,
                     bool assign) {
    using Gemm = ei::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                   false, Eigen::RowMajor, 1>;
    constexpr bool lhs_transposed = LhsOrder == Eigen::ColMajor;

    const int threads =
        threads_for(static_cast<double>(m) * static_cast<double>(n) * k, m / kMinRowsPerThread);

    // Every chunk uses the whole product's block sizes, so each element is summed
    // in the same k-blocks whatever the thread count.
    BoundBlocking shape(m, n, k);
    thread_local std::vector<PackingBuffers> caller_buffers;
    if (caller_buffers.size() < static_cast<std::size_t>(threads)) caller_buffers.resize(threads);
    for (int t = 0; t < threads; ++t) caller_buffers[t].reserve(shape.size_a(), shape.size_b());
    // Worker threads must use the caller's buffers, not their own thread_local copy.
    PackingBuffers* const buffers = caller_buffers.data();

    // Eigen's kernel sums the rows of a whole register panel and a panel's
    // leftover rows in different orders, so a chunk that began inside a panel
    // would round its first rows unlike a single-thread run. Chunks of whole
    // panels leave the leftover rows where one thread has them: at the end.
    constexpr Index kRowPanel = ei::gebp_traits<float, float>::nr;
    auto run_chunk = [&](int t) {
        Index first = 0, last = 0;
        share_of(m, threads, t, kRowPanel, first, last);
        const Index rows = last - first;
        if (rows <= 0) return;
        if (assign) std::fill_n(out.data() + first * out.cols(), rows * out.cols(), 0.0f);
        BoundBlocking blocking = shape;
        blocking.bind(buffers[t].a.get(), buffers[t].b.get());
        Gemm::run(rows, n, k, lhs.row(first, lhs_transposed), lhs.stride, rhs.data, rhs.stride,
                  out.data() + first * out.cols(), 1, out.cols(), 1.0f, blocking, nullptr);
    };
    if (threads == 1) {
        run_chunk(0);
        return;
    }
    run_on_threads(threads, run_chunk);
}

// ---------------------------------------------------------------------------
// Row kernels: products with a few rows on the left, operands read in place.

using Packet = ei::packet_traits<float>::type;
constexpr int kLanes = ei::packet_traits<float>::size;
// Rows computed together: enough accumulators (rows x two packets) to hide the
// multiply-add latency and the broadcasts, few enough to stay in registers (32
// vector registers with AVX-512, 16 below). Re-measured by
// benchmarks/kernel_thresholds.cpp: `row-group`.
constexpr int kRowGroup = kLanes >= 16 ? 12 : 4;
// Forward products with at most this many rows take the row kernels, in training
// replay and in Module.predict. The gradient products keep Eigen's kernels: for a
// few rows they measured as fast as or faster than unpacked loops of our own.
// Re-measured by benchmarks/kernel_thresholds.cpp: `small-rows`.
constexpr Index kSmallRows = 8;

using packets::load_part;
using packets::store_part;

template <bool Partial>
inline Packet load_cols(const float* p, int count) {
    if constexpr (Partial) {
        return load_part(p, count);
    } else {
        return ei::ploadu<Packet>(p);
    }
}

// A packet of finished sums through the product epilogue's rectifier, if any.
inline Packet rectify_packet(const Packet& v, Activation act, const Packet& slope) {
    if (act == Activation::relu) return rectify(v);
    if (act == Activation::leaky_relu) return leaky_rectify(v, slope);
    return v;
}

// Where a tile's sums start and what happens to them at the end of its k-range.
struct TileStage {
    bool resume;  // continue the sums stored in out (an earlier k-range) instead of 0
    bool finish;  // add the bias and apply the activation (the last k-range)
    const float* bias;
    Activation act;
    float alpha;
};

// G rows by NP packets of columns over one range of k; the last packet holds `last`
// valid columns when PartialW (weights read masked) or PartialOut (out written
// masked). Each element's sum runs through the range in order of k, continuing
// from the value stored by the previous range, so splitting k changes no bit.
template <int G, int NP, bool PartialW, bool PartialOut>
void row_tile(const float* x, Index ldx, Index depth, const float* w, Index ldw, int last,
              const TileStage& stage, float* out, Index ldo) {
    Packet acc[G][NP];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            if (stage.resume) {
                const float* o = out + g * ldo + p * kLanes;
                acc[g][p] = (p == NP - 1) ? load_cols<PartialOut>(o, last) : ei::ploadu<Packet>(o);
            } else {
                acc[g][p] = ei::pset1<Packet>(0.0f);
            }
        }
    }
    for (Index k = 0; k < depth; ++k) {
        const float* wk = w + k * ldw;
        Packet wp[NP];
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            wp[p] = (p == NP - 1) ? load_cols<PartialW>(wk + p * kLanes, last)
                                  : ei::ploadu<Packet>(wk + p * kLanes);
        }
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const Packet xb = ei::pset1<Packet>(x[g * ldx + k]);
#pragma GCC unroll 16
            for (int p = 0; p < NP; ++p) acc[g][p] = ei::pmadd(xb, wp[p], acc[g][p]);
        }
    }
    Packet bp[NP];
    const bool bias = stage.finish && stage.bias != nullptr;
    if (bias) {
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            bp[p] = (p == NP - 1) ? load_cols<PartialOut>(stage.bias + p * kLanes, last)
                                  : ei::ploadu<Packet>(stage.bias + p * kLanes);
        }
    }
    const Packet slope = ei::pset1<Packet>(stage.alpha);
    const Activation act = stage.finish ? stage.act : Activation::none;
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            Packet v = acc[g][p];
            if (bias) v = ei::padd(bp[p], v);
            v = rectify_packet(v, act, slope);
            float* o = out + g * ldo + p * kLanes;
            if (PartialOut && p == NP - 1) {
                store_part(o, v, last);
            } else {
                ei::pstoreu(o, v);
            }
        }
    }
}

template <int NP, bool PartialW, bool PartialOut, int G = kRowGroup>
void row_tiles(const float* x, Index ldx, Index rows, Index depth, const float* w, Index ldw,
               int last, const TileStage& stage, float* out, Index ldo) {
    Index r = 0;
    for (; r + G <= rows; r += G) {
        row_tile<G, NP, PartialW, PartialOut>(x + r * ldx, ldx, depth, w, ldw, last, stage,
                                              out + r * ldo, ldo);
    }
    if constexpr (G > 1) {
        if (r < rows) {
            row_tiles<NP, PartialW, PartialOut, G - 1>(x + r * ldx, ldx, rows - r, depth, w, ldw,
                                                       last, stage, out + r * ldo, ldo);
        }
    }
}

// Columns per panel of packed weights: two packets.
constexpr Index kPanel = 2 * kLanes;
static_assert(kPackedColumnGrain % kPanel == 0, "a share of columns must be whole panels");
// Rows of k per pass over a panel: the panel's slice (kDepthChunk x kPanel floats,
// 16 KiB with AVX-512) stays in the first-level cache while every row of the block
// goes through it. Re-measured by benchmarks/kernel_thresholds.cpp: `depth-chunk`.
constexpr Index kDepthChunk = 16384 / (kPanel * static_cast<Index>(sizeof(float)));

// ---------------------------------------------------------------------------
// Streamed weight gradients: out (k, n) += aᵀ · g, for g with a few columns (a
// layer with a few outputs, as a classifier's last one) or for many more rows
// than columns (a full-batch gradient). Eigen runs the product transposed: a
// narrow g leaves most of its register tile empty, and for a deep one it packs
// both operands, which costs about as much as the arithmetic at these sizes.
// Here the sums run down the rows of a and g, vectorised across a's columns:
// tiles of up to kStreamCols columns of g x two packets of a's columns stay in
// registers while the rows stream through them, a chunk of rows at a time (the
// chunk stays in cache while every tile reads it). Each element sums its terms
// in order of rows within a chunk, and the chunks' sums are added to out in
// order, which keeps the rounding of a deep sum near that of a short one.
// Re-measured by benchmarks/kernel_thresholds.cpp: `stream-cols` (the tile's
// columns of g), `stream-row-chunk` (the chunk of rows).

constexpr int kStreamCols = kLanes >= 16 ? 12 : 6;  // sums: kStreamCols x 2 packets
constexpr Index kStreamBlock = 2 * kLanes;          // columns of a per tile
constexpr Index kStreamRowChunk = 256;

template <int N, int NP, bool Partial>
void stream_tile(const float* a, Index lda, Index rows, const float* g, Index ldg, int last,
                 float* out, Index ldo) {
    Packet acc[N][NP];
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) acc[j][p] = ei::pset1<Packet>(0.0f);
    }
    for (Index r = 0; r < rows; ++r) {
        const float* ar = a + r * lda;
        Packet ap[NP];
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            ap[p] = (p == NP - 1) ? load_cols<Partial>(ar + p * kLanes, last)
                                  : ei::ploadu<Packet>(ar + p * kLanes);
        }
        const float* gr = g + r * ldg;
#pragma GCC unroll 16
        for (int j = 0; j < N; ++j) {
            const Packet gb = ei::pset1<Packet>(gr[j]);
#pragma GCC unroll 4
            for (int p = 0; p < NP; ++p) acc[j][p] = ei::pmadd(gb, ap[p], acc[j][p]);
        }
    }
    // Lane l of a packet belongs to row p * kLanes + l of out.
    alignas(64) float lanes[kLanes];
    for (int j = 0; j < N; ++j) {
        for (int p = 0; p < NP; ++p) {
            ei::pstore(lanes, acc[j][p]);
            const int width = (Partial && p == NP - 1) ? last : kLanes;
            float* o = out + (p * kLanes) * ldo + j;
            for (int l = 0; l < width; ++l) o[l * ldo] += lanes[l];
        }
    }
}

// One tile: a's columns [first, first + kStreamBlock) cut at k, N columns of g.
template <int N>
void stream_columns(const float* a, Index lda, Index rows, Index k, const float* g, Index ldg,
                    Index first, float* out, Index ldo) {
    const Index width = std::min(kStreamBlock, k - first);
    const float* ab = a + first;
    float* ob = out + first * ldo;
    if (width == kStreamBlock) {
        stream_tile<N, 2, false>(ab, lda, rows, g, ldg, kLanes, ob, ldo);
    } else if (width > kLanes) {
        stream_tile<N, 2, true>(ab, lda, rows, g, ldg, static_cast<int>(width - kLanes), ob, ldo);
    } else {
        stream_tile<N, 1, true>(ab, lda, rows, g, ldg, static_cast<int>(width), ob, ldo);
    }
}

template <int N = 1>
void stream_columns_for(Index n, const float* a, Index lda, Index rows, Index k, const float* g,
                        Index ldg, Index first, float* out, Index ldo) {
    if constexpr (N <= kStreamCols) {
        if (n == N) {
            stream_columns<N>(a, lda, rows, k, g, ldg, first, out, ldo);
        } else {
            stream_columns_for<N + 1>(n, a, lda, rows, k, g, ldg, first, out, ldo);
        }
    }
}

// Whether out (k, n) += aᵀ · g, a (m, k), g (m, n), goes through the streamed
// tiles: a narrow g, or many rows over operands that are small enough for a row
// chunk of both to stay in the second-level cache. Re-measured by
// benchmarks/kernel_thresholds.cpp: `streamed-grads`.
bool takes_streamed_path(Index m, Index k, Index n) {
    if (n <= kStreamCols) return true;
    // Measured against Eigen's kernel: ahead from about eight rows per column on.
    return m >= 8 * std::max(k, n) && k * n <= 128 * 128;
}

// Blocks of a's columns are independent, so threads split them without changing
// a bit.
void streamed_lhs_transposed(const Matrix& a, const Matrix& g, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = g.cols();
    const Index blocks = (k + kStreamBlock - 1) / kStreamBlock;
    const int threads = threads_for(static_cast<double>(m) * static_cast<double>(k) * n, blocks);
    auto run_blocks = [&](Index b_first, Index b_end) {
        for (Index r = 0; r < m; r += kStreamRowChunk) {
            const Index rows = std::min(kStreamRowChunk, m - r);
            const float* ar = a.data() + r * k;
            const float* gr = g.data() + r * n;
            for (Index b = b_first; b < b_end; ++b) {
                for (Index j = 0; j < n; j += kStreamCols) {
                    stream_columns_for(std::min<Index>(kStreamCols, n - j), ar, k, rows, k, gr + j,
                                       n, b * kStreamBlock, out.data() + j, n);
                }
            }
        }
    };
    // A parallel region of one thread still costs the runtime an allocation.
    if (threads == 1) {
        run_blocks(0, blocks);
        return;
    }
    const Index share = (blocks + threads - 1) / threads;
    run_on_threads(threads, [&](int t) {
        run_blocks(std::min(blocks, t * share), std::min(blocks, (t + 1) * share));
    });
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// One row through large weights: the sums of all n columns are kept in out (in
// the first-level cache) while kStreamedDepth rows of the weights stream through
// them at once, each read whole and in order. A register tile instead reads a
// narrow slice of every weight row per pass, a pattern the hardware prefetchers
// follow less well once the weights no longer fit the second-level cache. Each
// element still sums its terms in order of k with one fused multiply-add each,
// from zero, and adds the bias last: the same bits as the register tiles.

constexpr int kStreamedDepth = 8;
// Weights of at least this many floats (1 MiB) stream; smaller ones stay in a
// cache close enough for the register tiles' slices. Re-measured by
// benchmarks/kernel_thresholds.cpp: `streamed-row`.
constexpr Index kStreamedWeights = Index{1} << 18;

template <bool Partial>
inline void stream_packet(const Packet* xb, int terms, const float* w, Index ldw, int count,
                          float* sum) {
    Packet acc = load_cols<Partial>(sum, count);
    for (int i = 0; i < terms; ++i)
        acc = ei::pmadd(xb[i], load_cols<Partial>(w + i * ldw, count), acc);
    if constexpr (Partial) {
        store_part(sum, acc, count);
    } else {
        ei::pstoreu(sum, acc);
    }
}

void streamed_row(const float* x, Index depth, const float* w, Index ldw, Index n,
                  const float* bias, Activation act, float alpha, float* out) {
    const Index full = n / kLanes * kLanes;
    const int rest = static_cast<int>(n - full);
    const Packet zero = ei::pset1<Packet>(0.0f);
    for (Index j = 0; j < full; j += kLanes) ei::pstoreu(out + j, zero);
    if (rest > 0) store_part(out + full, zero, rest);
    for (Index k = 0; k < depth; k += kStreamedDepth) {
        const int terms = static_cast<int>(std::min<Index>(kStreamedDepth, depth - k));
        Packet xb[kStreamedDepth];
        for (int i = 0; i < terms; ++i) xb[i] = ei::pset1<Packet>(x[k + i]);
        const float* wk = w + k * ldw;
        if (terms == kStreamedDepth) {
            for (Index j = 0; j < full; j += kLanes) {
                Packet acc = ei::ploadu<Packet>(out + j);
#pragma GCC unroll 8
                for (int i = 0; i < kStreamedDepth; ++i) {
                    acc = ei::pmadd(xb[i], ei::ploadu<Packet>(wk + i * ldw + j), acc);
                }
                ei::pstoreu(out + j, acc);
            }
        } else {
            for (Index j = 0; j < full; j += kLanes) {
                stream_packet<false>(xb, terms, wk + j, ldw, kLanes, out + j);
            }
        }
        if (rest > 0) stream_packet<true>(xb, terms, wk + full, ldw, rest, out + full);
    }
    const Packet slope = ei::pset1<Packet>(alpha);
    for (Index j = 0; j < n; j += kLanes) {
        const int count = static_cast<int>(std::min<Index>(kLanes, n - j));
        Packet v = load_part(out + j, count);
        if (bias != nullptr) v = ei::padd(load_part(bias + j, count), v);
        store_part(out + j, rectify_packet(v, act, slope), count);
    }
}

void rows_tiles(const float* x, Index x_stride, Index rows, Index depth, const float* w,
                Index w_stride, Index n, const float* bias, Activation act, float alpha, float* out,
                Index out_stride) {
    if (rows == 1 && depth * w_stride >= kStreamedWeights) {
        streamed_row(x, depth, w, w_stride, n, bias, act, alpha, out);
        return;
    }
    Index j = 0;
    for (; j + kPanel <= n; j += kPanel) {
        const TileStage stage{false, true, bias ? bias + j : nullptr, act, alpha};
        row_tiles<2, false, false>(x, x_stride, rows, depth, w + j, w_stride, kLanes, stage,
                                   out + j, out_stride);
    }
    const Index rest = n - j;
    if (rest == 0) return;
    const TileStage stage{false, true, bias ? bias + j : nullptr, act, alpha};
    if (rest > kLanes) {
        row_tiles<2, true, true>(x, x_stride, rows, depth, w + j, w_stride,
                                 static_cast<int>(rest - kLanes), stage, out + j, out_stride);
    } else if (rest == kLanes) {
        row_tiles<1, false, false>(x, x_stride, rows, depth, w + j, w_stride, kLanes, stage,
                                   out + j, out_stride);
    } else {
        row_tiles<1, true, true>(x, x_stride, rows, depth, w + j, w_stride, static_cast<int>(rest),
                                 stage, out + j, out_stride);
    }
}

// The smooth activations, row by row over what the tiles left.
void finish_rows(Index rows, Index n, Activation act, float alpha, float* out, Index out_stride) {
    if (piecewise_linear(act)) return;
    for (Index r = 0; r < rows; ++r) {
        apply_activation(act, alpha, out + r * out_stride, out + r * out_stride, n);
    }
}

// What the register tiles apply themselves.
Activation tile_activation(Activation act) {
    return piecewise_linear(act) ? act : Activation::none;
}

}  // namespace

void rows_product(const float* x, Index x_stride, Index rows, Index depth, const float* w,
                  Index w_stride, Index n, const float* bias, Activation act, float alpha,
                  float* out, Index out_stride) {
    if (rows <= 0) return;
    rows_tiles(x, x_stride, rows, depth, w, w_stride, n, bias, tile_activation(act), alpha, out,
               out_stride);
    finish_rows(rows, n, act, alpha, out, out_stride);
}

Index packed_weights_size(Index depth, Index n) {
    return ((n + kPanel - 1) / kPanel) * kPanel * depth;
}

namespace {

// Whether a packed panel already holds the bits of `width` columns of w (and
// zeros after them), compared bit by bit: -0.0 and 0.0 differ here.
bool panel_holds(const float* src, Index w_stride, Index depth, Index width, const float* panel) {
    const int low = static_cast<int>(std::min<Index>(kLanes, width));
    const int high = static_cast<int>(width) - low;
    const Packet zero = ei::pset1<Packet>(0.0f);
    Packet differ = zero;
    for (Index k = 0; k < depth; ++k) {
        const float* row = src + k * w_stride;
        const float* copy = panel + k * kPanel;
        const Packet first = width == kPanel ? ei::ploadu<Packet>(row) : load_part(row, low);
        const Packet second = width == kPanel ? ei::ploadu<Packet>(row + kLanes)
                              : high > 0      ? load_part(row + kLanes, high)
                                              : zero;
        differ = ei::por(differ, ei::pxor(first, ei::ploadu<Packet>(copy)));
        differ = ei::por(differ, ei::pxor(second, ei::ploadu<Packet>(copy + kLanes)));
    }
    alignas(64) float lanes[kLanes];
    ei::pstore(lanes, differ);
    std::uint32_t bits = 0;
    for (const float lane : lanes) {
        std::uint32_t b = 0;
        std::memcpy(&b, &lane, sizeof b);
        bits |= b;
    }
    return bits == 0;
}

}  // namespace

void pack_weights(const float* w, Index w_stride, Index depth, Index n, float* packed) {
    for (Index j = 0; j < n; j += kPanel) {
        const Index width = std::min(kPanel, n - j);
        float* panel = packed + j * depth;
        const float* src = w + j;
        // A copy packed per call is read by every thread that shares the rows: left
        // as it is when the weights have not changed, it stays in every core's cache
        // instead of moving to the packing core's, and reading costs less than writing.
        if (panel_holds(src, w_stride, depth, width, panel)) continue;
        // Packet copies: a panel row is two packets, and a call per row to copy a
        // few dozen floats cost more than the products that read them.
        if (width == kPanel) {
            for (Index k = 0; k < depth; ++k) {
                ei::pstoreu(panel + k * kPanel, ei::ploadu<Packet>(src + k * w_stride));
                ei::pstoreu(panel + k * kPanel + kLanes,
                            ei::ploadu<Packet>(src + k * w_stride + kLanes));
            }
            continue;
        }
        // The last, partial panel: zeros past the matrix's columns.
        const int low = static_cast<int>(std::min<Index>(kLanes, width));
        const int high = static_cast<int>(width) - low;
        const Packet zero = ei::pset1<Packet>(0.0f);
        for (Index k = 0; k < depth; ++k) {
            const float* row = src + k * w_stride;
            ei::pstoreu(panel + k * kPanel, load_part(row, low));
            ei::pstoreu(panel + k * kPanel + kLanes,
                        high > 0 ? load_part(row + kLanes, high) : zero);
        }
    }
}

void rows_product_packed(const float* x, Index x_stride, Index rows, Index depth,
                         const float* packed, Index n, const float* bias, Activation act,
                         float alpha, float* out, Index out_stride) {
    if (rows <= 0) return;
    const Activation tiles_act = tile_activation(act);
    for (Index j = 0; j < n; j += kPanel) {
        const float* panel = packed + j * depth;
        const Index width = std::min(kPanel, n - j);
        const float* bj = bias ? bias + j : nullptr;
        Index k = 0;
        do {  // at least once, so that depth 0 still writes bias and activation
            const Index chunk = std::min(kDepthChunk, depth - k);
            const TileStage stage{k > 0, k + chunk >= depth, bj, tiles_act, alpha};
            const float* xk = x + k;
            const float* wk = panel + k * kPanel;
            if (width == kPanel) {
                row_tiles<2, false, false>(xk, x_stride, rows, chunk, wk, kPanel, kLanes, stage,
                                           out + j, out_stride);
            } else if (width > kLanes) {
                row_tiles<2, false, true>(xk, x_stride, rows, chunk, wk, kPanel,
                                          static_cast<int>(width - kLanes), stage, out + j,
                                          out_stride);
            } else if (width == kLanes) {
                row_tiles<1, false, false>(xk, x_stride, rows, chunk, wk, kPanel, kLanes, stage,
                                           out + j, out_stride);
            } else {
                row_tiles<1, false, true>(xk, x_stride, rows, chunk, wk, kPanel,
                                          static_cast<int>(width), stage, out + j, out_stride);
            }
            k += chunk;
        } while (k < depth);
    }
    finish_rows(rows, n, act, alpha, out, out_stride);
}

namespace {

// out (m, n) = act(a · b + bias) for n <= kLanes: one packet of columns, which the
// row kernels fill while Eigen's register tile, run transposed, would be mostly
// empty. Rows are independent, so threads split them without changing a bit.
// Which products take it (n <= kLanes) is re-measured by
// benchmarks/kernel_thresholds.cpp: `narrow-cols`.
void narrow_rows_product(const Matrix& a, const Matrix& b, const float* bias, Activation act,
                         float alpha, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    const int threads =
        threads_for(static_cast<double>(m) * static_cast<double>(n) * k, m / kMinRowsPerThread);
    const Index chunk = (m + threads - 1) / threads;
    auto run_chunk = [&](int t) {
        const Index first = t * chunk;
        const Index rows = std::min(chunk, m - first);
        if (rows <= 0) return;
        rows_product(a.data() + first * k, k, rows, k, b.data(), n, n, bias, act, alpha,
                     out.data() + first * n, n);
    };
    if (threads == 1) {
        run_chunk(0);
        return;
    }
    run_on_threads(threads, run_chunk);
}

}  // namespace

void product_assign(const Matrix& a, const Matrix& b, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    if (m >= 1 && m <= kSmallRows) {
        rows_product(a.data(), k, m, k, b.data(), n, n, nullptr, Activation::none, 0.0f, out.data(),
                     n);
        return;
    }
    if (n <= kLanes && takes_blocked_path(m, n, k)) {
        narrow_rows_product(a, b, nullptr, Activation::none, 0.0f, out);
        return;
    }
    if (!takes_blocked_path(m, n, k)) {
        out.noalias() = a * b;
        return;
    }
    blocked_product<Eigen::RowMajor, Eigen::RowMajor>(m, n, k, {a.data(), a.cols()},
                                                      {b.data(), b.cols()}, out, true);
}

void product_bias_activation(const Matrix& a, const Matrix& b, const float* bias, Activation act,
                             float alpha, Matrix& out, const float* residual, float* pre) {
    const Index m = a.rows(), k = a.cols(), n = b.cols();
    // The bias op's sum, the activation and the residual, rows shared out to the
    // threads when there are many. Re-measured by benchmarks/kernel_thresholds.cpp:
    // `epilogue-threads`.
    auto epilogue = [&](const float* epilogue_bias, Activation epilogue_act) {
        constexpr double kMinElementsPerThread = 1 << 16;
        const int threads = kernels::threads_for(static_cast<double>(m) * static_cast<double>(n), m,
                                                 kMinElementsPerThread);
        run_on_threads(threads, [&](int t) {
            Index first = 0, last = 0;
            share_of(m, threads, t, 1, first, last);
            if (first < last) {
                bias_activation_rows(epilogue_bias, epilogue_act, alpha, out.data() + first * n,
                                     last - first, n,
                                     residual != nullptr ? residual + first * n : nullptr,
                                     pre != nullptr ? pre + first * n : nullptr);
            }
        });
    };
    const bool rows_kernel =
        (m >= 1 && m <= kSmallRows) || (n <= kLanes && takes_blocked_path(m, n, k));
    if (rows_kernel) {
        // Kept values are those before the activation: the row kernels then stop
        // at the bias, and the pass after them applies it.
        const Activation rows_act = pre != nullptr ? Activation::none : act;
        if (m <= kSmallRows) {
            rows_product(a.data(), k, m, k, b.data(), n, n, bias, rows_act, alpha, out.data(), n);
        } else {
            narrow_rows_product(a, b, bias, rows_act, alpha, out);
        }
        if (pre != nullptr || residual != nullptr) {
            epilogue(nullptr, pre != nullptr ? act : Activation::none);
        }
        return;
    }
    product_assign(a, b, out);
    if (bias == nullptr && act == Activation::none && residual == nullptr) return;
    epilogue(bias, act);
}

namespace {

void rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out, bool assign) {
    const Index m = g.rows(), n = g.cols(), k = b.rows();
    // (m, n) · (n, k): the inner dimension is g's columns.
    if (!takes_blocked_path(m, k, n)) {
        if (assign) out.setZero();
        out.noalias() += g * b.transpose();
        return;
    }
    blocked_product<Eigen::RowMajor, Eigen::ColMajor>(m, k, n, {g.data(), g.cols()},
                                                      {b.data(), b.cols()}, out, assign);
}

}  // namespace

void product_add_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out) {
    rhs_transposed(g, b, out, false);
}

void product_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out) {
    rhs_transposed(g, b, out, true);
}

void product_add_lhs_transposed(const Matrix& a, const Matrix& g, Matrix& out) {
    const Index m = a.rows(), k = a.cols(), n = g.cols();
    // (k, m) · (m, n): the inner dimension is a's rows.
    if (takes_blocked_path(k, n, m) && takes_streamed_path(m, k, n)) {
        streamed_lhs_transposed(a, g, out);
        return;
    }
    if (!takes_blocked_path(k, n, m)) {
        out.noalias() += a.transpose() * g;
        return;
    }
    blocked_product<Eigen::ColMajor, Eigen::RowMajor>(k, n, m, {a.data(), a.cols()},
                                                      {g.data(), g.cols()}, out, false);
}

}  // namespace zorvane::kernels
