/*
 * Pins the constants and small helpers for speech recognition, partly at compile time, so that
 * derived figures cannot drift from the values they are built from.
 */
#include "sonwright/shared/ASRConstants.hpp"

#include <gtest/gtest.h>

using sonwright::ASRConstants;

TEST(ASRConstants, DerivedFiguresAgreeWithTheirParts) {
    static_assert(ASRConstants::samplesPerEncoderFrame == ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    static_assert(ASRConstants::maxModelSamples == 15 * ASRConstants::sampleRate);
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame,
                     double(ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
    EXPECT_EQ(ASRConstants::punctuationTokens(), (std::vector<int>{7883, 7956, 8020}));
    EXPECT_EQ(ASRConstants::sentenceFinalPunctuation(),
              (std::set<std::string, std::less<>>{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"}));
    // Equal addresses show that both calls return a reference to the same vector.
    EXPECT_EQ(&ASRConstants::punctuationTokens(), &ASRConstants::punctuationTokens());
}

TEST(ASRConstants, EncoderFramesRoundUp) {
    // A frame covers 1280 samples and a started frame counts as a whole one: 1281 gives 2, and
    // 240000 / 1280 = 187.5 gives 188.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0}, {1, 1}, {1279, 1}, {1280, 1}, {1281, 2}, {2560, 2}, {2561, 3}, {240000, 188},
    };
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
}

TEST(ASRConstants, MinimumRequiredSamplesTruncatesThreeTenthsOfASecond) {
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(0), 0);
}

TEST(ASRConstants, PunctuationTokenIdsDropAtMostOneLeadingMark) {
    // One space or U+2581 may precede the mark, so ids 1 and 3 match, while 8, 10 and 13 have two
    // and do not. A comma, a doubled mark or a trailing space also keeps a token out.
    const std::unordered_map<int, std::string> vocabulary{
        {1, "\u2581."},       {2, "?"},        {3, " !"},     {4, "\u3002"},
        {5, "\u2581,"},       {6, "a"},        {7, "\u2581"}, {8, "\u2581\u2581."},
        {9, ".."},            {10, "  ."},     {11, "\uFF01"}, {12, "\u2581\uFF1F"},
        {13, " \u2581."},     {14, ". "},
    };
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::unordered_set<int>{1, 2, 3, 4, 11, 12}));
    EXPECT_TRUE(ASRConstants::punctuationTokenIds({}).empty());
}
