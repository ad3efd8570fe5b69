// random_uniform, random_normal, random_bernoulli and random_categorical. A seed of −1 draws
// from a per-thread generator seeded once; any other seed restarts a generator per call, so
// seeded models repeat their draws. (The generator differs from other runtimes, so draws
// never match theirs bit for bit.)

#include <cmath>
#include <random>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Calls f once with the engine that the seed parameter selects. The engine goes in by reference,
// so the draws f makes advance it. Every negative seed, not just -1, leads to the per-thread
// engine.
template <typename F>
void withEngine(const OpContext& ctx, F&& f) {
    const std::int64_t seed = ctx.intParam("seed", -1);
    if (seed >= 0) {
        // The seed is cut to 32 bits, so 5 and 4294967301 give the same draws.
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        f(engine);
        return;
    }
    // Threads share no generator state and need no lock. The engine carries on from one call to
    // the next, so successive unseeded calls on a thread differ.
    thread_local std::mt19937 engine(std::random_device{}());
    f(engine);
}

Dims shapeInput(const OpContext& ctx) {
    const Tensor& t = ctx.input("shape");
    Dims shape;
    // Checked before the loop because a Dims holds no more than its capacity. A size of zero
    // passes and gives an empty output.
    if (t.count() > Dims::capacity) ctx.fail("shape has too many entries");
    for (std::int64_t k = 0; k < t.count(); ++k) {
        const auto d = static_cast<std::int64_t>(t.valueAt(k));
        if (d < 0) ctx.fail("negative size in shape");
        shape.push_back(d);
    }
    return shape;
}

void uniformOp(OpContext& ctx) {
    const float low = ctx.floatParam("low", 0.0f), high = ctx.floatParam("high", 1.0f);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shapeInput(ctx));
    withEngine(ctx, [&](std::mt19937& engine) {
        std::uniform_real_distribution<float> dist(low, high);
        for (std::int64_t k = 0; k < out.count(); ++k) out.f()[k] = dist(engine);
    });
}

void normalOp(OpContext& ctx) {
    const float mean = ctx.floatParam("mean", 0.0f), stddev = ctx.floatParam("stddev", 1.0f);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shapeInput(ctx));
    withEngine(ctx, [&](std::mt19937& engine) {
        // The distribution is made anew per call because it may keep a spare value between draws;
        // a leftover from an earlier call would break the repeatability of seeded models.
        std::normal_distribution<float> dist(mean, stddev);
        for (std::int64_t k = 0; k < out.count(); ++k) out.f()[k] = dist(engine);
    });
}

void bernoulliOp(OpContext& ctx) {
    const float prob = ctx.floatParam("prob", 0.5f);
    Tensor& out = ctx.output();
    out.reset(DType::float32, shapeInput(ctx));
    withEngine(ctx, [&](std::mt19937& engine) {
        std::uniform_real_distribution<float> dist(0.0f, 1.0f);
        // The strict comparison makes prob = 0 give zeros throughout. With prob = 0.5, a draw of
        // 0.3 gives 1 and a draw of 0.5 gives 0.
        for (std::int64_t k = 0; k < out.count(); ++k) out.f()[k] = dist(engine) < prob ? 1.0f : 0.0f;
    });
}

// Draws `size` class indices per row of x's last axis (logits or probabilities).
void categoricalOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.dtype() != DType::float32 || x.rank() < 1) ctx.fail("x must be float with rank >= 1");
    const bool logits = ctx.stringParam("mode", "logits") == "logits";
    const std::int64_t size = ctx.intParam("size", 1);
    if (size < 1) ctx.fail("size must be positive");
    // The test for zero classes avoids a division by zero and leaves no rows to draw for.
    const std::int64_t classes = x.dim(-1), rows = classes == 0 ? 0 : x.count() / classes;
    Dims shape = x.shape();
    shape[shape.size() - 1] = size;
    Tensor& out = ctx.output();
    out.reset(DType::float32, shape);
    withEngine(ctx, [&](std::mt19937& engine) {
        std::uniform_real_distribution<double> dist(0.0, 1.0);
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* row = x.f() + r * classes;
            double m = -INFINITY, total = 0;
            if (logits) {
                // Subtracting the largest logit makes the largest weight exp(0) = 1, so the
                // exponentials cannot overflow: logits 1000 and 999 become weights 1 and about
                // 0.37.
                for (std::int64_t c = 0; c < classes; ++c) m = std::max(m, static_cast<double>(row[c]));
            }
            // Weights need not add up to 1, since the draw is scaled by their total. In
            // probability mode a negative entry counts as zero.
            const auto weight = [&](std::int64_t c) { return logits ? std::exp(row[c] - m) : std::max(0.0, static_cast<double>(row[c])); };
            for (std::int64_t c = 0; c < classes; ++c) total += weight(c);
            for (std::int64_t s = 0; s < size; ++s) {
                double target = dist(engine) * total;
                // The class whose running sum passes the target is picked: weights 1, 2, 1 and a
                // draw of 0.5 give target 2, then 1, then -1, so class 1. The last class is the
                // default in case rounding leaves the target at zero or above after the whole row.
                std::int64_t pick = classes - 1;
                for (std::int64_t c = 0; c < classes; ++c) {
                    target -= weight(c);
                    if (target < 0) {
                        pick = c;
                        break;
                    }
                }
                out.f()[r * size + s] = static_cast<float>(pick);
            }
        }
    });
}

}  // namespace

void registerRandomOps(OpRegistry& r) {
    r.add("random_uniform", uniformOp);
    r.add("random_normal", normalOp);
    r.add("random_bernoulli", bernoulliOp);
    r.add("random_categorical", categoricalOp);
}

}  // namespace coreml
