/*
 * Checks how the transcript of overlapping windows is built up, cut back and published. Each
 * window's text enters as volatile, and a later confirming window promotes what was volatile
 * before it, so confirmed text lags by one such window. Token ids and their frames are kept beside
 * the text, and dropping tokens has to shorten both. The static helpers are tested alone: the
 * confirmation decision, the frame offset and the choice of the last rendered word.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowTranscript.hpp"

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"

namespace sonwright {
namespace {

using Transcript = SlidingWindowTranscript;
using Ids = std::vector<std::int64_t>;

// Pieces "▁hello", "▁well", "▁a", "▁b" for ids 1 to 4; id 5 is "▁x".
const AsrVocabulary transcriptVocabulary{{1, "\u2581hello"}, {2, "\u2581well"}, {3, "\u2581a"}, {4, "\u2581b"}, {5, "\u2581x"}};

// Both limits are inclusive, 10 s of received audio and a confidence of 0.85, and both must be
// met. When the context is too short the log gives that reason, even at full confidence.
TEST(SlidingWindowTranscript, ConfirmationNeedsContextAndConfidence) {
    const auto config = SlidingWindowAsrConfig::defaultConfig();
    struct Case {
        double receivedSeconds;
        float confidence;
        bool confirm;
        std::string log;
    };
    // The log rounds to one decimal, so 9.99 s is refused while its message reads 10.0s: the
    // decision uses the unrounded value.
    const std::vector<Case> cases{
        {13.0, 0.84f, false, "VOLATILE (0.84): low confidence - updated volatile 'w'"},
        {13.0, 0.85f, true, "CONFIRMED (0.85, 13.0s context): promoted to confirmed; new volatile 'w'"},
        {5.0, 1.0f, false, "VOLATILE (1.0): insufficient context (5.0s) - updated volatile 'w'"},
        {9.99, 0.99f, false, "VOLATILE (0.99): insufficient context (10.0s) - updated volatile 'w'"},
        {10.0, 0.85f, true, "CONFIRMED (0.85, 10.0s context): promoted to confirmed; new volatile 'w'"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        const bool confirm = Transcript::shouldConfirm(c.receivedSeconds, c.confidence, config);
        EXPECT_EQ(confirm, c.confirm) << c.receivedSeconds << " s at " << c.confidence;
        Transcript transcript;
        // The decision made above is passed in rather than taken again; confidence, seconds and
        // minimum context go along for the log line checked below.
        transcript.updateTranscriptionState("w", confirm, c.confidence, c.receivedSeconds, config.minContextForConfirmation);
        EXPECT_TRUE(log.containsExactly(c.log, platform::LogType::debug)) << c.log;
    }
}

TEST(SlidingWindowTranscript, ConfirmedTextTrailsByOneConfirmingWindow) {
    Transcript transcript;
    // Folds one window into the shared transcript and returns the confirmed and volatile text
    // after it, so the expectations below depend on their order.
    const auto fold = [&](const std::string& text, bool confirm) {
        transcript.updateTranscriptionState(text, confirm, 0.9f, 20.0, 10.0);
        return std::pair(transcript.confirmedTranscript(), transcript.volatileTranscript());
    };
    EXPECT_EQ(fold("a", true), std::pair(std::string(), std::string("a")));
    // Confirming window b promotes a, the text from before it; b itself stays volatile until
    // another window confirms.
    EXPECT_EQ(fold("b", true), std::pair(std::string("a"), std::string("b")));
    // Without confirmation the new text joins the volatile text, and nothing is promoted.
    EXPECT_EQ(fold("c", false), std::pair(std::string("a"), std::string("b c")));
    EXPECT_EQ(fold("", false), std::pair(std::string("a"), std::string("b c"))) << "an empty window adds nothing";
    EXPECT_EQ(fold("", true), std::pair(std::string("a b c"), std::string())) << "but confirms what came before";
    EXPECT_EQ(fold("d", false), std::pair(std::string("a b c"), std::string("d")));

    EXPECT_EQ(Transcript::appendingVolatile("", "x"), "x");
    EXPECT_EQ(Transcript::appendingVolatile("a", "b"), "a b");
    EXPECT_EQ(Transcript::appendingVolatile("a", ""), "a");
    EXPECT_EQ(Transcript::appendingVolatile("", ""), "");
}

// Tokens are dropped from the end of the list, and for each one its word is looked for at the end
// of the volatile text, then of the confirmed text. Text that does not end in that whole word
// stays as it is, though the token still goes: othello survives the loss of hello.
TEST(SlidingWindowTranscript, DroppedTokensComeOffTheEndAsWholeWords) {
    struct Case {
        const char* name;
        std::string confirmed;
        std::string volatileText;
        std::optional<std::string> lastWord;
        Ids tokens;
        std::int64_t dropped;
        std::string confirmedAfter;
        std::string volatileAfter;
        Ids tokensAfter;
    };
    // A last word set by the previous window stands in for the token's own text, which is how
    // Hallo goes when the token spells hello. A count that would leave no tokens changes nothing,
    // as with 2 of 2, while 2 of 3 takes both words.
    const std::vector<Case> cases{
        {"from the volatile text", "", "well hello", std::nullopt, {2, 1}, 1, "", "well", {2}},
        {"the whole volatile text", "", "hello", std::nullopt, {2, 1}, 1, "", "", {2}},
        {"then the confirmed text", "well hello", "there", std::nullopt, {2, 5, 1}, 1, "well", "there", {2, 5}},
        {"not a whole word", "", "othello", std::nullopt, {2, 1}, 1, "", "othello", {2}},
        {"the published last word", "", "well Hallo", "Hallo", {2, 1}, 1, "", "well", {2}},
        {"as many as all tokens: nothing", "", "well hello", std::nullopt, {2, 1}, 2, "", "well hello", {2, 1}},
        {"none", "", "well hello", std::nullopt, {2, 1}, 0, "", "well hello", {2, 1}},
        {"two tokens", "a", "well hello", std::nullopt, {3, 2, 1}, 2, "a", "", {3}},
    };
    for (const auto& c : cases) {
        Transcript transcript;
        transcript.updateTranscriptionState(c.confirmed, false, 0.9f, 1.0, 10.0);
        // Confirming here promotes the text folded in just before. When the case has no confirmed
        // text, the first fold was empty and this one must not confirm, so that everything stays
        // volatile.
        transcript.updateTranscriptionState(c.volatileText, !c.confirmed.empty(), 0.9f, 20.0, 10.0);
        ASSERT_EQ(transcript.confirmedTranscript(), c.confirmed) << c.name;
        // The frame value 7 is a filler; only the number of frames left is compared later.
        transcript.appendTokens(c.tokens, Ids(c.tokens.size(), 7));
        transcript.setLastWindowRenderedLastWord(c.lastWord);
        transcript.dropPreviousTokens(c.dropped, transcriptVocabulary);
        EXPECT_EQ(transcript.confirmedTranscript(), c.confirmedAfter) << c.name;
        EXPECT_EQ(transcript.volatileTranscript(), c.volatileAfter) << c.name;
        EXPECT_EQ(transcript.accumulatedTokens(), c.tokensAfter) << c.name;
        EXPECT_EQ(transcript.accumulatedTokenTimestamps().size(), c.tokensAfter.size()) << c.name;
    }
}

TEST(SlidingWindowTranscript, FramesAreAbsoluteAndPaddedPerToken) {
    struct Case {
        std::int64_t windowStartSample;
        Ids frames;
        Ids absolute;
    };
    // One frame is 1,280 samples, and the division drops the fraction toward zero: 240,000 / 1,280
    // = 187.5 gives 187. Rounding down instead would turn -1,279 into frame -1 and the expected 2
    // into 1.
    const std::vector<Case> cases{
        {1279, {0, 3}, {0, 3}},
        {-1279, {2}, {2}},
        {1280, {0, 3}, {1, 4}},
        {240000, {0, 10}, {187, 197}},
        {144000, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Transcript::applyGlobalFrameOffset(c.frames, c.windowStartSample), c.absolute);

    Transcript transcript;
    transcript.appendTokens(Ids{1, 2, 3, 4, 5}, Ids{10, 11, 12});
    // Five tokens came with three frames, so the last two get -1 and both lists stay equally long.
    EXPECT_EQ(transcript.accumulatedTokenTimestamps(), (Ids{10, 11, 12, -1, -1}));
    transcript.appendTokens(Ids{1}, Ids{20, 21});
    // Surplus frames are cut off: one token came with two, so 21 is not stored.
    EXPECT_EQ(transcript.accumulatedTokenTimestamps(), (Ids{10, 11, 12, -1, -1, 20}));
    transcript.clearTokens();
    EXPECT_TRUE(transcript.accumulatedTokens().empty());
}

TEST(SlidingWindowTranscript, RenderedLastWordFollowsTheAppliedReplacement) {
    // Builds a rescoring result with just the fields these cases set; apply decides whether the
    // replacement counts as used.
    const auto replacement = [](std::string original, std::optional<std::string> word, bool apply = true) {
        VocabularyRescorer::RescoringResult result;
        result.originalWord = std::move(original);
        result.replacementWord = std::move(word);
        result.shouldReplace = apply;
        return result;
    };
    // The first text is the one before rescoring, the second the one after. The last word of the
    // first is matched against the replaced words without regard to case or punctuation, so
    // "widget." finds Widget.
    EXPECT_EQ(Transcript::renderedLastWord("order the widget.", "order the Widgit.", {replacement("Widget", "Widgit")}),
              "Widgit");
    // No replacement concerns the last word, so the last word of the rescored text is used. The
    // same happens below for a replacement that was not applied or is empty.
    EXPECT_EQ(Transcript::renderedLastWord("order the widget", "order the widget x", {replacement("gadget", "Gadgit")}), "x");
    EXPECT_EQ(Transcript::renderedLastWord("order the widget", "order the thing", {replacement("widget", "W", false)}),
              "thing");
    EXPECT_EQ(Transcript::renderedLastWord("order the widget", "order the thing", {replacement("widget", "")}), "thing");
    // There is no last word to report when either text has no words, and blanks alone count as
    // none.
    EXPECT_EQ(Transcript::renderedLastWord("", "anything", {}), std::nullopt);
    EXPECT_EQ(Transcript::renderedLastWord("  ", "anything", {}), std::nullopt);
    EXPECT_EQ(Transcript::renderedLastWord("word", "", {}), std::nullopt);
    // The last applied replacement of the word wins.
    EXPECT_EQ(Transcript::renderedLastWord("a Widget", "a X",
                                           {replacement("widget", "First"), replacement("WIDGET!", "Second")}),
              "Second");
}

}  // namespace
}  // namespace sonwright
