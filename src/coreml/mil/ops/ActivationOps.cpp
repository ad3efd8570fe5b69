// Activation functions.

#include <cmath>

#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// Sizes the output like the float operand x and runs body(x, out, begin, end) over its
// elements, in parallel ranges.
template <typename Body>
void overElements(OpContext& ctx, Body body) {
    // The dtype test must precede x.f(), since the bodies read the elements as floats.
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32) ctx.fail("operand must be float");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const float* px = x.f();
    float* po = out.f();
    // The body receives the base pointers and absolute indices, and writes only its own range, so
    // ranges need no locking. It refers to locals of this function, so parallelRange must not
    // return before every range is done.
    parallelRange(ctx, x.count(), 16384, [&](std::int64_t s, std::int64_t e) { body(px, po, s, e); });
}

// For functions of one element that have no row kernel; f may run on several threads at once, so
// it must not change shared state.
template <typename F>
void activate(OpContext& ctx, F f) {
    overElements(ctx, [&](const float* px, float* po, std::int64_t s, std::int64_t e) {
        for (std::int64_t k = s; k < e; ++k) po[k] = f(px[k]);
    });
}

// The vectorised row kernels, over contiguous runs.
void activateRuns(OpContext& ctx, void (*kernel)(const float*, float*, std::int64_t)) {
    // Row kernels count from zero, so both pointers are moved to the range's start and the length
    // is passed: s = 16384 and e = 20000 give a run of 3616 elements.
    overElements(ctx, [&](const float* px, float* po, std::int64_t s, std::int64_t e) { kernel(px + s, po + s, e - s); });
}

// Scalar form, used by gelu's sigmoid approximation; the sigmoid op itself runs the row kernel.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
// Equals log(1 + exp(v)), rearranged so that the exponent is never positive. For v = 100 the
// direct form would overflow a float, while this gives 100 + log1p(exp(-100)), which is 100.
float softplus(float v) { return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))); }

void relu6Op(OpContext& ctx) { activate(ctx, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }); }
void sigmoidOp(OpContext& ctx) { activateRuns(ctx, vectormath::sigmoid); }
void siluOp(OpContext& ctx) { activateRuns(ctx, vectormath::silu); }
void reluOp(OpContext& ctx) { activateRuns(ctx, vectormath::relu); }
void softplusOp(OpContext& ctx) { activate(ctx, softplus); }
// The denominator is at least 1, so there is no division by zero; 3 maps to 0.75.
void softsignOp(OpContext& ctx) { activate(ctx, [](float v) { return v / (1.0f + std::fabs(v)); }); }

void geluOp(OpContext& ctx) {
    // The mode is resolved once, before any element is processed, so the loops carry no string
    // comparison. For v = 1 the three forms give about 0.8413, 0.8412 and 0.8458.
    const std::string_view mode = ctx.stringParam("mode", "EXACT");
    if (mode == "EXACT") {
        activate(ctx, [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); });
    } else if (mode == "TANH_APPROXIMATION") {
        activate(ctx, [](float v) {
            return 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
        });
    } else if (mode == "SIGMOID_APPROXIMATION") {
        activate(ctx, [](float v) { return v * sigmoid(1.702f * v); });
    } else {
        // Thrown before the output is sized, and with its own kind, so that an unknown mode is
        // reported as unsupported.
        throw MilError(MilError::Kind::unsupportedOperation, "gelu: mode '" + std::string(mode) + "' is not supported");
    }
}

void eluOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 1.0f);
    // Calls overElements directly because the kernel pointer taken by activateRuns has no place
    // for alpha.
    overElements(ctx, [a](const float* px, float* po, std::int64_t s, std::int64_t e) { vectormath::elu(px + s, po + s, e - s, a); });
}

void leakyReluOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 0.01f);
    activate(ctx, [a](float v) { return v >= 0 ? v : a * v; });
}

void thresholdedReluOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 1.0f);
    // The threshold is inclusive and the value passes unshifted: with alpha 1, an input of 1 stays
    // 1 and 0.99 becomes 0.
    activate(ctx, [a](float v) { return v >= a ? v : 0.0f; });
}

void sigmoidHardOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 0.2f);
    const float b = ctx.floatParam("beta", 0.5f);
    // With the default slope and offset the result is 0 up to -2.5, 1 from 2.5 on, and 0.7 at v =
    // 1.
    activate(ctx, [a, b](float v) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
}

void linearActivationOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 1.0f);
    const float b = ctx.floatParam("beta", 0.0f);
    // The defaults leave the input unchanged.
    activate(ctx, [a, b](float v) { return a * v + b; });
}

void scaledTanhOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 1.0f);
    const float b = ctx.floatParam("beta", 1.0f);
    activate(ctx, [a, b](float v) { return a * std::tanh(b * v); });
}

void clampedReluOp(OpContext& ctx) {
    const float a = ctx.floatParam("alpha", 0.0f);
    const float b = ctx.floatParam("beta", 6.0f);
    // The upper bound applies to the negative side too, because a negative alpha turns negative
    // inputs positive: alpha -1 and beta 6 map -10 to 6.
    activate(ctx, [a, b](float v) { return v >= 0 ? std::min(b, v) : std::min(b, a * v); });
}

// Per-channel (axis 1) activations with parameter vectors.
template <typename F>
void perChannel(OpContext& ctx, F f) {
    const Tensor& x = ctx.input("x");
    const Tensor& alpha = ctx.input("alpha");
    const Tensor* beta = ctx.optional("beta");
    if (x.dtype() != DType::float32 || x.rank() < 2) ctx.fail("x must be float with a channel axis");
    const std::int64_t channels = x.dim(1);
    // A parameter with a single value serves all channels; otherwise channel c picks its own.
    const auto param = [&](const Tensor& p, std::int64_t c) {
        return p.count() == 1 ? static_cast<float>(p.valueAt(0)) : static_cast<float>(p.valueAt(c));
    };
    // Must run before param() indexes by channel, which relies on these counts to stay in range.
    if ((alpha.count() != 1 && alpha.count() != channels) || (beta && beta->count() != 1 && beta->count() != channels))
        ctx.fail("parameters must have one value per channel");
    Tensor& out = ctx.output();
    out.reset(DType::float32, x.shape());
    const std::int64_t inner = channels == 0 ? 0 : x.count() / (x.dim(0) * channels);
    for (std::int64_t n = 0; n < x.dim(0); ++n) {
        for (std::int64_t c = 0; c < channels; ++c) {
            const float a = param(alpha, c);
            // prelu's function ignores b, so the 0 used when beta is absent has no effect there.
            const float b = beta ? param(*beta, c) : 0.0f;
            // Treats x as [batch, channel, rest] with the trailing axes flattened. For shape [2,
            // 3, 4, 5], inner is 120 / 6 = 20, and n = 1, c = 2 starts at (3 + 2) * 20 = 100.
            const std::int64_t base = (n * channels + c) * inner;
            for (std::int64_t k = 0; k < inner; ++k) out.f()[base + k] = f(x.f()[base + k], a, b);
        }
    }
}

void preluOp(OpContext& ctx) {
    perChannel(ctx, [](float v, float a, float) { return v > 0 ? v : a * v; });
}

void softplusParametricOp(OpContext& ctx) {
    // Beta scales the input and alpha the result: alpha 2 and beta 1 give 2 * 0.693 = 1.386 at v =
    // 0.
    perChannel(ctx, [](float v, float a, float b) { return a * softplus(b * v); });
}

}  // namespace

// The kernels above have internal linkage, so a new one can be reached by other code only once it
// is added here under its operation name.
void registerActivationOps(OpRegistry& r) {
    r.add("relu", reluOp);
    r.add("relu6", relu6Op);
    r.add("sigmoid", sigmoidOp);
    r.add("silu", siluOp);
    r.add("softplus", softplusOp);
    r.add("softsign", softsignOp);
    r.add("gelu", geluOp);
    r.add("elu", eluOp);
    r.add("leaky_relu", leakyReluOp);
    r.add("thresholded_relu", thresholdedReluOp);
    r.add("sigmoid_hard", sigmoidHardOp);
    r.add("linear_activation", linearActivationOp);
    r.add("scaled_tanh", scaledTanhOp);
    r.add("clamped_relu", clampedReluOp);
    r.add("prelu", preluOp);
    r.add("softplus_parametric", softplusParametricOp);
}

}  // namespace coreml
