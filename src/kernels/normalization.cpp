#include "kernels/normalization.h"

#include <algorithm>
#include <cmath>

namespace zorvane::kernels {

namespace {

float inverse_deviation(double variance, float epsilon) {
    return static_cast<float>(1.0 / std::sqrt(variance + static_cast<double>(epsilon)));
}

// The running statistic moved towards the batch's, rounded once.
float moved(float running, double batch, float momentum) {
    const double m = static_cast<double>(momentum);
    return static_cast<float>((1.0 - m) * static_cast<double>(running) + m * batch);
}

// Columns are worked in chunks of this many, their factors on the stack.
constexpr Index kChunk = 64;

}  // namespace

void batch_norm_forward(const float* x, Index ldx, Index rows, Index first, Index last,
                        float epsilon, float momentum, const BatchNormColumns& c, float* out,
                        Index ldo) {
    double* sum = c.sums + 2 * first;
    double* squares = sum + (last - first);
    const Index width = last - first;
    std::fill(sum, sum + 2 * width, 0.0);
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx + first;
        for (Index j = 0; j < width; ++j) sum[j] += static_cast<double>(xr[j]);
    }
    const double count = static_cast<double>(rows);
    for (Index j = 0; j < width; ++j) sum[j] /= count;  // now the mean
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx + first;
        for (Index j = 0; j < width; ++j) {
            const double d = static_cast<double>(xr[j]) - sum[j];
            squares[j] += d * d;
        }
    }
    for (Index j = 0; j < width; ++j) {
        const Index k = first + j;
        const double variance = squares[j] / count;
        c.mean[k] = static_cast<float>(sum[j]);
        c.invstd[k] = inverse_deviation(variance, epsilon);
        c.running_mean[k] = moved(c.running_mean[k], sum[j], momentum);
        c.running_var[k] = moved(c.running_var[k], squares[j] / (count - 1.0), momentum);
    }
    const float* mean = c.mean + first;
    const float* invstd = c.invstd + first;
    const float* scale = c.scale + first;
    const float* shift = c.shift + first;
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx + first;
        float* yr = out + r * ldo + first;
        for (Index j = 0; j < width; ++j) {
            const float xhat = (xr[j] - mean[j]) * invstd[j];
            yr[j] = xhat * scale[j] + shift[j];
        }
    }
}

void batch_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                         Index first, Index last, const BatchNormColumns& c, float* scale_grad,
                         float* shift_grad, float* dx, Index ldd) {
    const Index width = last - first;
    double* sum_g = c.sums + 2 * first;
    double* sum_gx = sum_g + width;
    std::fill(sum_g, sum_g + 2 * width, 0.0);
    const float* mean = c.mean + first;
    const float* invstd = c.invstd + first;
    for (Index r = 0; r < rows; ++r) {
        const float* gr = g + r * ldg + first;
        const float* xr = x + r * ldx + first;
        for (Index j = 0; j < width; ++j) {
            const float xhat = (xr[j] - mean[j]) * invstd[j];
            sum_g[j] += static_cast<double>(gr[j]);
            sum_gx[j] += static_cast<double>(gr[j]) * static_cast<double>(xhat);
        }
    }
    if (scale_grad != nullptr) {
        for (Index j = 0; j < width; ++j) scale_grad[first + j] += static_cast<float>(sum_gx[j]);
    }
    if (shift_grad != nullptr) {
        for (Index j = 0; j < width; ++j) shift_grad[first + j] += static_cast<float>(sum_g[j]);
    }
    if (dx == nullptr) return;
    const double count = static_cast<double>(rows);
    float mean_g[kChunk], mean_gx[kChunk], gain[kChunk];
    for (Index begin = 0; begin < width; begin += kChunk) {
        const Index chunk = std::min(kChunk, width - begin);
        // Each column's factors, rounded once: the same floats for every row.
        for (Index j = 0; j < chunk; ++j) {
            mean_g[j] = static_cast<float>(sum_g[begin + j] / count);
            mean_gx[j] = static_cast<float>(sum_gx[begin + j] / count);
            gain[j] = c.scale[first + begin + j] * invstd[begin + j];
        }
        const float* mu = mean + begin;
        const float* inv = invstd + begin;
        for (Index r = 0; r < rows; ++r) {
            const float* gr = g + r * ldg + first + begin;
            const float* xr = x + r * ldx + first + begin;
            float* dr = dx + r * ldd + first + begin;
            for (Index j = 0; j < chunk; ++j) {
                const float xhat = (xr[j] - mu[j]) * inv[j];
                dr[j] += gain[j] * (gr[j] - mean_g[j] - xhat * mean_gx[j]);
            }
        }
    }
}

void batch_norm_evaluate(const float* x, Index ldx, Index rows, Index first, Index last,
                         const float* scale, const float* shift, const float* running_mean,
                         const float* running_var, float epsilon, float* out, Index ldo) {
    float factor[kChunk];
    for (Index begin = first; begin < last; begin += kChunk) {
        const Index width = std::min(kChunk, last - begin);
        for (Index j = 0; j < width; ++j) {
            factor[j] = scale[begin + j] * inverse_deviation(running_var[begin + j], epsilon);
        }
        const float* mean = running_mean + begin;
        const float* offset = shift + begin;
        for (Index r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx + begin;
            float* yr = out + r * ldo + begin;
            for (Index j = 0; j < width; ++j) yr[j] = (xr[j] - mean[j]) * factor[j] + offset[j];
        }
    }
}

void layer_norm_forward(const float* x, Index ldx, Index rows, Index n, Index first, Index last,
                        const float* scale, const float* shift, float epsilon, float* out,
                        Index ldo, float* mean, float* invstd) {
    const double count = static_cast<double>(n);
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        double sum = 0.0;
        for (Index j = 0; j < n; ++j) sum += static_cast<double>(xr[j]);
        const double mu = sum / count;
        double squares = 0.0;
        for (Index j = 0; j < n; ++j) {
            const double d = static_cast<double>(xr[j]) - mu;
            squares += d * d;
        }
        const float m = static_cast<float>(mu);
        const float s = inverse_deviation(squares / count, epsilon);
        if (mean != nullptr) mean[r] = m;
        if (invstd != nullptr) invstd[r] = s;
        float* yr = out + r * ldo;
        for (Index j = first; j < last; ++j) {
            const float xhat = (xr[j] - m) * s;
            yr[j] = xhat * scale[j] + shift[j];
        }
    }
}

void layer_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows, Index n,
                         const float* scale, const float* mean, const float* invstd,
                         double* sums, float* scale_grad, float* shift_grad, float* dx,
                         Index ldd) {
    double* sum_gx = sums;
    double* sum_g = sums + n;
    std::fill(sums, sums + 2 * n, 0.0);
    const double count = static_cast<double>(n);
    for (Index r = 0; r < rows; ++r) {
        const float* gr = g + r * ldg;
        const float* xr = x + r * ldx;
        const float m = mean[r];
        const float s = invstd[r];
        double sum_d = 0.0, sum_dx = 0.0;
        for (Index j = 0; j < n; ++j) {
            const float xhat = (xr[j] - m) * s;
            const double gj = static_cast<double>(gr[j]);
            sum_gx[j] += gj * static_cast<double>(xhat);
            sum_g[j] += gj;
            const double d = static_cast<double>(gr[j] * scale[j]);
            sum_d += d;
            sum_dx += d * static_cast<double>(xhat);
        }
        if (dx == nullptr) continue;
        const float mean_d = static_cast<float>(sum_d / count);
        const float mean_dx = static_cast<float>(sum_dx / count);
        float* dr = dx + r * ldd;
        for (Index j = 0; j < n; ++j) {
            const float xhat = (xr[j] - m) * s;
            dr[j] += s * (gr[j] * scale[j] - mean_d - xhat * mean_dx);
        }
    }
    if (scale_grad != nullptr) {
        for (Index j = 0; j < n; ++j) scale_grad[j] += static_cast<float>(sum_gx[j]);
    }
    if (shift_grad != nullptr) {
        for (Index j = 0; j < n; ++j) shift_grad[j] += static_cast<float>(sum_g[j]);
    }
}

}  // namespace zorvane::kernels
