// Blank-span rescue on the scripted recogniser, whose encoder goes silent once "cache_len"
// passes a count: only a second decode from fresh state finds the words of such a span.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MultilingualScriptedModels.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::LogCapture;
using namespace testing_scripted;
using Access = NemotronMultilingualManagerAccess;


// Builds a timing that lasts one encoder frame of 0.08 s, the length of one 1,280-sample window.
TokenTiming timingAt(std::string token, std::int64_t id, double start) {
    return TokenTiming{std::move(token), id, start, start + 0.08, 1.0f};
}

class NemotronMultilingualRescueTest : public ::testing::Test {
protected:
    ScriptedRecogniser make(const EncoderScript& script) { return ScriptedRecogniser(directory_.path(), script); }

    // An open span of `loudWindows` loud windows from `start` on, one chunk of audio.
    static void openSpan(Manager::Fields& f, std::int64_t start, std::int64_t last) {
        f.rescueSpanOpen = true;
        f.rescueSpanStartFrame = start;
        f.rescueSpanLastSpeechFrame = last;
        f.rescueSpanSpeechWindows = last - start + 1;
        f.rescueSpanPreRollFrames = 0;
        f.rescueSpanAudio = loudChunks(1);
    }

    testsupport::ScopedEnvironment environment_;
    testsupport::TemporaryDirectory directory_;
};

// Traces one rescue. The span's audio begins at frame 11, so its tokens at frames 1 and 3 land at
// frames 12 and 14, or 0.96 s and 1.12 s. Those at 12 and 27 would fall past the span's end and
// are held at 1.68 s. The live token at 2.16 s therefore stays last.
TEST_F(NemotronMultilingualRescueTest, ASilentStretchOfSpeechIsDecodedAgainAndMergedAtItsTime) {
    // Chunk 2's encoder is silent until its frame 27; fresh state decodes frames 1, 3 and 12
    // again, the last in the padding after the span.
    auto recogniser = make({.tokens = {{1, 1}, {3, 2}, {12, 3}, {27, 0}}, .silentFrom = 14, .silentUntil = 27});
    std::vector<std::string> partials;
    recogniser.manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    LogCapture log;

    // Each chunk: seven loud windows, then seven quiet ones.
    std::vector<bool> loud;
    for (int c = 0; c < 2; ++c) {
        loud.insert(loud.end(), 7, true);
        loud.insert(loud.end(), 7, false);
    }
    recogniser.manager->process(windows(loud));

    auto& f = recogniser.fields();
    const auto stats = recogniser.manager->statistics();
    EXPECT_EQ(stats.detectedBlankSpanCount, 1) << "the first span had words";
    EXPECT_EQ(stats.blankRescueCount, 1);
    // The span: loud windows 14 … 20 after three windows of pre-roll, so from frame 11; its end
    // J = 21 × 0.08 s holds what came after it.
    EXPECT_THAT(f.accumulatedTokenIds, ElementsAre(1, 2, 3, 1, 2, 3, 0, 0));
    EXPECT_THAT(timed(f.accumulatedTokenTimings),
                ElementsAre(Timed{1, 0.08}, Timed{2, 0.24}, Timed{3, 0.96}, Timed{1, 0.96}, Timed{2, 1.12},
                            Timed{3, 1.68}, Timed{0, 1.68}, Timed{0, 2.16}));
    // The 0.96 s are twelve windows: three of pre-roll, seven loud ones and the two quiet ones
    // that close the span.
    EXPECT_TRUE(log.containsExactly("Blank-span rescue recovered 4 token(s) from a 0.96s span at frame 11",
                                    platform::LogType::info));
    // One partial per live chunk with words, and one after the merge; none during the rescue.
    EXPECT_THAT(partials, ElementsAre("w1 w2 w3", "w1 w2 w3 w0", "w1 w2 w3 w1 w2 w3 w0 w0"));
    // The live stream goes on where it was.
    EXPECT_EQ(f.absoluteFrameBase, 28);
    EXPECT_EQ(f.processedChunks, 2);
    EXPECT_EQ(stats.chunkCount, 2);
    EXPECT_FALSE(f.inBlankRescue);
    EXPECT_EQ(f.stream.lastToken, 0);
}

// A span is rescued when no timed token with letters or digits starts within its search range, and
// both ends of the range belong to it. The new words are then placed by time, while tags, which
// have ids but no timings, must keep their position.
TEST_F(NemotronMultilingualRescueTest, WhatTheSpanAlreadyHoldsDecidesTheRescueAndWhereItsWordsGo) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        std::vector<TokenTiming> timings;
        std::int64_t rescues;
        std::vector<std::int64_t> merged;
    };
    // The span: loud windows 10 … 12; searched from 0.72 s to 1.36 s. A second decode finds w1 at
    // frame 11 (0.88 s).
    const double lo = 9 * 0.08, hi = 17 * 0.08;
    // The id list may be longer than the timing list, so an index into one is not an index into
    // the other. In the last case w2 is the second timing but the third id, and the rescued w1 has
    // to go in after tag 7, directly before w2.
    const std::vector<Case> cases{
        {"only a comma in the range", {4}, {timingAt(",", 4, 1.0)}, 1, {1, 4}},
        {"a word on the range's start", {2}, {timingAt("\u2581w2", 2, lo)}, 0, {2}},
        {"a word on the range's end", {2}, {timingAt("\u2581w2", 2, hi)}, 0, {2}},
        {"a number in the range", {3}, {timingAt("7", 3, 1.0)}, 0, {3}},
        {"a word just before the range", {2}, {timingAt("\u2581w2", 2, lo - 0.01)}, 1, {2, 1}},
        {"leading tags stay in front", {5, 6, 2}, {timingAt("\u2581w2", 2, 5.0)}, 1, {5, 6, 1, 2}},
        {"before the first later word, after its tag",
         {1, 7, 2, 3},
         {timingAt("\u2581w1", 1, 0.0), timingAt("\u2581w2", 2, 2.0), timingAt("\u2581w3", 3, 3.0)},
         1,
         {1, 7, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recogniser = make({.tokens = {{1, 1}}});
        auto& f = recogniser.fields();
        int partials = 0;
        std::string lastPartial;
        recogniser.manager->setPartialCallback([&](const std::string& text) { ++partials, lastPartial = text; });
        f.accumulatedTokenIds = c.ids;
        f.accumulatedTokenTimings = c.timings;
        openSpan(f, 10, 12);

        // Closes the span by hand. The second decode runs within this call, so the counters, both
        // lists and the partial can be checked straight afterwards.
        Access::closeSpanAndMaybeRescue(*recogniser.manager);

        const auto stats = recogniser.manager->statistics();
        EXPECT_EQ(stats.detectedBlankSpanCount, c.rescues);
        EXPECT_EQ(stats.blankRescueCount, c.rescues);
        EXPECT_THAT(f.accumulatedTokenIds, ElementsAreArray(c.merged));
        // Each rescue here adds one word and so one timing. The ids and timings must grow
        // together, or later merges would place words wrongly.
        EXPECT_EQ(f.accumulatedTokenTimings.size(), c.timings.size() + static_cast<std::size_t>(c.rescues));
        EXPECT_EQ(partials, c.rescues);
        if (c.rescues > 0) {
            EXPECT_EQ(lastPartial, recogniser.manager->getPartialTranscript());
        }
        EXPECT_FALSE(f.rescueSpanOpen);
    }
}

// The span counts as detected, because nothing lexical was in its range (w2 at 9 s is far
// outside), but not as rescued. The tag and the comma are thrown away instead of being merged.
TEST_F(NemotronMultilingualRescueTest, ARescueThatFindsNoWordLeavesTheTranscriptAlone) {
    // The second decode finds a language tag and a comma.
    auto recogniser = make({.tokens = {{1, 6}, {2, 4}}});
    auto& f = recogniser.fields();
    f.accumulatedTokenIds = {2};
    f.accumulatedTokenTimings = {timingAt("\u2581w2", 2, 9.0)};
    openSpan(f, 10, 12);
    LogCapture log;
    Access::closeSpanAndMaybeRescue(*recogniser.manager);
    EXPECT_THAT(f.accumulatedTokenIds, ElementsAre(2));
    EXPECT_EQ(f.accumulatedTokenTimings.size(), 1u);
    EXPECT_EQ(recogniser.manager->statistics().detectedBlankSpanCount, 1);
    EXPECT_EQ(recogniser.manager->statistics().blankRescueCount, 0);
    EXPECT_TRUE(log.containsExactly("Blank-span rescue found no lexical content in a 1.12s span at frame 10",
                                    platform::LogType::info));
}

// The error reaches the caller, but only after everything the second decode replaced has been put
// back. Failing on the first step call and on two later ones covers a decode broken off before and
// after it has made progress.
TEST_F(NemotronMultilingualRescueTest, AFailingSecondDecodeRestoresTheStreamAndBothTokenLists) {
    for (const int failingCall : {1, 3, 15}) {
        SCOPED_TRACE(failingCall);
        auto recogniser = make({.tokens = {{1, 1}, {2, 2}, {16, 3}}});
        recogniser.manager->process(loudChunks(1));
        auto& f = recogniser.fields();
        int partials = 0;
        recogniser.manager->setPartialCallback([&](const std::string&) { ++partials; });
        f.vadConsecutiveLowChunks = 3;
        // Saved before the rescue and compared by pointer below: the stream must get its own
        // arrays back, not fresh ones with similar contents.
        const auto stream = f.stream;
        const auto tokens = f.accumulatedTokenIds;
        const auto timings = timed(f.accumulatedTokenTimings);
        const auto stats = recogniser.manager->statistics();
        openSpan(f, 20, 22);

        // Created after the first live chunk, so the call count starts with the second decode and
        // the failure cannot hit the live one.
        StepCalls steps;
        steps.log.failOnCall = failingCall;
        EXPECT_THAT([&] { Access::closeSpanAndMaybeRescue(*recogniser.manager); },
                    testing::ThrowsMessage<std::runtime_error>(HasSubstr("scripted failure")));

        EXPECT_EQ(f.accumulatedTokenIds, tokens);
        EXPECT_EQ(timed(f.accumulatedTokenTimings), timings);
        for (const auto& [saved, now] : {std::pair{stream.cacheChannel, f.stream.cacheChannel},
                                         {stream.cacheTime, f.stream.cacheTime},
                                         {stream.cacheLen, f.stream.cacheLen},
                                         {stream.melCache, f.stream.melCache},
                                         {stream.hState, f.stream.hState},
                                         {stream.cState, f.stream.cState},
                                         {stream.prefetchedEncoded, f.stream.prefetchedEncoded}}) {
            EXPECT_EQ(saved, now);
        }
        EXPECT_EQ(f.stream.lastToken, stream.lastToken);
        EXPECT_EQ(f.absoluteFrameBase, 14);
        EXPECT_EQ(f.processedChunks, 1);
        EXPECT_EQ(f.vadConsecutiveLowChunks, 3);
        const auto after = recogniser.manager->statistics();
        EXPECT_EQ(after.chunkCount, stats.chunkCount);
        // The span is counted before its second decode starts, so the detection stays on the books
        // although the rescue failed.
        EXPECT_EQ(after.detectedBlankSpanCount, 1);
        EXPECT_EQ(after.blankRescueCount, 0);
        EXPECT_FALSE(f.inBlankRescue);

        // The stream goes on, and the callback is back.
        steps.log.failOnCall = 0;
        recogniser.manager->process(loudChunks(1));
        EXPECT_EQ(partials, 1);
        // w3 is scripted for frame 16, the third frame of the second live chunk. It appears only
        // if the encoder's cache length was restored, and the words appear once each because the
        // broken decode left none behind.
        EXPECT_EQ(recogniser.manager->finish(), "w1 w2 w3");
    }
}

// Calls the tracker directly with a first frame number, so spans are checked without decoding. A
// span opens at a loud window, closes after two quiet ones and keeps up to three quiet windows
// from before it.
TEST_F(NemotronMultilingualRescueTest, TheTrackerGroupsLoudWindowsIntoSpansWithTheirPreRoll) {
    auto recogniser = make({});
    auto& f = recogniser.fields();
    auto& manager = *recogniser.manager;

    // Under one window nothing is examined; of 3,000 samples only the two whole windows.
    Access::updateRescueSpans(manager, std::vector<float>(1'279, 0.1f), 0);
    EXPECT_FALSE(f.rescueSpanOpen);
    Access::updateRescueSpans(manager, std::vector<float>(3'000, 0.1f), 0);
    EXPECT_EQ(f.rescueSpanSpeechWindows, 2);
    EXPECT_EQ(f.rescueSpanAudio.size(), 2'560u);
    // One loud window and two quiet ones: closed, but too short to judge.
    manager.resetStates();
    Access::updateRescueSpans(manager, windows({true, false, false}), 0);
    EXPECT_FALSE(f.rescueSpanOpen);
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 0);

    struct Case {
        int quietBefore;
        std::int64_t preRoll;
    };
    // Pre-roll is the number of quiet windows before the span, capped at three. With five of them
    // the start frame is still the first loud one, 40 + 5 = 45, and the audio holds 3 + 1 windows,
    // or 5,120 samples.
    for (const auto& c : {Case{0, 0}, Case{2, 2}, Case{5, 3}}) {
        SCOPED_TRACE(c.quietBefore);
        manager.resetStates();
        std::vector<bool> pattern(static_cast<std::size_t>(c.quietBefore), false);
        pattern.push_back(true);
        Access::updateRescueSpans(manager, windows(pattern), 40);
        EXPECT_TRUE(f.rescueSpanOpen);
        EXPECT_EQ(f.rescueSpanStartFrame, 40 + c.quietBefore);
        EXPECT_EQ(f.rescueSpanPreRollFrames, c.preRoll);
        EXPECT_EQ(f.rescueSpanAudio.size(), static_cast<std::size_t>((c.preRoll + 1) * 1'280));
    }

    // A span past 15 s gives up its audio and is never rescued.
    manager.resetStates();
    // 187 windows last 14.96 s and still fit; the next one makes 15.04 s and tips the span over.
    // It then stays open without audio until two quiet windows close it, uncounted.
    Access::updateRescueSpans(manager, windows(std::vector<bool>(187, true)), 0);
    EXPECT_FALSE(f.rescueSpanOverflowed);
    Access::updateRescueSpans(manager, windows({true}), 187);
    EXPECT_TRUE(f.rescueSpanOverflowed);
    EXPECT_TRUE(f.rescueSpanAudio.empty());
    Access::updateRescueSpans(manager, windows({false, false}), 188);
    EXPECT_FALSE(f.rescueSpanOpen);
    EXPECT_EQ(manager.statistics().detectedBlankSpanCount, 0);
    EXPECT_EQ(recogniser.encoderCalls->calls, 0);
}

// The tracker waits for quiet windows that never come, so finish() has to close the span itself.
// The live decode gives w1 at frame 1 and is silent for all of the second chunk; the fresh decode
// of the span gives the other w1.
TEST_F(NemotronMultilingualRescueTest, FinishJudgesASpanStillOpen) {
    auto recogniser = make({.tokens = {{1, 1}}, .silentFrom = 14, .silentUntil = 28});
    // A quiet chunk, then one loud to its end: the span never closes by itself, and the live
    // decode of it is silent.
    auto audio = std::vector<float>(chunk, 0.0f);
    const auto loud = loudChunks(1);
    audio.insert(audio.end(), loud.begin(), loud.end());
    recogniser.manager->process(audio);
    EXPECT_TRUE(recogniser.fields().rescueSpanOpen);
    EXPECT_EQ(recogniser.manager->finish(), "w1 w1");
    EXPECT_EQ(recogniser.manager->statistics().blankRescueCount, 1);
}

// The threshold takes a value only if the whole text is a number, so a leading space or trailing
// letter falls back to 0.0025, while negative and large numbers pass unchecked. The switch works
// in reverse: "no", "false" and "0" leave the rescue on, whereas "1", "true" and "yes" turn it
// off.
TEST(NemotronMultilingualRescueSettings, ThresholdAndSwitchReadTheirVariables) {
    struct Threshold {
        std::optional<std::string> text;
        float value;
    };
    for (const auto& c : {Threshold{std::nullopt, 0.0025f}, Threshold{"0", 0.0f}, Threshold{"0.01", 0.01f},
                          Threshold{"2", 2.0f}, Threshold{"-1", -1.0f}, Threshold{"abc", 0.0025f},
                          Threshold{" 0.01", 0.0025f}, Threshold{"0.01x", 0.0025f}}) {
        EXPECT_EQ(Manager::parseRescueRmsThreshold(c.text), c.value) << c.text.value_or("(unset)");
    }
    struct Switch {
        std::optional<std::string> text;
        bool enabled;
    };
    for (const auto& c : {Switch{std::nullopt, true}, Switch{"no", true}, Switch{"NO", true}, Switch{"False", true},
                          Switch{"0", true}, Switch{"", false}, Switch{"1", false}, Switch{"true", false},
                          Switch{"yes", false}}) {
        EXPECT_EQ(Manager::parseBlankRescueEnabled(c.text), c.enabled) << c.text.value_or("(unset)");
    }
    // Decides what counts as a word in the rescue tests above. Letters of any of these scripts,
    // digits and even a lone combining accent do; punctuation, a currency sign and the word-start
    // mark U+2581 do not.
    struct Text {
        const char* text;
        bool lexical;
    };
    for (const auto& c : {Text{"", false}, Text{",", false}, Text{"\u2581,", false}, Text{" ?!", false},
                          Text{"\u20AC", false}, Text{"\u2581a", true}, Text{"7", true}, Text{"\u00E9", true},
                          Text{"\u0301", true}, Text{"\u4E00", true}}) {
        EXPECT_EQ(Manager::containsLexicalContent(c.text), c.lexical) << c.text;
    }
}

}  // namespace
}  // namespace sonwright
