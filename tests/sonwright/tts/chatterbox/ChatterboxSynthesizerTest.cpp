/*
 * Runs the whole synthesis against in-process models and compares what they were fed, and what
 * came out, with values worked out by hand. A test scripts the token that leads at each sampling,
 * calls speak or synthesize, and then reads the bundle's record of the run. Text ids go into one
 * prefill of 256 positions, a loop samples tokens and feeds them back, and the speech codes pass
 * through the flow and the vocoder to the final trim and fade.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ChatterboxInProcessModels.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ErrorProperty;
using testsupport::InProcessChatterbox;
using testsupport::ThrowsKind;

auto synthesisFailed(const std::string& message) {
    return ThrowsKind<ChatterboxError>(ChatterboxError::Kind::processingFailed,
                                       ErrorProperty(&ChatterboxError::message, testing::HasSubstr(message)));
}

auto counted(ChatterboxError::Kind kind, std::int64_t tokens, std::int64_t max) {
    return ThrowsKind<ChatterboxError>(kind, ErrorProperty(&ChatterboxError::tokens, tokens),
                                       ErrorProperty(&ChatterboxError::max, max));
}

class ChatterboxSynthesizerTest : public testing::Test {
protected:
    // A text of 5 ids (tag, "a", "."), start and stop: no stop suppression (span ≤ 5).
    ChatterboxSynthesizer::Result speak(std::string_view text = "a", std::string_view language = "en",
                                        std::uint64_t seed = 7, float cfgWeight = 0.5F, float temperature = 0.8F) {
        return synthesizer().synthesize(text, language, cfgWeight, temperature, 2.0F, 0.05F, 1.0F, seed);
    }
    // Builds a new synthesizer from the present field values at each call, so a test sets
    // conditioningRows, flowTokens and the like before it calls speak.
    ChatterboxSynthesizer synthesizer() {
        return ChatterboxSynthesizer(bundle.models(conditioningRows, promptTokens, melFrames),
                                     bundle.dimensions(flowTokens, melFrames));
    }

    InProcessChatterbox bundle;
    std::int64_t conditioningRows = 2;
    std::int64_t promptTokens = 3;
    // The flow makes two mel frames per token, so a test that changes one of these two fields
    // changes the other with it.
    std::int64_t flowTokens = 10;
    std::int64_t melFrames = 20;
};

TEST_F(ChatterboxSynthesizerTest, LanguageIsCheckedCaseInsensitively) {
    // Samplings count from 0. A speech code before the stop token 6562 is needed, as a run without
    // speech codes fails.
    bundle.script = [](std::int64_t s) { return s == 0 ? 10 : 6562; };
    EXPECT_NO_THROW(speak("a", "FR"));
    EXPECT_THAT([&] { speak("a", "zh"); },
                ThrowsKind<ChatterboxError>(ChatterboxError::Kind::unsupportedLanguage,
                                            ErrorProperty(&ChatterboxError::message, "zh"),
                                            testing::Property(&ChatterboxError::what, testing::HasSubstr("sv"))));
}

TEST_F(ChatterboxSynthesizerTest, TextBudgetIsThePrefillWindowLeftAfterTheVoice) {
    // 34 voice rows and 2 start-of-speech rows leave 256 - 34 - 2 = 220 text ids; one more is
    // refused, with both counts in the error.
    conditioningRows = 34;
    // The stop token is suppressed over a long text; a repeated token forces it.
    bundle.script = [](std::int64_t s) { return s < 2 ? 10 : 6562; };
    EXPECT_NO_THROW(speak(InProcessChatterbox::textOfTokens(220)));
    EXPECT_EQ(bundle.recorded().prefillLength, 256);
    EXPECT_THAT([&] { speak(InProcessChatterbox::textOfTokens(221)); },
                counted(ChatterboxError::Kind::textTooLong, 221, 220));
}

TEST_F(ChatterboxSynthesizerTest, PrefillWindowHoldsVoiceTextAndTwoStartRows) {
    bundle.script = [](std::int64_t s) { return s == 0 ? 10 : 6562; };
    speak("a");
    const auto embeds = bundle.recorded().prefillEmbeds;
    const std::int64_t h = InProcessChatterbox::hidden;
    // Laid out as batch, then 256 positions, then h values; batch 0 is the conditioned row, batch
    // 1 the unconditioned one.
    const auto at = [&](std::int64_t batch, std::int64_t position, std::int64_t k) {
        return embeds[static_cast<std::size_t>((batch * 256 + position) * h + k)];
    };
    const std::vector<std::int64_t> ids{255, InProcessChatterbox::tagId, InProcessChatterbox::letterId,
                                        InProcessChatterbox::unkId, 0};
    ASSERT_EQ(bundle.recorded().prefillLength, 2 + 5 + 2);
    for (std::int64_t k = 0; k < h; ++k) {
        for (std::int64_t batch = 0; batch < 2; ++batch) {
            EXPECT_EQ(at(batch, 0, k), 1000.0F);
            EXPECT_EQ(at(batch, 1, k), 1001.0F);
            for (std::int64_t p : {7, 8}) EXPECT_EQ(at(batch, p, k), 6561.0F + 0.25F * k) << "start of speech";
            for (std::int64_t p = 9; p < 256; ++p) ASSERT_EQ(at(batch, p, k), 0.0F);
        }
        for (std::int64_t j = 0; j < 5; ++j) {
            const auto id = ids[static_cast<std::size_t>(j)];
            // The embedding of the id plus that of its text position, in numbers that show which
            // rows were added: the first id, 255, gives 25500 + 1 + 0 = 25501 at k = 1.
            EXPECT_EQ(at(0, 2 + j, k), 100.0F * id + k + 0.5F * j);
            EXPECT_EQ(at(1, 2 + j, k), 0.5F * j) << "the unconditioned row holds positions only";
        }
    }
}

TEST_F(ChatterboxSynthesizerTest, TokensAreFedBackAndOnlySpeechCodesSpoken) {
    // The array has one entry per sampling; the stop token at its end keeps the loop from asking
    // for a fifth.
    bundle.script = [](std::int64_t s) {
        const std::int64_t tokens[] = {6561, 7000, 5, 6562};
        return tokens[s];
    };
    const auto result = speak("a");
    const auto recorded = bundle.recorded();
    EXPECT_EQ(result.tokenCount, 1);
    // The first token is sampled from the prefill logits and the stop token is not fed back, so 4
    // samplings need 3 decode calls. Their positions start at the prefill length, 2 + 5 + 2 = 9.
    EXPECT_EQ(result.decodeSteps, 4);
    EXPECT_EQ(recorded.decodeCalls, 3);
    EXPECT_THAT(recorded.curLens, testing::ElementsAre(9, 10, 11));
    const std::int64_t fed[] = {6561, 7000, 5};
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::int64_t k = 0; k < 4; ++k) {
            // The token's embedding plus that of its speech position, which is s + 1 for a token
            // fed back: 6561 at s = 0 and k = 1 gives 6561 + 0.25 - 1 = 6560.25. Both batch rows
            // get the same values.
            const float expected = static_cast<float>(fed[s]) + 0.25F * k - static_cast<float>(s + 1);
            EXPECT_EQ(recorded.stepEmbeds[s][static_cast<std::size_t>(k)], expected);
            EXPECT_EQ(recorded.stepEmbeds[s][static_cast<std::size_t>(4 + k)], expected);
        }
    }
    EXPECT_EQ(recorded.firstDecodeState, (std::vector<float>{0, 0.5F, 1, 1.5F, 2, 2.5F, 3, 3.5F}));
    EXPECT_TRUE(recorded.stateCarried);
    EXPECT_THAT(std::vector<std::int32_t>(recorded.flowTokens.begin(), recorded.flowTokens.begin() + 5),
                testing::ElementsAre(100, 101, 102, 5, 0));
}

TEST_F(ChatterboxSynthesizerTest, NoSpeechTokensFailAfterThePrefill) {
    const struct {
        const char* what;
        std::vector<std::int64_t> tokens;
        std::int64_t decodeCalls;
    } cases[] = {{"stop first", {6562}, 0}, {"only fed-back ids", {6561, 8000, 6562}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InProcessChatterbox fresh;
        fresh.script = [tokens = c.tokens](std::int64_t s) { return tokens[static_cast<std::size_t>(s)]; };
        const ChatterboxSynthesizer synthesizer(fresh.models(), fresh.dimensions());
        EXPECT_THAT([&] { synthesizer.synthesize("a", "en", 0.5F, 0.8F, 2.0F, 0.05F, 1.0F, 1); },
                    synthesisFailed("no speech tokens generated"));
        // With the stop token first, the prefill logits are enough and no decode call is made.
        EXPECT_EQ(fresh.recorded().decodeCalls, c.decodeCalls);
    }
}

TEST_F(ChatterboxSynthesizerTest, BudgetEndsTheLoopAndTheFlowBucketBoundsTheSpeech) {
    // Alternating ids above the stop token are never spoken; one speech code keeps the flow in bounds.
    bundle.script = [](std::int64_t s) { return s == 0 ? std::int64_t{42} : 6563 + s % 2; };
    // The budget is 1023 - h, so 767 for h = 256 and 923 for h = 100. The scripted ids alternate
    // because a repeated token would force the stop before the budget is used up.
    const struct {
        std::int64_t textTokens;
        std::int64_t budget;
    } cases[] = {{252, 767}, {96, 923}};  // h = 2 conditioning rows + tokens + 2 = 256 and 100
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        InProcessChatterbox fresh;
        fresh.script = bundle.script;
        const ChatterboxSynthesizer synthesizer(fresh.models(2), fresh.dimensions());
        const auto result = synthesizer.synthesize(InProcessChatterbox::textOfTokens(c.textTokens), "en", 0.5F,
                                                   0.8F, 2.0F, 0.05F, 1.0F, 3);
        EXPECT_EQ(result.decodeSteps, c.budget);
        // With no stop token the last sampled token is fed back as well, so there are as many
        // decode calls as samplings.
        EXPECT_EQ(fresh.recorded().decodeCalls, c.budget);
        EXPECT_EQ(fresh.recorded().curLens.back(), 1022) << "h + B - 1, the last cache position";
        EXPECT_EQ(result.tokenCount, 1);
    }

    // 60 prompt tokens and 441 speech tokens against the 500 of the flow.
    promptTokens = 60;
    // The flow's 500 tokens include the prompt, so 60 prompt tokens leave 440 for speech, one
    // fewer than the script delivers.
    flowTokens = 500;
    melFrames = 1000;
    bundle.script = [](std::int64_t s) { return s < 441 ? s % 2 : 6562; };
    EXPECT_THAT([&] { speak(); }, counted(ChatterboxError::Kind::generationTooLong, 441, 440));
    // The count is checked before the flow runs, so the bundle has recorded no flow input.
    EXPECT_TRUE(bundle.recorded().flowTokens.empty());
}

TEST_F(ChatterboxSynthesizerTest, GuidanceMergesTheRows) {
    // Conditioned: 20 → 10.0, 21 → 9.9; unconditioned 21 → 0: only guidance makes 21 win.
    bundle.script = [](std::int64_t s) { return s == 0 ? 30 : 6562; };
    // Takes token 30 out of the first sampling, leaving 20 and 21. A merge of conditioned + weight
    // × (conditioned - unconditioned) gives them 10 and 9.9 at weight 0, but 10 and 9.9 + 0.5 ×
    // 9.9 = 14.85 at weight 0.5.
    bundle.shapeLogits = [](std::int64_t s, float* conditioned, float* unconditioned) {
        if (s != 0) return;
        conditioned[30] = unconditioned[30] = 0.0F;
        conditioned[20] = unconditioned[20] = 10.0F;
        conditioned[21] = 9.9F;
    };
    for (const auto& [weight, token] : {std::pair{0.0F, 20}, std::pair{0.5F, 21}}) {
        SCOPED_TRACE(weight);
        // Temperature 0 is raised to the sampler's floor of 1e-6, which stretches the gap so far
        // that the seed does not decide the token.
        speak("a", "en", 1, weight, 0.0F);
        EXPECT_EQ(bundle.recorded().flowTokens[3], token);
    }
}

TEST_F(ChatterboxSynthesizerTest, FlowAndVocoderInputs) {
    bundle.script = [](std::int64_t s) {
        const std::int64_t tokens[] = {7, 8, 6562};
        return tokens[s];
    };
    const auto result = speak();
    const auto recorded = bundle.recorded();
    EXPECT_THAT(recorded.flowTokens, testing::ElementsAre(100, 101, 102, 7, 8, 0, 0, 0, 0, 0));
    EXPECT_EQ(recorded.tokenLen, 5);
    EXPECT_EQ(recorded.promptLen, 3);
    for (std::int64_t c = 0; c < 80; ++c) {
        for (std::int64_t f = 0; f < 20; ++f) {
            const auto value = recorded.z[static_cast<std::size_t>(c * 20 + f)];
            // Noise fills the 2 × 5 = 10 frames of the real tokens; the padding frames start from
            // zero.
            if (f < 10) {
                ASSERT_NE(value, 0.0F) << c << "/" << f;
            } else {
                ASSERT_EQ(value, 0.0F) << c << "/" << f;
            }
            // M = 4 frames after the prompt's F = 6, moved to frame 0.
            const auto mel = recorded.vocoderMel[static_cast<std::size_t>(c * 20 + f)];
            ASSERT_EQ(mel, f < 4 ? static_cast<float>(c * 20 + 6 + f) : 0.0F);
        }
    }
    EXPECT_EQ(recorded.phases[0], 0.0F);
    for (std::size_t i = 1; i < 9; ++i) EXPECT_LE(std::abs(recorded.phases[i]), 3.1415925F);
    // At 480 samples per mel frame this covers all 20 frames, so the vocoder's noise, unlike that
    // of the flow, reaches into the padding.
    EXPECT_EQ(recorded.noise.size(), 9U * 20 * 480);
    EXPECT_EQ(std::count(recorded.noise.begin(), recorded.noise.end(), 0.0F), 0);

    // Trimmed to 4 × 480, the first 480 silent, the next 480 faded in from 0 to 1.
    ASSERT_EQ(result.samples.size(), 1920U);
    // There are 481 zeros and not 480 because the fade's first factor is itself 0; its last, at
    // index 959, is 1.
    EXPECT_THAT(std::vector<float>(result.samples.begin(), result.samples.begin() + 481), testing::Each(0.0F));
    EXPECT_NEAR(result.samples[959], 1.0F, 1e-6);
    EXPECT_TRUE(std::is_sorted(result.samples.begin() + 480, result.samples.begin() + 960));
    EXPECT_THAT(std::vector<float>(result.samples.begin() + 960, result.samples.end()), testing::Each(1.0F));
    EXPECT_EQ(result.tokenCount, 2);
    EXPECT_EQ(result.decodeSteps, 3);
}

TEST_F(ChatterboxSynthesizerTest, ShortVocoderOutputsKeepTheirLength) {
    bundle.script = [](std::int64_t s) { return s < 2 ? 7 + s : 6562; };
    const struct {
        std::int64_t length;
        std::size_t zeros;
    } cases[] = {{700, 481}, {300, 300}};
    // At 700 samples the zeros are the 480 silent ones plus the first of the fade. At 300 the
    // audio ends inside the silence, so all of it is zero. Neither is padded to the 1920 samples
    // that 4 frames would give.
    for (const auto& c : cases) {
        bundle.audioLength = c.length;
        const auto samples = speak().samples;
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(c.length));
        EXPECT_EQ(static_cast<std::size_t>(std::count(samples.begin(), samples.end(), 0.0F)), c.zeros);
    }
}

TEST_F(ChatterboxSynthesizerTest, EqualSeedsGiveBitIdenticalNoiseAndSamples) {
    bundle.script = [](std::int64_t s) { return s < 2 ? 7 + s : 6562; };
    bundle.audioLength = 1500;
    const auto first = speak("a", "en", 99);
    const auto once = bundle.recorded();
    const auto second = speak("a", "en", 99);
    const auto twice = bundle.recorded();
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_EQ(once.z, twice.z);
    EXPECT_EQ(once.phases, twice.phases);
    EXPECT_EQ(once.noise, twice.noise);
    speak("a", "en", 100);
    EXPECT_NE(bundle.recorded().noise, once.noise);
}

// Attention for a text of 8 ids after 2 conditioning rows (text positions 2 … 9), averaged
// over three heads: heads 1 and 2 follow the speech one text column per sampling (0.6 each),
// head 0 alone stays on column 0 (0.9), and the conditioning row 0 and the first start-of-speech
// row after the text hold more than any text column. From `tailFrom` on, column 5 takes the
// heads 1, 2 and 3 (a mean of 2).
std::function<float(std::int64_t, std::int64_t, std::int64_t)> followingAttention(std::int64_t tailFrom) {
    // Must match the conditioning rows and the text length of the test that uses this, as
    // positions are turned into text columns with them.
    constexpr std::int64_t C = 2, n = 8;
    // Before the tail, the moving column has a mean of (0.6 + 0.6) / 3 = 0.4 against 0.9 / 3 = 0.3
    // on column 0, so the average follows the speech where head 0 alone would stand still.
    return [tailFrom](std::int64_t step, std::int64_t head, std::int64_t position) {
        if (position == 0 || position == C + n) return 3.0F;  // outside the text
        const std::int64_t column = position - C;
        if (column < 0 || column >= n) return 0.0F;
        if (step >= tailFrom) {
            if (column == 5) return static_cast<float>(head + 1);
        } else if (head > 0 && column == std::min(step, n - 1)) {
            return 0.6F;
        }
        return head == 0 && column == 0 ? 0.9F : 0.0F;
    };
}

TEST_F(ChatterboxSynthesizerTest, TheAlignmentOfTheTextGuardsAndForcesTheStopToken) {
    // The second run speaks 8 tokens, which with the 3 of the prompt would not fit the default
    // flow of 10.
    flowTokens = 20;
    melFrames = 40;
    const std::string text = InProcessChatterbox::textOfTokens(8);  // 8 text positions: S = 8
    // A runner-up that wins while the stop token is suppressed. It is a new id at each sampling,
    // since a repeat would force the stop.
    const auto fallback = [](std::int64_t s, float* conditioned, float* unconditioned) {
        conditioned[20 + s] = unconditioned[20 + s] = 900.0F;
    };

    // The stop token leads every time, but stays suppressed until the attention has reached
    // the third text position from the end (S − 3 = 5) at the sixth sampling.
    bundle.script = [](std::int64_t) { return 6562; };
    bundle.shapeLogits = fallback;
    bundle.attention = followingAttention(1000);
    auto result = speak(text);
    // Column s is reached at sampling s, so column 5 comes at s = 5, and the five samplings before
    // it yield the spoken tokens.
    EXPECT_EQ(result.decodeSteps, 6);
    EXPECT_EQ(result.tokenCount, 5);
    const auto flowTokens = bundle.recorded().flowTokens;  // after the 3 prompt tokens
    EXPECT_THAT(std::vector<std::int32_t>(flowTokens.begin() + 3, flowTokens.begin() + 8),
                testing::ElementsAre(20, 21, 22, 23, 24));

    // Never chosen by the model, the stop token is forced once the attention, complete at the
    // sixth sampling, has lingered on the last three text positions for a sum of 5: the means
    // 2, 4 and 6 of the seventh to ninth samplings.
    bundle.script = [](std::int64_t s) { return 20 + s; };
    bundle.shapeLogits = nullptr;
    bundle.attention = followingAttention(6);
    result = speak(text);
    // The sum is 2 at s = 6 and 4 at s = 7; at s = 8 it is 6, past the limit of 5, and the stop
    // token takes the place of the scripted 28.
    EXPECT_EQ(result.decodeSteps, 9);
    EXPECT_EQ(result.tokenCount, 8);
}

TEST_F(ChatterboxSynthesizerTest, ShortOutputsAndMissingRowsAreRefused) {
    // Each case breaks one thing in a run that otherwise works. 200 text rows do not reach the
    // start id 255, 6563 speech rows hold the stop token 6562 but not 7000, and the mel is one
    // value short of 80 × 20.
    const struct {
        const char* what;
        std::function<void(InProcessChatterbox&)> damage;
        std::int64_t textRows;
        std::int64_t speechRows;
        const char* message;
    } cases[] = {
        {"short logits", [](auto& b) { b.logitsCount = 8194; }, 256, 8194, "prefill logits"},
        {"short prefill attention", [](auto& b) { b.prefillAlignCount = 5 * 1024; }, 256, 8194, "prefill alignment"},
        {"short decode attention", [](auto& b) { b.decodeAlignCount = 2048 + 9; }, 256, 8194, "decode alignment"},
        {"short mel", [](auto& b) { b.melCount = 80 * 20 - 1; }, 256, 8194, "flow mel"},
        {"text id without a row", [](auto&) {}, 200, 8194, "text id 255"},
        {"sampled token without a row", [](auto& b) { b.script = [](std::int64_t) { return 7000; }; }, 256, 6563,
         "speech token 7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InProcessChatterbox fresh;
        fresh.script = [](std::int64_t s) { return s < 2 ? 7 + s : 6562; };
        // Comes after the default script, which a case may replace, and before the models are made
        // from the bundle.
        c.damage(fresh);
        const ChatterboxSynthesizer synthesizer(fresh.models(2, 3, 20, c.textRows, c.speechRows), fresh.dimensions());
        EXPECT_THAT([&] { synthesizer.synthesize("a", "en", 0.5F, 0.8F, 2.0F, 0.05F, 1.0F, 1); }, synthesisFailed(c.message));
    }
}

}  // namespace
}  // namespace sonwright
