/*
 * Runs the TDT decoder against tiny scripted models and checks tokens, timing, confidences and the
 * state left for the next window. A test writes token ids into encoder frames, the joint model
 * reads them back as decisions, and the prediction network counts its runs in the hidden state.
 * Each call of the fixture's decode builds a new decoder, so whatever carries over between calls
 * does so through the shared state. The later tests cover the limits, the suppression of early
 * tokens, the script filters and cancellation.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderV3.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/LogCapture.hpp"
#include "support/StopSources.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtModels.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ASRConfig;
using sonwright::ASRError;
using sonwright::TdtConfig;
using sonwright::TdtDecodeOptions;
using sonwright::TdtDecoderState;
using sonwright::TdtDecoderV3;
using sonwright::TdtHypothesis;
using testsupport::TinyTdtCodec;
using Ids = std::vector<std::int64_t>;
using Frames = std::vector<std::optional<std::int64_t>>;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Writes each scripted token as one value across all 1024 hidden elements of its frame. Frames
// without a token, and those past the end of the script, stay as make returned them and are
// expected to decode as blank. frameCount must be at least the script's length, or the writes
// would leave the array.
std::shared_ptr<MLMultiArray> encoderOutput(const Frames& frames, std::int64_t frameCount, bool timeMajor = false) {
    auto array = MLMultiArray::make(timeMajor ? MLMultiArray::Shape{1, frameCount, 1024}
                                              : MLMultiArray::Shape{1, 1024, frameCount},
                                    MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < static_cast<std::int64_t>(frames.size()); ++f) {
        if (!frames[static_cast<std::size_t>(f)]) continue;
        const float value = TinyTdtCodec::valueOf(*frames[static_cast<std::size_t>(f)]);
        for (std::int64_t h = 0; h < 1024; ++h) {
            if (timeMajor) array->setValue({0, f, h}, value);
            else array->setValue({0, h, f}, value);
        }
    }
    return array;
}

// Tokens in frames 0, 2, 4, …
Frames spaced(const Ids& tokens) {
    // The gaps are blank frames between tokens: {10, 20, 30} becomes 10, none, 20, none, 30, which
    // gives the timestamps 0, 2 and 4.
    Frames frames;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) frames.push_back(std::nullopt);
        frames.push_back(tokens[i]);
    }
    return frames;
}

ASRConfig configWith(TdtConfig tdt) { return ASRConfig::defaultConfig().withTdtConfig(std::move(tdt)); }

class TdtDecoderV3Test : public ::testing::Test {
protected:
    // length is the number of valid encoder frames and actualFrames the number that real audio
    // covers; decoding ends at the smaller one in the tests below. The call changes state_, so a
    // second decode in the same test continues from the first.
    TdtHypothesis decode(const std::shared_ptr<MLMultiArray>& encoder, std::int64_t length, std::int64_t actualFrames,
                         const TdtDecodeOptions& options = {}, const ASRConfig& config = ASRConfig::defaultConfig()) {
        TdtDecoderV3 decoder(config);
        return decoder.decodeWithTimings(encoder, length, actualFrames, *models_.decoder, *models_.joint, state_, options);
    }

    testsupport::TinyTdtModels models_ = testsupport::TinyTdtModels::make();
    TdtDecoderState state_ = TdtDecoderState::make(2);
    testsupport::LogCapture log_;
};

}  // namespace

TEST_F(TdtDecoderV3Test, DecodesTheScriptWithFramesDurationsAndConfidences) {
    const auto hypothesis = decode(encoderOutput(spaced({10, 20, 30}), 20), 20, 20);
    EXPECT_EQ(hypothesis.ySequence, (Ids{10, 20, 30}));
    EXPECT_EQ(hypothesis.timestamps, (Ids{0, 2, 4}));
    EXPECT_EQ(hypothesis.tokenDurations, (Ids{1, 1, 1}));
    EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{0.9f, 0.9f, 0.9f}));
    // The score is the sum of the token confidences, 3 * 0.9.
    EXPECT_FLOAT_EQ(hypothesis.score, 2.7f);
    EXPECT_EQ(hypothesis.lastToken, 30);
    // The state carries on: last token, frames past the window's end, and the prediction
    // network's state written in place (priming plus one run per token).
    EXPECT_EQ(state_.lastToken, 30);
    // Decoding stopped exactly at the window's end: 20 - 20 = 0.
    EXPECT_EQ(state_.timeJump, 0);
    EXPECT_EQ(state_.hiddenState->value(0).floatValue(), 4.0f);
    // The cell state holds the last token fed to the prediction network, here 30.
    EXPECT_EQ(state_.cellState->value(0).floatValue(), 30.0f);
    ASSERT_TRUE(state_.predictorOutput);
}

TEST_F(TdtDecoderV3Test, ReadsTimeMajorEncoderOutput) {
    EXPECT_EQ(decode(encoderOutput(spaced({5, 6}), 8, true), 8, 8).ySequence, (Ids{5, 6}));
}

TEST_F(TdtDecoderV3Test, ShortOrExhaustedWindowsLeaveTheStateAlone) {
    state_.timeJump = 7;
    // A valid length of 1 is too short to decode, even though the array has four frames and a
    // token in the first.
    const auto tooShort = decode(encoderOutput(spaced({1}), 4), 1, 4);
    EXPECT_TRUE(tooShort.ySequence.empty());
    EXPECT_FALSE(tooShort.lastToken);
    TdtDecodeOptions options;
    // The window has frames 0 to 3, so a start at 4 leaves nothing to read.
    options.initialTimeIndexOverride = 4;
    const auto pastEnd = decode(encoderOutput(spaced({1}), 4), 4, 4, options);
    EXPECT_TRUE(pastEnd.ySequence.empty());
    EXPECT_EQ(state_.timeJump, 7);
    // Still zero: the prediction network was not even primed.
    EXPECT_EQ(state_.hiddenState->value(0).floatValue(), 0.0f);
}

TEST_F(TdtDecoderV3Test, StartFrameFollowsTimeJumpAdjustmentAndOverride) {
    struct Case { std::optional<std::int64_t> timeJump; std::int64_t adjustment; std::optional<std::int64_t> override_; std::int64_t start; };
    // In order: a jump of 0 with no adjustment starts at frame 25; 3 - 10 is negative and is
    // clamped to 0; without a jump the adjustment is the start; an override beats the jump.
    const Case cases[] = {{0, 0, std::nullopt, 25}, {3, -10, std::nullopt, 0}, {std::nullopt, 4, std::nullopt, 4}, {9, 0, 7, 7}};
    Frames frames(40);
    // Every even frame gets a different id, because the joint model answers blank when a token
    // repeats the last one.
    for (std::int64_t f = 0; f < 40; f += 2) frames[static_cast<std::size_t>(f)] = 100 + f;
    for (const auto& c : cases) {
        state_ = TdtDecoderState::make(2);
        state_.timeJump = c.timeJump;
        TdtDecodeOptions options;
        options.contextFrameAdjustment = c.adjustment;
        options.initialTimeIndexOverride = c.override_;
        const auto hypothesis = decode(encoderOutput(frames, 40), 40, 40, options);
        ASSERT_FALSE(hypothesis.timestamps.empty());
        // The first token is found at the start rounded up to an even frame: 25 gives 26, 7 gives
        // 8, and 0 and 4 stay.
        EXPECT_EQ(hypothesis.timestamps.front(), (c.start + 1) / 2 * 2) << c.start;
    }
}

TEST_F(TdtDecoderV3Test, NegativeStartWithoutTimeJumpFailsAtTheFirstFrame) {
    TdtDecodeOptions options;
    // Without a time jump the start is not clamped, so -2 reaches the frame view, which refuses
    // it.
    options.contextFrameAdjustment = -2;
    EXPECT_THAT([&] { decode(encoderOutput(spaced({1}), 4), 4, 4, options); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     ErrorProperty(&ASRError::message, "Encoder frame index out of range: -2")));
}

TEST_F(TdtDecoderV3Test, FramesPastTheActualAudioAreNotDecoded) {
    // Ten frames are valid but only four hold audio, so the tokens in frames 4 and 6 are left out.
    // The time jump is also measured from frame 4, hence 0.
    const auto hypothesis = decode(encoderOutput(spaced({1, 2, 3, 4}), 10), 10, 4);
    EXPECT_EQ(hypothesis.ySequence, (Ids{1, 2}));
    EXPECT_EQ(state_.timeJump, 0);
}

TEST_F(TdtDecoderV3Test, StopsAtTheTokenCapWithANegativeTimeJumpAndAWarning) {
    Ids tokens;
    for (std::int64_t i = 0; i < 100; ++i) tokens.push_back(200 + i);
    TdtConfig tdt;
    tdt.maxTokensPerChunk = 60;
    const auto hypothesis = decode(encoderOutput(spaced(tokens), 200), 200, 200, {}, configWith(tdt));
    EXPECT_EQ(hypothesis.ySequence.size(), 60u);
    ASSERT_TRUE(state_.timeJump);
    // The 60th token lies in frame 118, and decoding ends at 121, just past the token frame 120.
    // The jump is the end position minus the window length, 121 - 200 = -79, so it is negative
    // when frames remain unread.
    EXPECT_EQ(*state_.timeJump, 121 - 200);
    EXPECT_TRUE(log_.contains("Decode reached its limit of 60 tokens in the window at global frame 0", "TDT"));
}

TEST_F(TdtDecoderV3Test, TokensBeforeTheEmissionThresholdAreSuppressed) {
    Frames frames(44);
    frames[38] = 11;  // global frame 39: before the threshold
    frames[41] = 12;
    TdtDecodeOptions options;
    options.emitTokensAfterGlobalFrame = 40;
    // Timestamps are global: local frame 38 becomes 39 and is suppressed, local frame 41 becomes
    // 42 and is emitted.
    options.globalFrameOffset = 1;
    const auto hypothesis = decode(encoderOutput(frames, 44), 44, 44, options);
    EXPECT_EQ(hypothesis.suppressedTokens, (Ids{11}));
    EXPECT_EQ(hypothesis.suppressedTimestamps, (Ids{39}));
    EXPECT_EQ(hypothesis.ySequence, (Ids{12}));
    EXPECT_EQ(hypothesis.timestamps, (Ids{42}));
    // Only the emitted token counts towards the score.
    EXPECT_FLOAT_EQ(hypothesis.score, 0.9f);
    EXPECT_EQ(hypothesis.lastToken, 12);
}

TEST_F(TdtDecoderV3Test, PunctuationAsLastTokenDropsTheCachedOutput) {
    // 7883 is treated as punctuation. The token itself is still carried over, but the next window
    // must compute a new prediction.
    decode(encoderOutput(spaced({5, 7883}), 6), 6, 6);
    EXPECT_EQ(state_.lastToken, 7883);
    EXPECT_FALSE(state_.predictorOutput);
}

TEST_F(TdtDecoderV3Test, LastWindowLeavesNoTimeJumpAndKeepsTailTokensInsideTheWindow) {
    TdtDecodeOptions options;
    options.isLastChunk = true;
    options.globalFrameOffset = 100;
    TdtConfig tdt;
    // Duration class 1 now means two frames, so the main loop reads frames 0 and 2 and ends at 4
    // without seeing frame 3.
    tdt.durationBins = {0, 2, 2, 3, 4};  // every decision advances two frames, skipping odd frames
    Frames frames(8);
    frames[0] = 1;
    frames[3] = 2;  // only the tail loop, which re-reads the last frames, finds this one
    const auto hypothesis = decode(encoderOutput(frames, 8), 8, 4, options, configWith(tdt));
    EXPECT_EQ(hypothesis.ySequence, (Ids{1, 2}));
    // No window follows the last one, so there is no position to hand over.
    EXPECT_FALSE(state_.timeJump);
    // Tail tokens are clamped to the last audio frame: 4 - 1 + 100 = 103.
    for (const auto frame : hypothesis.timestamps) EXPECT_LE(frame, 4 - 1 + 100);
}

TEST_F(TdtDecoderV3Test, CarriedStateContinuesWithoutPriming) {
    decode(encoderOutput(spaced({10, 20}), 6), 6, 6);
    const float runsAfterFirst = state_.hiddenState->value(0).floatValue();
    TdtDecodeOptions options;
    options.contextFrameAdjustment = 0;
    // The first window left a jump of 0, which together with an adjustment of 0 would start at
    // frame 25, past this window. Clearing it starts at frame 0.
    state_.timeJump = std::nullopt;
    const auto hypothesis = decode(encoderOutput(spaced({20, 30}), 6), 6, 6, options);
    // 20 repeats the carried last token, so the joint answers blank for it.
    EXPECT_EQ(hypothesis.ySequence, (Ids{30}));
    // One more run, for token 30. Priming again would have made it two.
    EXPECT_EQ(state_.hiddenState->value(0).floatValue(), runsAfterFirst + 1);
}

TEST(TdtDecoderV2, TakesTheSmallVocabularyBlank) {
    const sonwright::TdtDecoderV2 v2(ASRConfig::defaultConfig());
    // V2 replaces the blank id of the given configuration, 8192 by default, with 1024 and keeps
    // the rest.
    EXPECT_EQ(v2.config.tdtConfig().blankId, 1024);
    EXPECT_EQ(v2.config.tdtConfig().maxTokensPerChunk, 150);
    EXPECT_EQ(v2.config.encoderHiddenSize(), 1024);
}

TEST(TdtDecoderV3Filters, FrenchBlocklistPicksTheBestOtherLatinCandidate) {
    const sonwright::AsrVocabulary vocabulary{{506, "\u2581the"}, {507, "\u2581\u043f\u0440"}, {508, "\u2581le"}};
    std::int64_t label = 506;
    float score = 0.9f;
    // label and score are changed in place. 506 is blocked as an English word and 507 is Cyrillic
    // despite its higher logit, so 508 wins.
    TdtDecoderV3::applyEnglishBlocklist(label, score, {506, 507, 508}, {3.0f, 2.0f, 1.0f}, vocabulary, 8192);
    EXPECT_EQ(label, 508);
    // The new score is a softmax over all three candidates, rejected ones included. With logits 3,
    // 2, 1 divided through by the largest, that is 0.1353 / 1.5032, about 0.09.
    const float expected = std::exp(-2.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f));
    EXPECT_NEAR(score, expected, 1e-6);
}

TEST_F(TdtDecoderV3Test, ScriptFilterReplacesATokenOfAnotherScript) {
    // The filter needs alternatives to choose from, so the joint model must also return its top
    // candidates: here 40 to 43, each logit one below the previous.
    models_ = testsupport::TinyTdtModels::make({.jointWithTopK = true});
    const sonwright::AsrVocabulary vocabulary{{40, "\u2581\u043f\u0440"}, {41, "\u2581ok"}, {42, "x"}, {43, "y"}};
    TdtDecodeOptions options;
    options.language = sonwright::Language::german;
    // The options hold only a pointer, so the vocabulary has to outlive the decode call.
    options.vocabulary = &vocabulary;
    const auto hypothesis = decode(encoderOutput(spaced({40}), 4), 4, 4, options);
    ASSERT_EQ(hypothesis.ySequence, (Ids{41}));
    // Second of four candidates: 0.3679 / 1.5530, about 0.237.
    const float expected = std::exp(-1.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-3.0f));
    EXPECT_NEAR(hypothesis.tokenConfidences[0], expected, 1e-6);
}

TEST_F(TdtDecoderV3Test, OneSymbolPerStepForcesAnExtraFrameAfterEachEmission) {
    TdtConfig tdt;
    // After token 1 in frame 0 the duration leads to frame 1; the symbol limit then forces one
    // more step to frame 2. Tokens 2, 4 and 6 are thus skipped.
    tdt.maxSymbolsPerStep = 1;
    const Frames frames{1, 2, 3, 4, 5, 6};
    const auto hypothesis = decode(encoderOutput(frames, 6), 6, 6, {}, configWith(tdt));
    EXPECT_EQ(hypothesis.ySequence, (Ids{1, 3, 5}));
}

TEST_F(TdtDecoderV3Test, ARequestedStopEndsTheDecodeWithACancellation) {
    // The stop is requested before decoding begins, so the exception does not depend on timing.
    const std::stop_source source = testsupport::newStopSource(true);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    EXPECT_THROW(decoder.decodeWithTimings(encoderOutput(spaced({1, 2}), 4), 4, 4, *models_.decoder, *models_.joint,
                                           state_, {}, source.get_token()),
                 sonwright::CancellationError);
}
