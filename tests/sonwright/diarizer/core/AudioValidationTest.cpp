/*
 * Checks which audio clips and which embeddings pass validation. Clips of constant amplitude are
 * compared with a whole expected result, so the verdict, the duration and the issue list are
 * checked together. One embedding is then altered step by step, so the order of those expectations
 * matters.
 */
#include "sonwright/diarizer/core/AudioValidation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <vector>

namespace {

using sonwright::AudioValidation;
using sonwright::AudioValidationResult;

constexpr const char* tooShort = "Audio too short (minimum 1 second)";
constexpr const char* tooQuiet = "Audio too quiet or silent";

TEST(AudioValidation, ReportsEveryIssueInOrder) {
    static_assert(std::is_empty_v<AudioValidation>);
    struct Case {
        std::size_t count;
        float amplitude;
        AudioValidationResult expected;
    };
    // Durations assume 16000 samples a second, so 15999 samples fall just short. The case at -0.02
    // shows that loudness ignores the sign.
    const Case cases[] = {
        {0, 0.0f, {false, 0.0f, {tooShort, "No audio data", tooQuiet}}},
        {16000, 0.5f, {true, 1.0f, {}}},
        {15999, 0.5f, {false, 15999.0f / 16000.0f, {tooShort}}},
        {32000, 0.005f, {false, 2.0f, {tooQuiet}}},
        {32000, -0.02f, {true, 2.0f, {}}},
        {8000, 0.0f, {false, 0.5f, {tooShort, tooQuiet}}},
    };
    for (const auto& c : cases) {
        const std::vector<float> samples(c.count, c.amplitude);
        EXPECT_EQ(AudioValidation{}.validateAudio(samples), c.expected) << c.count << " x " << c.amplitude;
    }
}

TEST(AudioValidation, EmbeddingNeedsFiniteValuesAndANormAboveOneTenth) {
    std::vector<float> single(256, 0.0f);
    EXPECT_FALSE(AudioValidation{}.validateEmbedding(single));
    single[17] = 0.2f;
    EXPECT_TRUE(AudioValidation{}.validateEmbedding(single));
    // Index 17 still holds 0.2, so only the NaN can cause the refusal.
    single[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(AudioValidation{}.validateEmbedding(single));
    // An infinite value gives an infinite norm, which is above any limit, so a norm test alone
    // would accept it.
    single[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(AudioValidation{}.validateEmbedding(single));
    // The norm of [0.1] in 32-bit float is exactly the limit, which is not enough.
    EXPECT_FALSE(AudioValidation{}.validateEmbedding(std::vector<float>{0.1f}));
    EXPECT_FALSE(AudioValidation{}.validateEmbedding(std::vector<float>{}));
}

}  // namespace
