/*
 * Checks how NeuTtsSynthesizer::sampleTopK picks a token id from a score vector and what it does
 * to the generator passed in. Expected ids are either recomputed from a second SplitMix64 with the
 * same seed, or fixed by inputs that leave one possible answer whatever the seed. The generator
 * state is compared after draws, after a fallback and after failures, because equal seeds can only
 * reproduce a sequence of draws if the number of steps taken is predictable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using SynthesisError = NeuTtsSynthesizer::SynthesisError;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Each call gets a fresh generator, so the result depends on the arguments alone and not on
// earlier draws.
std::int64_t draw(const std::vector<float>& logits, std::int64_t k, float temperature,
                  std::optional<std::int64_t> excluding, std::uint64_t seed) {
    SplitMix64 rng(seed);
    return NeuTtsSynthesizer::sampleTopK(logits, k, temperature, excluding, rng);
}

TEST(NeuTtsSamplerTest, OneUniformWalksTheSlotsInSlotOrder) {
    // {1, 5, 3} with k 2: id 2 overwrites id 0 in slot 0, so slot 0 (weight e^-2 of e^0)
    // is walked before the stronger id 1 in slot 1.
    const std::vector<float> logits = {1.0f, 5.0f, 3.0f};
    // Relative to the best score 5, slot 0 weighs e^(3-5) = 0.135 and slot 1 weighs 1, so slot 0
    // covers u up to 0.135 / 1.135 = 0.119.
    const float slot0 = std::exp(-2.0f) / (std::exp(-2.0f) + 1.0f);
    std::set<std::int64_t> seen;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        SplitMix64 reference(seed);
        const auto u = static_cast<float>(reference.nextUniform());
        SplitMix64 rng(seed);
        const auto id = NeuTtsSynthesizer::sampleTopK(logits, 2, 1.0f, std::nullopt, rng);
        // A u exactly equal to slot 0's share still belongs to slot 0, hence <= and not <.
        EXPECT_EQ(id, u - slot0 <= 0.0f ? 2 : 1) << "seed " << seed;
        EXPECT_EQ(rng.state, reference.state) << "one step per draw";
        seen.insert(id);
    }
    // Keeps the loop from passing on one branch alone: the 200 seeds must reach both slots.
    EXPECT_EQ(seen, (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(draw(logits, 2, 1.0f, std::nullopt, 7), draw(logits, 2, 1.0f, std::nullopt, 7));
}

TEST(NeuTtsSamplerTest, DeterministicDraws) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::int64_t k;
        float temperature;
        std::optional<std::int64_t> excluding;
        std::int64_t expected;
    };
    // Each row has one possible answer, so it must hold for every seed. The rows with an exclusion
    // also fix the order of work: with k 1 and the best id excluded, id 2 can only come out if the
    // exclusion is applied before the slots are filled.
    const Case cases[] = {
        {"top-k 1 takes the first of tied best scores", {1, 3, 3, 2}, 1, 1.0f, std::nullopt, 1},
        {"an excluded best id is never drawn", {1, 9, 3, 2}, 1, 1.0f, 1, 2},
        {"excluded even when it alone would be the k best", {0, 9, 8.9f}, 2, 0.0f, 1, 2},
        {"temperature 0 collapses onto the best score", {0, 5, 4.99f, 1}, 4, 0.0f, std::nullopt, 1},
        {"a negative temperature acts like 0", {0, 5, 4.99f, 1}, 4, -3.0f, std::nullopt, 1},
        {"NaN scores never enter", {nan, 2, nan, nan}, 3, 1.0f, std::nullopt, 1},
        {"k above the vocabulary is clamped", {nan, -1}, 50, 1.0f, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
            EXPECT_EQ(draw(c.logits, c.k, c.temperature, c.excluding, seed), c.expected) << c.name << ", seed " << seed;
        }
    }
    // Even a draw that has one candidate takes its step of the generator.
    SplitMix64 rng(0);
    NeuTtsSynthesizer::sampleTopK(std::vector<float>{1, 3}, 1, 1.0f, std::nullopt, rng);
    EXPECT_EQ(rng.state, SplitMix64::increment);
}

TEST(NeuTtsSamplerTest, UnusableWeightsReturnSlotZeroWithoutAdvancing) {
    SplitMix64 rng(0);
    const std::vector<float> logits = {1.0f, inf, 2.0f};  // inf - inf makes every weight NaN
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, 1.0f, std::nullopt, rng), 0);
    // The state is still the seed, so this fallback takes no step, unlike a draw with a single
    // usable candidate.
    EXPECT_EQ(rng.state, 0U);
}

TEST(NeuTtsSamplerTest, NoCandidateOrNoSlotFailsInsteadOfDrawingAnEmptySlot) {
    SplitMix64 rng(5);
    const std::vector<float> allNaN = {nan, nan, nan};
    EXPECT_THAT([&] { NeuTtsSynthesizer::sampleTopK(allNaN, 2, 1.0f, std::nullopt, rng); },
                testsupport::ThrowsKind<SynthesisError>(SynthesisError::Kind::noCandidate));
    // With id 1 excluded, only NaN and minus infinity remain, and neither counts as a candidate.
    const std::vector<float> onlyExcluded = {nan, 4.0f, -inf};
    EXPECT_THAT([&] { NeuTtsSynthesizer::sampleTopK(onlyExcluded, 2, 1.0f, 1, rng); },
                testsupport::ThrowsKind<SynthesisError>(SynthesisError::Kind::noCandidate));
    // Id 1 is allowed here, so k = 0 is the one reason left to fail.
    EXPECT_THAT([&] { NeuTtsSynthesizer::sampleTopK(onlyExcluded, 0, 1.0f, std::nullopt, rng); },
                testsupport::ThrowsKind<SynthesisError>(SynthesisError::Kind::invalidTopK));
    EXPECT_EQ(rng.state, 5U);
    EXPECT_STREQ(SynthesisError::invalidTopK(0).what(), "topK must be at least 1 (got 0)");
    EXPECT_STREQ(SynthesisError::missingOutput("unexpected dataType 131104").what(),
                 "Model output 'unexpected dataType 131104' missing or has unexpected type");
}

}  // namespace
}  // namespace sonwright
