/*
 * Checks ChatterboxSynthesizer::sample on small logits whose result can be worked out on paper.
 * Where the drawn token matters, sampleOnce builds a generator whose next uniform is a chosen
 * number; the other tests seed a generator directly and look at what sample left in the logits or
 * in the generator's state. sample changes the logits in place, so every call gets a vector of its
 * own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"

namespace sonwright {
namespace {

// A generator whose next uniform draw is exactly `u` (u a multiple of 2^-53).
SplitMix64 generatorDrawing(double u) {
    // Search a seed whose first output has the wanted top bits is impractical; instead step a
    // copy: SplitMix64 is a bijection on its state, so pick the state by inverting the mixer.
    const auto target = static_cast<std::uint64_t>(u * 0x1p53) << 11;
    auto z = target;
    // Undoes the mixer's steps from last to first. x ^= x >> 31 is undone by xoring in the shifts
    // by 31 and 62; a third shift, by 93, would leave nothing of 64 bits. The shifts by 27 and 30
    // need two terms for the same reason.
    z ^= z >> 31 ^ z >> 62;
    z *= 0x319642B2D24D8EC3ULL;  // inverse of 0x94D049BB133111EB
    z ^= z >> 27 ^ z >> 54;
    z *= 0x96DE1B173F119089ULL;  // inverse of 0xBF58476D1CE4E5B9
    z ^= z >> 30 ^ z >> 60;
    // The generator adds the increment before it mixes, so the state has to start one increment
    // short.
    return SplitMix64(z - SplitMix64::increment);
}

std::int64_t sampleOnce(std::vector<float> logits, double u, float temperature = 1.0F, float penalty = 1.0F,
                        float minP = 0.0F, float topP = 1.0F, std::vector<std::int64_t> generated = {}) {
    auto rng = generatorDrawing(u);
    return ChatterboxSynthesizer::sample(logits, generated, temperature, penalty, minP, topP, rng);
}

TEST(ChatterboxSampler, TheTestGeneratorDrawsTheWantedUniform) {
    for (const double u : {0.0, 0.25, 0.5, 0.5 + 0x1p-53, 0.999}) {
        auto rng = generatorDrawing(u);
        EXPECT_EQ(rng.nextUniform(), std::ldexp(std::floor(std::ldexp(u, 53)), -53));
    }
}

TEST(ChatterboxSampler, PenaltyOverDistinctIdsAndTheTemperatureFloor) {
    std::vector<float> logits{3.0F, -3.0F, 1.0F, 0.0F};
    SplitMix64 rng(1);
    // Positive logits are divided by the penalty and negative ones multiplied: 3 / 2 = 1.5 and -3
    // × 2 = -6. Tokens 2 and 3 were not generated and keep their values.
    ChatterboxSynthesizer::sample(logits, {0, 1, 0, 0, 0, 0}, 1.0F, 2.0F, 0.0F, 1.0F, rng);
    EXPECT_THAT(logits, testing::ElementsAre(1.5F, -6.0F, 1.0F, 0.0F)) << "token 0 seen five times, penalised once";

    for (const float temperature : {0.0F, 1e-7F, 1e-6F}) {
        std::vector<float> scaled{1.0F, -2.0F};
        ChatterboxSynthesizer::sample(scaled, {}, temperature, 1.0F, 0.0F, 1.0F, rng);
        // A temperature below 1e-6 counts as 1e-6, so all three give the same factor.
        EXPECT_THAT(scaled, testing::ElementsAre(1.0F * (1.0F / 1e-6F), -2.0F * (1.0F / 1e-6F))) << temperature;
    }
    std::vector<float> untouched{0.3F, -0.7F};
    ChatterboxSynthesizer::sample(untouched, {0, 1}, 1.0F, 1.0F, 0.0F, 1.0F, rng);
    EXPECT_THAT(untouched, testing::ElementsAre(0.3F, -0.7F));
}

TEST(ChatterboxSampler, DrawsByCumulativeSumAfterTheCuts) {
    const float ln = std::log(2.0F);
    // The first token whose cumulative sum reaches u is drawn, so u = 0.5 still belongs to token 0
    // of two equal ones. With four equal probabilities of 0.25, top-p 0.5 leaves tokens 0 and 1,
    // and u = 0.6 passes the first.
    const struct {
        const char* what;
        std::vector<float> logits;
        double u;
        float minP;
        float topP;
        std::int64_t expected;
    } cases[] = {
        {"[0.5, 0.5], u 0.5", {0.0F, 0.0F}, 0.5, 0.0F, 1.0F, 0},
        {"[0.5, 0.5], u just above 0.5", {0.0F, 0.0F}, 0.5 + 0x1p-24, 0.0F, 1.0F, 1},
        {"a forced stop", {-32768.0F, -32768.0F, 32768.0F, -32768.0F}, 0.999, 0.05F, 1.0F, 2},
        {"top-p 0 keeps the first maximum", {0.0F, 1.0F, 1.0F, 0.5F}, 0.999, 0.0F, 0.0F, 1},
        {"top-p 1 is skipped", {0.0F, 1.0F, 1.0F, 0.5F}, 0.999, 0.0F, 1.0F, 3},
        // Probabilities 0.6, 0.3, 0.075, 0.025: min-p 0.05 cuts below 0.03, so the last goes.
        {"min-p 0.05 at a top of 0.6", {std::log(0.6F), std::log(0.3F), std::log(0.075F), std::log(0.025F)}, 0.999,
         0.05F, 1.0F, 2},
        {"top-p 0.9 keeps the two largest", {std::log(0.6F), std::log(0.3F), std::log(0.075F), std::log(0.025F)}, 0.999,
         0.0F, 0.85F, 1},
        {"equal probabilities keep index order in top-p", {ln, ln, ln, ln}, 0.6, 0.0F, 0.5F, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sampleOnce(c.logits, c.u, 1.0F, 1.0F, c.minP, c.topP), c.expected);
    }
}

TEST(ChatterboxSampler, EmptyAndNonNumericLogitsStayDefinedAndDrawOnce) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<float> logits;
        float minP;
        float topP;
    } cases[] = {
        {"empty", {}, 0.05F, 0.9F},
        {"all NaN", std::vector<float>(8194, nan), 0.05F, 0.9F},
        {"NaN among numbers", {nan, 1.0F, nan, 2.0F, nan}, 0.0F, 0.5F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SplitMix64 rng(42);
        auto logits = c.logits;
        const auto token = ChatterboxSynthesizer::sample(logits, {0, 1}, 0.8F, 2.0F, c.minP, c.topP, rng);
        EXPECT_GE(token, 0);
        // The max keeps the upper bound at 0 for empty logits, where size - 1 would be -1.
        EXPECT_LE(token, std::max<std::int64_t>(0, static_cast<std::int64_t>(c.logits.size()) - 1));
        // A second generator, stepped once from the same seed, shows that sample draws exactly
        // once even on empty input.
        SplitMix64 once(42);
        once.next();
        EXPECT_EQ(rng.state, once.state);
        if (c.logits.empty()) {
            EXPECT_EQ(token, 0);
        }
    }
}

}  // namespace
}  // namespace sonwright
