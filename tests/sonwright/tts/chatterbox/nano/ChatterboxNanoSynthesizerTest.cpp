/*
 * Tests the Nano synthesizer in two parts. The sampler is called directly on short score lists,
 * which it changes in place, so the tests can read off what each step cut or scaled. The whole
 * synthesis then runs over an in-process bundle whose script sets the token of each step and which
 * records its inputs. Those records follow the data from the prefill window through the decode
 * steps and the flow tokens to the vocoder and the samples.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "InProcessNano.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ErrorProperty;
using testsupport::InProcessNano;
using testsupport::ThrowsKind;

constexpr float nanoMinusInfinity = -std::numeric_limits<float>::infinity();

// Matches part of the message, so the cases need only name the tensor at fault.
auto nanoFailed(const std::string& message) {
    return ThrowsKind<ChatterboxError>(ChatterboxError::Kind::processingFailed,
                                       ErrorProperty(&ChatterboxError::message, testing::HasSubstr(message)));
}

auto nanoCounted(ChatterboxError::Kind kind, std::int64_t tokens, std::int64_t max) {
    return ThrowsKind<ChatterboxError>(kind, ErrorProperty(&ChatterboxError::tokens, tokens),
                                       ErrorProperty(&ChatterboxError::max, max));
}

// Takes the scores by reference so that the caller can inspect them after the draw. The fixed
// default seed makes two calls with equal scores and settings comparable.
std::int64_t nanoSample(std::vector<float>& scores, float temperature, std::int64_t topK, float topP, float penalty,
                        std::vector<std::int64_t> history = {}, std::uint64_t seed = 3) {
    SplitMix64 rng(seed);
    return ChatterboxNanoSynthesizer::sample(scores, history, temperature, topK, topP, penalty, rng);
}

// A temperature of 0 means no scaling here, not a division by zero or a greedy pick. The history
// holds all four ids, so a penalty that did anything would show in the scores.
TEST(ChatterboxNanoSampler, EachStepSwitchesOffAtItsNeutralSetting) {
    const std::vector<float> original{1.0F, -2.0F, 0.5F, 3.0F};
    const struct {
        const char* what;
        float temperature;
        std::int64_t topK;
        float topP;
        float penalty;
    } neutral[] = {
        {"temperature 0", 0.0F, 0, 1.0F, 1.0F},     {"temperature 1", 1.0F, 0, 1.0F, 1.0F},
        {"top-k equal to the count", 1.0F, 4, 1.0F, 1.0F}, {"top-k above", 1.0F, 6563, 1.0F, 1.0F},
        {"top-p 1", 1.0F, 0, 1.0F, 1.0F},           {"penalty 1", 1.0F, 0, 1.0F, 1.0F},
    };
    for (const auto& c : neutral) {
        SCOPED_TRACE(c.what);
        auto scores = original;
        const auto token = nanoSample(scores, c.temperature, c.topK, c.topP, c.penalty, {0, 1, 2, 3});
        EXPECT_EQ(scores, original);
        auto reference = original;
        EXPECT_EQ(token, nanoSample(reference, 1.0F, 0, 1.0F, 1.0F, {0, 1, 2, 3}));
    }
}

TEST(ChatterboxNanoSampler, TopKTopPAndThePenaltyOnSurvivors) {
    std::vector<float> tied{5.0F, 1.0F, 5.0F, 4.0F};
    // Top-k cuts by score, not by count: with k = 1 the cut-off is 5, and both entries equal to it
    // survive.
    nanoSample(tied, 1.0F, 1, 1.0F, 1.0F);
    EXPECT_THAT(tied, testing::ElementsAre(5.0F, nanoMinusInfinity, 5.0F, nanoMinusInfinity));

    // Weights e^0, e^-1, e^-2, …: the first two hold about 0.73 of the mass.
    std::vector<float> nucleus{0.0F, -1.0F, -2.0F, -3.0F};
    // The weights add up to about 1.55. The first holds 0.64 of that, short of 0.7, and the second
    // lifts it to 0.88, so the token that crosses the limit is kept and the rest are cut.
    nanoSample(nucleus, 1.0F, 0, 0.7F, 1.0F);
    EXPECT_THAT(nucleus, testing::ElementsAre(0.0F, -1.0F, nanoMinusInfinity, nanoMinusInfinity));

    std::vector<float> penalised{3.0F, -3.0F, 1.0F, 2.0F};
    // Id 1 falls to top-k and stays at minus infinity. Of the survivors, 3 and 1 are halved by the
    // penalty, while id 3 is not in the history and keeps its 2.
    nanoSample(penalised, 1.0F, 3, 1.0F, 2.0F, {0, 1, 1, 2});
    EXPECT_THAT(penalised, testing::ElementsAre(1.5F, nanoMinusInfinity, 0.5F, 2.0F)) << "id 1 was cut by top-k";

    std::vector<float> start(6563, 0.0F);
    start[6561] = 2.0F;
    nanoSample(start, 1.0F, 0, 1.0F, 2.0F, {6561});
    EXPECT_EQ(start[6561], 1.0F) << "the first history penalises the start token";

    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withNaN{nan, 1.0F, nan, 2.0F, nan};
    const auto token = nanoSample(withNaN, 0.8F, 2, 0.5F, 1.2F, {0, 1});
    // Only ids 1 and 3 have real scores, so a NaN entry must never be drawn.
    EXPECT_TRUE(token == 1 || token == 3);
    std::vector<float> allNaN(6563, nan);
    // With nothing left to draw from, the result is id 0 and not an index outside the list.
    EXPECT_EQ(nanoSample(allNaN, 0.8F, 1000, 0.95F, 1.2F), 0);
}

TEST(ChatterboxNanoSampler, DrawsOnceAndEqualSeedsAgree) {
    for (const auto seed : {1ULL, 2ULL, 99ULL}) {
        std::vector<float> a{0.1F, 0.2F, 0.3F}, b = a;
        EXPECT_EQ(nanoSample(a, 0.8F, 2, 0.9F, 1.2F, {0}, seed), nanoSample(b, 0.8F, 2, 0.9F, 1.2F, {0}, seed));
        SplitMix64 rng(seed), once(seed);
        std::vector<float> c{0.1F, 0.2F, 0.3F};
        ChatterboxNanoSynthesizer::sample(c, {}, 0.8F, 2, 0.9F, 1.2F, rng);
        once.next();
        // Exactly one random number is used per call, even when top-k and top-p cut entries, so
        // the generator's position depends only on the number of steps.
        EXPECT_EQ(rng.state, once.state);
    }
}

class ChatterboxNanoSynthesizerTest : public testing::Test {
protected:
    // Builds a new synthesizer on each call, so conditioningRows, promptTokens and the script take
    // effect when set before it.
    ChatterboxNanoSynthesizer::Result speak(const std::string& text = "a", std::uint64_t seed = 7) {
        return ChatterboxNanoSynthesizer(bundle.models(conditioningRows, promptTokens), bundle.dimensions())
            .synthesize(text, 0.8F, 1000, 0.95F, 1.2F, seed);
    }

    InProcessNano bundle;
    std::int64_t conditioningRows = 2;
    std::int64_t promptTokens = 3;
};

TEST_F(ChatterboxNanoSynthesizerTest, TextBudgetAndPrefillWindow) {
    conditioningRows = 5;
    // The window has 512 positions: 5 conditioning rows, 506 text ids and 1 start token fill it
    // exactly, so 507 ids are refused.
    EXPECT_NO_THROW(speak(InProcessNano::textOfIds(506)));
    EXPECT_EQ(bundle.recorded().prefillLength, 512);
    EXPECT_THAT([&] { speak(InProcessNano::textOfIds(507)); }, nanoCounted(ChatterboxError::Kind::textTooLong, 507, 506));

    conditioningRows = 2;
    speak("a a");
    const auto embeds = bundle.recorded().prefillEmbeds;
    // The embeddings are stored position by position, four values each.
    const auto at = [&](std::int64_t position, std::int64_t k) { return embeds[static_cast<std::size_t>(position * 4 + k)]; };
    // Two conditioning rows, two text ids and the start token; the positions after them up to 512
    // must be zero.
    EXPECT_EQ(bundle.recorded().prefillLength, 5);
    for (std::int64_t k = 0; k < 4; ++k) {
        EXPECT_EQ(at(0, k), 1000.0F);
        EXPECT_EQ(at(1, k), 1001.0F);
        EXPECT_EQ(at(2, k), 30.0F + k) << "text id 3, no position added";
        EXPECT_EQ(at(3, k), 20.0F + k);
        EXPECT_EQ(at(4, k), 6561.0F + 0.25F * k) << "the start row";
        for (std::int64_t p = 5; p < 512; ++p) ASSERT_EQ(at(p, k), 0.0F);
    }
}

TEST_F(ChatterboxNanoSynthesizerTest, TokensSilenceFlowAndVocoder) {
    // 90 speech tokens (0, 1, 0, 1, …) with a 6561 fed back but never spoken.
    bundle.script = [](std::int64_t s) { return s == 5 ? 6561 : s <= 90 ? s % 2 : 6562; };
    const auto result = speak();
    const auto recorded = bundle.recorded();
    // The 90 spoken tokens plus the three 4299 appended after them.
    EXPECT_EQ(result.tokenCount, 93);
    EXPECT_EQ(result.decodeSteps, 92);
    // One fewer than the 92 draws, because the first token is drawn from the prefill's scores.
    EXPECT_EQ(recorded.decodeCalls, 91);
    // Two conditioning rows, one text id and the start token are already in the cache when
    // decoding begins.
    EXPECT_EQ(recorded.curLens.front(), 4);
    EXPECT_EQ(recorded.stepEmbeds[5], (std::vector<float>{6561.0F, 6561.25F, 6561.5F, 6561.75F}));
    // Three prompt tokens come before the 93, so the appended ones sit at 93 to 95 and the padding
    // up to 500 starts at 96.
    EXPECT_EQ(recorded.tokenLen, 96);
    EXPECT_THAT(std::vector<std::int32_t>(recorded.flowTokens.begin() + 93, recorded.flowTokens.begin() + 97),
                testing::ElementsAre(4299, 4299, 4299, 0));
    EXPECT_EQ(recorded.flowTokens.size(), 500U);
    // 186 new frames after the prompt's 6, moved to frame 0 of each of the 80 rows of 1000.
    EXPECT_EQ(recorded.vocoderMel[185], 6.0F + 185);
    EXPECT_EQ(recorded.vocoderMel[186], 0.0F);
    EXPECT_EQ(recorded.vocoderMel[1000 + 3], 1000.0F + 6 + 3);
    // 93 tokens give 186 frames of 480 samples each.
    ASSERT_EQ(result.samples.size(), 89280U);
    EXPECT_THAT(std::vector<float>(result.samples.begin(), result.samples.begin() + 481), testing::Each(0.0F));
    EXPECT_NE(result.samples[700], 0.0F);
}

TEST_F(ChatterboxNanoSynthesizerTest, BudgetsAndEmptyGenerations) {
    promptTokens = 150;
    bundle.script = [](std::int64_t s) { return s % 2; };
    // The flow model takes 500 tokens; less 150 for the prompt and 3 appended ones, 347 remain.
    // The script never ends, so the 348th spoken token raises the error.
    EXPECT_THAT([&] { speak(); }, nanoCounted(ChatterboxError::Kind::generationTooLong, 348, 347));
    EXPECT_EQ(bundle.recorded().decodeCalls, 347);

    promptTokens = 3;
    // An immediate end, and a run of 6561 that is never spoken, both leave nothing to vocode.
    for (const auto& tokens : {std::vector<std::int64_t>{6562}, std::vector<std::int64_t>{6561, 6561, 6562}}) {
        InProcessNano fresh;
        fresh.script = [tokens](std::int64_t s) { return tokens[static_cast<std::size_t>(s)]; };
        EXPECT_THAT([&] { ChatterboxNanoSynthesizer(fresh.models(), fresh.dimensions()).synthesize("a", 0.8F, 1000, 0.95F, 1.2F, 1); },
                    nanoFailed("no speech tokens generated"));
    }
}

TEST_F(ChatterboxNanoSynthesizerTest, ShortVocoderOutputsAndEqualSeeds) {
    bundle.script = [](std::int64_t s) { return s < 2 ? s : 6562; };
    bundle.audioLength = 300;
    const auto shortOutput = speak();
    // The vocoder gave fewer samples than the 4800 expected, so the result is just these 300, all
    // inside the silent opening.
    EXPECT_EQ(shortOutput.samples, std::vector<float>(300, 0.0F));

    // Far more audio than needed, so the result must be trimmed to the length the tokens call for.
    bundle.audioLength = 1 << 22;
    const auto first = speak("a", 42);
    const auto second = speak("a", 42);
    EXPECT_EQ(first.samples.size(), 5U * 2 * 480);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_NE(speak("a", 43).samples, first.samples);
}

TEST_F(ChatterboxNanoSynthesizerTest, ShortOutputsAreRefused) {
    const struct {
        const char* what;
        // Each change makes one model output too short; 6562 scores is one below the 6563 speech
        // rows. The synthesizer must notice before reading past the end and name the tensor.
        std::function<void(InProcessNano&)> damage;
        const char* message;
    } cases[] = {
        {"short prefill caches", [](auto& b) { b.cacheCount = 7; }, "kv_k"},
        {"short state tensors", [](auto& b) { b.stateElements = 7; }, "kv_k_0"},
        {"short score vectors", [](auto& b) { b.scoresCount = 6562; }, "prefill logits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InProcessNano fresh;
        c.damage(fresh);
        EXPECT_THAT([&] { ChatterboxNanoSynthesizer(fresh.models(), fresh.dimensions()).synthesize("a", 0.8F, 1000, 0.95F, 1.2F, 1); },
                    nanoFailed(c.message));
    }
}

}  // namespace
}  // namespace sonwright
