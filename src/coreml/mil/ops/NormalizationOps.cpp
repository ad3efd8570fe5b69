// batch_norm, instance_norm, layer_norm, l2_norm and local_response_norm.

#include <cmath>

#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// A one-element tensor serves every channel, so k is ignored for it; otherwise k must be below
// count(), which checkPerChannel establishes beforehand. A null tensor yields the fallback.
float paramAt(const Tensor* t, std::int64_t k, float fallback) {
    if (t == nullptr) return fallback;
    return static_cast<float>(t->valueAt(t->count() == 1 ? 0 : k));
}

// Accepts exactly the sizes paramAt can index: one value per channel, or a single value shared by
// all. An absent tensor passes, since paramAt then uses its fallback.
void checkPerChannel(const OpContext& ctx, const Tensor* t, std::int64_t channels, const char* name) {
    if (t != nullptr && t->count() != channels && t->count() != 1) ctx.fail(std::string(name) + " needs one value per channel");
}

// Folds (x - mean) / sqrt(variance + eps) * gamma + beta into one multiply and one add per value,
// with both factors computed once per plane. Ignoring eps, mean 2, variance 4, gamma 3 and beta 1
// give scale 1.5 and shift -2, so x = 4 maps to 4.
void batchNormOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 2) ctx.fail("x must be float [N, C, *D]");
    const Tensor& mean = ctx.input("mean");
    const Tensor& variance = ctx.input("variance");
    const Tensor* gamma = ctx.optional("gamma");
    const Tensor* beta = ctx.optional("beta");
    const float eps = ctx.floatParam("epsilon", 1e-5f);
    const std::int64_t c = x.dim(1);
    checkPerChannel(ctx, &mean, c, "mean");
    checkPerChannel(ctx, &variance, c, "variance");
    checkPerChannel(ctx, gamma, c, "gamma");
    checkPerChannel(ctx, beta, c, "beta");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const std::int64_t inner = c == 0 ? 0 : x.count() / (x.dim(0) * c);
    const std::int64_t planes = x.dim(0) * c;
    // The third argument falls as planes grow: inner 4096 gives 4, and anything above 16384 gives
    // 1. The inner max keeps an empty plane from dividing by zero.
    parallelRange(ctx, planes, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(inner, 1)), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            // Planes are numbered batch first, then channel: with c = 3, plane 7 is batch 2,
            // channel 1.
            const std::int64_t ch = plane % c;
            const float scale = paramAt(gamma, ch, 1.0f) / std::sqrt(paramAt(&variance, ch, 1.0f) + eps);
            // Uses the scale just computed, because the mean has to be scaled along with x once
            // the subtraction is folded in.
            const float shift = paramAt(beta, ch, 0.0f) - paramAt(&mean, ch, 0.0f) * scale;
            const float* src = x.f() + plane * inner;
            float* dst = out.f() + plane * inner;
            for (std::int64_t k = 0; k < inner; ++k) dst[k] = src[k] * scale + shift;
        }
    });
}

// Normalises each of `groups` contiguous runs of `length` values, gamma and beta (when given)
// holding one value per position of a run.
void normaliseRows(const OpContext& ctx, const float* src, float* dst, std::int64_t groups, std::int64_t length, float eps,
                   const Tensor* gamma, const Tensor* beta) {
    const float* g = gamma ? gamma->f() : nullptr;
    const float* b = beta ? beta->f() : nullptr;
    parallelRange(ctx, groups, std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(length, 1)), [&](std::int64_t begin, std::int64_t end) {
        // Groups share no output, so the split between threads does not matter; g and b restart at
        // position 0 for every group.
        for (std::int64_t grp = begin; grp < end; ++grp) vectormath::normalise(src + grp * length, dst + grp * length, length, eps, g, b);
    });
}

// Takes no mean or variance operand, unlike batchNormOp: each plane of one batch entry and one
// channel is normalised by itself, then given its channel's gamma and beta as scalars.
void instanceNormOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 3) ctx.fail("x must be float [N, C, *D]");
    const Tensor* gamma = ctx.optional("gamma");
    const Tensor* beta = ctx.optional("beta");
    const std::int64_t c = x.dim(1);
    // A single shared value is refused here, except when c is 1, because the loop indexes gamma
    // and beta by channel directly instead of going through paramAt.
    if ((gamma && gamma->count() != c) || (beta && beta->count() != c)) ctx.fail("gamma and beta need one value per channel");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const std::int64_t inner = c == 0 ? 0 : x.count() / (x.dim(0) * c);
    const float eps = ctx.floatParam("epsilon", 1e-5f);
    parallelRange(ctx, x.dim(0) * c, std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(inner, 1)), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t plane = begin; plane < end; ++plane) {
            const std::int64_t channel = plane % c;
            vectormath::normalise(x.f() + plane * inner, out.f() + plane * inner, inner, eps, gamma ? gamma->f()[channel] : 1.0f,
                                  beta ? beta->f()[channel] : 0.0f);
        }
    });
}

// Reduces any choice of axes to normaliseRows over contiguous runs. When the chosen axes are
// already last, x is read directly; otherwise it is permuted into a temporary, normalised there
// and scattered back.
void layerNormOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32) ctx.fail("x must be float");
    const Tensor* gamma = ctx.optional("gamma");
    const Tensor* beta = ctx.optional("beta");
    const float eps = ctx.floatParam("epsilon", 1e-5f);
    bool present = false;
    const Dims axesParam = ctx.intsParam("axes", &present);
    std::array<bool, Dims::capacity> normalised{};
    // Without an axes parameter every axis is normalised. A list that is given but empty marks
    // none, which leaves runs of length 1.
    for (int k = 0; k < x.rank(); ++k) normalised[static_cast<std::size_t>(k)] = !present;
    // Flags rather than a list, so an axis named twice, say as 2 and -1 at rank 3, multiplies
    // length only once.
    for (std::int64_t a : axesParam) normalised[static_cast<std::size_t>(ctx.axis(a, x.rank()))] = true;
    std::int64_t length = 1;
    Dims normShape;
    for (int k = 0; k < x.rank(); ++k) {
        if (normalised[static_cast<std::size_t>(k)]) {
            length *= x.dim(k);
            normShape.push_back(x.dim(k));
        }
    }
    if ((gamma && gamma->count() != length) || (beta && beta->count() != length)) ctx.fail("gamma and beta need the shape of the normalised axes");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    // The output already has its shape at this point; returning here also protects the divisions
    // by length below.
    if (x.count() == 0 || length == 0) return;
    // Bring the normalised axes last when they are not already.
    int firstNormalised = x.rank();
    // Walking back from the last axis, each normalised axis must sit directly before the one found
    // previously. At rank 4, axes 2 and 3 pass, while 1 and 3 fail at axis 1, where
    // firstNormalised is 3 and not 2.
    bool trailing = true;
    for (int k = x.rank() - 1; k >= 0; --k) {
        if (normalised[static_cast<std::size_t>(k)]) {
            if (firstNormalised != k + 1) trailing = false;
            firstNormalised = k;
        }
    }
    if (trailing) {
        normaliseRows(ctx, x.f(), out.f(), x.count() / length, length, eps, gamma, beta);
        return;
    }
    Dims perm, permShape;
    // The first pass collects the kept axes, the second the normalised ones, each in ascending
    // order, so gamma and beta keep their layout. Rank 3 with axis 1 gives perm [0, 2, 1].
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < x.rank(); ++k) {
            if (normalised[static_cast<std::size_t>(k)] == (pass == 1)) perm.push_back(k);
        }
    }
    const Dims strides = contiguousStrides(x.shape());
    Dims src;
    // Shape [2, 3, 4] has strides [12, 4, 1]; perm [0, 2, 1] turns them into shape [2, 4, 3] read
    // with strides [12, 1, 4].
    for (std::int64_t p : perm) {
        permShape.push_back(x.dim(static_cast<int>(p)));
        src.push_back(strides[static_cast<int>(p)]);
    }
    thread_local Tensor moved, normed;  // reused across calls
    stridedCopy(ctx, x, 0, src, permShape, moved);
    normed.reset(DType::float32, permShape);
    // The buffer pointers are taken on the calling thread, so workers use this thread's moved and
    // normed rather than their own.
    normaliseRows(ctx, moved.f(), normed.f(), x.count() / length, length, eps, gamma, beta);
    // Scatter back: out[perm index] = normed.
    const Dims movedStrides = contiguousStrides(permShape);
    for (std::int64_t o = 0; o < x.count(); ++o) {
        // Splits o into coordinates of x, last axis first, and weighs each by the stride its axis
        // has in the permuted layout. For the [2, 3, 4] case above, o = 18 is [1, 1, 2] and at =
        // 12 + 2 * 3 + 1 = 19.
        std::int64_t rest = o, at = 0;
        for (int k = x.rank() - 1; k >= 0; --k) {
            const std::int64_t c = rest % x.dim(k);
            rest /= x.dim(k);
            for (int q = 0; q < perm.size(); ++q) {
                if (perm[q] == k) at += c * movedStrides[q];
            }
        }
        out.f()[o] = normed.f()[at];
    }
}

// Treats the last three axes, or all of them at lower rank, as one vector and divides it by its
// Euclidean length; the axes before them count separate vectors.
void l2NormOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 1) ctx.fail("x must be float");
    const float eps = ctx.floatParam("epsilon", 1e-6f);
    const int axes = std::min(3, x.rank());
    std::int64_t length = 1;
    for (int k = x.rank() - axes; k < x.rank(); ++k) length *= x.dim(k);
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const std::int64_t groups = length == 0 ? 0 : x.count() / length;
    for (std::int64_t g = 0; g < groups; ++g) {
        // Summing in double keeps large float squares from overflowing. With a positive eps an
        // all-zero vector stays zero instead of dividing by zero; values 3 and 4 give 25 and
        // become about 0.6 and 0.8.
        double sq = 0;
        for (std::int64_t k = 0; k < length; ++k) sq += static_cast<double>(x.f()[g * length + k]) * x.f()[g * length + k];
        const auto inv = static_cast<float>(1.0 / std::sqrt(sq + eps));
        for (std::int64_t k = 0; k < length; ++k) out.f()[g * length + k] = x.f()[g * length + k] * inv;
    }
}

// Divides each value by (k + alpha / size * sum of squares) ^ beta, the sum running over
// neighbouring channels at the same position.
void localResponseNormOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 3) ctx.fail("x must be float [N, C, *D]");
    const std::int64_t size = ctx.intParam("size", 1);
    if (size < 1) ctx.fail("size must be positive");
    const float alpha = ctx.floatParam("alpha", 1e-4f), beta = ctx.floatParam("beta", 0.75f), k = ctx.floatParam("k", 1.0f);
    const std::int64_t c = x.dim(1), inner = c == 0 ? 0 : x.count() / (x.dim(0) * c);
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    for (std::int64_t n = 0; n < x.dim(0); ++n) {
        for (std::int64_t ch = 0; ch < c; ++ch) {
            // An even size reaches one channel further down than up: size 4 covers ch - 2 to ch +
            // 1. Near the edges the window is cut, yet alpha is still divided by the full size.
            const std::int64_t lo = std::max<std::int64_t>(0, ch - size / 2), hi = std::min(c - 1, ch + (size - 1) / 2);
            for (std::int64_t i = 0; i < inner; ++i) {
                double sq = 0;
                for (std::int64_t j = lo; j <= hi; ++j) sq += static_cast<double>(x.f()[(n * c + j) * inner + i]) * x.f()[(n * c + j) * inner + i];
                const std::int64_t at = (n * c + ch) * inner + i;
                out.f()[at] = static_cast<float>(x.f()[at] / std::pow(k + alpha / static_cast<double>(size) * sq, beta));
            }
        }
    }
}

}  // namespace

void registerNormalizationOps(OpRegistry& r) {
    r.add("batch_norm", batchNormOp);
    r.add("instance_norm", instanceNormOp);
    r.add("layer_norm", layerNormOp);
    r.add("l2_norm", l2NormOp);
    r.add("local_response_norm", localResponseNormOp);
}

}  // namespace coreml
