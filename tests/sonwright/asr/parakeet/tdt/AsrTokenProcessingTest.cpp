/*
 * Checks the steps that turn decoded token ids into text, timings and a confidence, and that
 * remove tokens repeated between two successive id lists. Most tests feed small literal lists to
 * the static functions of AsrTokenProcessing and compare with values worked out by hand. Timing
 * also depends on an environment variable for the emission delay, so the timing tests set up their
 * environment first.
 */
#include "sonwright/asr/parakeet/tdt/AsrTokenProcessing.hpp"

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include <cmath>
#include "support/ScopedEnvironment.hpp"

using sonwright::AppLogger;
using sonwright::AsrTokenProcessing;
using sonwright::AsrVocabulary;
using Ids = std::vector<std::int64_t>;

namespace {

// U+2581 is the SentencePiece mark for a word start, which becomes a space. Id 5 is a bare mark
// and id 7 an empty piece; ids such as 99 are left out on purpose.
const AsrVocabulary kVocabulary{{1, "\u2581Hello"}, {2, "\u2581world"}, {3, "."}, {4, "\u2581a"}, {5, "\u2581"},
                                {6, "\u2581b"},     {7, ""}};

std::vector<double> starts(const std::vector<sonwright::TokenTiming>& timings) {
    std::vector<double> out;
    for (const auto& t : timings) out.push_back(t.startTime);
    return out;
}
std::vector<double> ends(const std::vector<sonwright::TokenTiming>& timings) {
    std::vector<double> out;
    for (const auto& t : timings) out.push_back(t.endTime);
    return out;
}

// Returns void because ASSERT_EQ needs that. On a size mismatch it leaves before the loop, which
// would otherwise read past the shorter list.
void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << i;
}

}  // namespace

TEST(AsrTokenProcessing, ConvertsTokensToText) {
    struct Case { Ids ids; const char* text; };
    // Unknown id 99 and the empty piece 7 add nothing. In the last case the marks give " a  b":
    // the leading space is trimmed, the double one inside stays.
    const Case cases[] = {
        {{}, ""},
        {{1, 2, 3}, "Hello world."},
        {{1, 99, 7, 2}, "Hello world"},
        {{4, 5, 6}, "a  b"},
    };
    for (const auto& c : cases) EXPECT_EQ(AsrTokenProcessing::convertTokensToText(c.ids, kVocabulary), c.text);
}

class AsrTokenTimingsTest : public ::testing::Test {
protected:
    // Confidences are always as many as the ids, so only frames and durations can be made
    // inconsistent through this helper.
    std::vector<sonwright::TokenTiming> timings(const Ids& ids, const Ids& frames, const Ids& durations = {}) {
        const std::vector<float> confidences(ids.size(), 0.9f);
        return AsrTokenProcessing::createTokenTimings(ids, frames, confidences, durations, kVocabulary);
    }
};

TEST_F(AsrTokenTimingsTest, TimesFollowFramesWithDefaultDelay) {
    testsupport::ScopedEnvironment env;
    const auto result = timings({1, 2, 3}, {10, 12, 20});
    // A frame lasts 0.08 s and the default delay is one frame: frame 10 starts at (10 - 1) * 0.08
    // = 0.72. Without durations a token ends where the next one starts, and the last gets a single
    // frame: 1.52 + 0.08 = 1.60.
    expectNear(starts(result), {0.72, 0.88, 1.52});
    expectNear(ends(result), {0.88, 1.52, 1.60});
    EXPECT_EQ(result[0].token, " Hello");
    EXPECT_EQ(result[2].token, ".");
}

TEST_F(AsrTokenTimingsTest, DurationsSetTheEndWhenPositive) {
    testsupport::ScopedEnvironment env;
    const auto result = timings({1, 2, 3}, {10, 12, 20}, {2, 0, 3});
    // A duration of 2 gives 0.72 + 0.16 = 0.88 and 3 gives 1.52 + 0.24 = 1.76. Zero counts as no
    // duration, so the second token runs to the next start.
    expectNear(ends(result), {0.88, 1.52, 1.76});
}

TEST_F(AsrTokenTimingsTest, EmissionDelayComesFromTheEnvironment) {
    struct Case { std::optional<std::string> value; std::int64_t frame; double start; };
    // Start is (frame - delay) * 0.08, never below 0: a delay of -2 gives 12 * 0.08 = 0.96. Text
    // that is no whole number, has a leading space or does not fit 64 bits falls back to a delay
    // of 1. For the smallest 64-bit value the subtraction would overflow, so it stops at the
    // largest one.
    const Case cases[] = {
        {std::nullopt, 0, 0.0}, {"-2", 10, 0.96}, {"letters", 10, 0.72}, {" 2", 10, 0.72},
        {"", 10, 0.72},         {"+3", 10, 0.56}, {"0", 10, 0.80},       {"99999999999999999999", 10, 0.72},
        {"9223372036854775807", 10, 0.0},         {"-9223372036854775808", 10, 0.08 * 9223372036854775807.0},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.value) vars["TDT_EMISSION_DELAY_FRAMES"] = *c.value;
        testsupport::ScopedEnvironment env(vars);
        const auto result = timings({1}, {c.frame});
        ASSERT_EQ(result.size(), 1u);
        EXPECT_DOUBLE_EQ(result[0].startTime, c.start) << c.value.value_or("<unset>");
    }
}

TEST_F(AsrTokenTimingsTest, EqualFramesKeepOrderAndUnsortedFramesAreSorted) {
    testsupport::ScopedEnvironment env;
    const auto same = timings({1, 2}, {10, 10});
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].tokenId, 1);
    // The next token starts at the same time, so ending there would give a length of zero; one
    // frame is used instead.
    EXPECT_NEAR(same[0].endTime, same[0].startTime + 0.08, 1e-9);

    const std::vector<float> confidences{0.1f, 0.2f};
    const auto sorted = AsrTokenProcessing::createTokenTimings(Ids{2, 1}, Ids{20, 10}, confidences, Ids{}, kVocabulary);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].tokenId, 1);
    // The confidence moves with its token when the entries are sorted by frame.
    EXPECT_FLOAT_EQ(sorted[0].confidence, 0.2f);
}

TEST_F(AsrTokenTimingsTest, InconsistentListsAndUnknownIds) {
    testsupport::ScopedEnvironment env;
    EXPECT_TRUE(timings({1, 2}, {10}).empty());
    EXPECT_TRUE(timings({}, {}).empty());
    EXPECT_EQ(timings({1, 2, 3}, {1, 2, 3}, {1, 1}).size(), 2u);  // short durations shorten the result
    // Timings keep an unknown id under a made-up name, while convertTokensToText drops it.
    EXPECT_EQ(timings({12345}, {3}).front().token, "token_12345");
}

TEST(AsrTokenProcessing, ConfidenceIsTheClampedMean) {
    testsupport::LogCapture log;
    const AppLogger logger("ASR");
    // Three tokens but two confidences: the mean is not taken, and the fallback 0.5 is logged.
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(3, false, std::vector<float>{0.9f, 0.8f}, logger), 0.5f);
    EXPECT_TRUE(log.contains("Expected token confidences but got none - this should not happen", "ASR"));
    // A mean of 0.02 is raised to the floor of 0.1. With the flag set in the next check, even 0.9
    // comes out as 0.1.
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(2, false, std::vector<float>{0.02f, 0.02f}, logger), 0.1f);
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(1, true, std::vector<float>{0.9f}, logger), 0.1f);
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(2, false, std::vector<float>{0.9f, 0.7f}, logger), 0.8f);
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(1, false, std::vector<float>{NAN}, logger), 1.0f);
    EXPECT_FLOAT_EQ(AsrTokenProcessing::calculateConfidence(0, false, std::vector<float>{}, logger), 0.5f);
}

class AsrDeduplicationTest : public ::testing::Test {
protected:
    // Keeps the limits the same for all tests, so that only tokens and times vary. Without times,
    // matching rests on the token ids alone.
    AsrTokenProcessing::DeduplicationResult dedup(const Ids& previous, const Ids& current,
                                                  std::optional<Ids> previousTimes = std::nullopt,
                                                  std::optional<Ids> currentTimes = std::nullopt) {
        return AsrTokenProcessing::removeDuplicateTokenSequence(previous, current, 12, previousTimes, currentTimes, 25,
                                                               std::nullopt, 20, logger_);
    }
    testsupport::LogCapture log_;
    AppLogger logger_{"ASR"};
};

TEST_F(AsrDeduplicationTest, RemovesExactSuffixPrefixOverlap) {
    // 5, 6, 7 ends the previous list and begins the current one at the same times, so only 9 is
    // new.
    const auto result = dedup({1, 5, 6, 7}, {5, 6, 7, 9}, Ids{0, 10, 11, 12}, Ids{10, 11, 12, 13});
    EXPECT_EQ(result.deduped, (Ids{9}));
    EXPECT_EQ(result.removedCount, 3);
    EXPECT_TRUE(log_.contains("Found exact suffix-prefix overlap of length 3"));
}

TEST_F(AsrDeduplicationTest, TimestampsFarApartDoNotMatch) {
    // The same three tokens, but 90 frames apart: speech that was really repeated must be kept.
    const auto result = dedup({5, 6, 7}, {5, 6, 7, 9}, Ids{10, 11, 12}, Ids{100, 101, 102, 103});
    EXPECT_EQ(result.removedCount, 0);
}

TEST_F(AsrDeduplicationTest, LeadingRepeatedPunctuationIsDroppedAndCounted) {
    // One repeated token is enough here because it is punctuation; an ordinary one is kept, as the
    // last test shows.
    const auto result = dedup({1, 7883}, {7883, 40, 41});
    EXPECT_EQ(result.deduped, (Ids{40, 41}));
    EXPECT_EQ(result.removedCount, 1);
}

TEST_F(AsrDeduplicationTest, RunFoundInsideTheWindowRemovesWhatPrecedesIt) {
    // The shared run starts at index 4 of the current list. Everything up to its end goes, so 4 +
    // 3 = 7 tokens are removed, including 8 to 11, which have no match.
    const auto result = dedup({1, 2, 3, 4, 50, 51, 52}, {8, 9, 10, 11, 50, 51, 52, 60});
    EXPECT_EQ(result.deduped, (Ids{60}));
    EXPECT_EQ(result.removedCount, 7);
    EXPECT_TRUE(log_.contains("Found duplicate sequence length=3 at currStart=4 (boundarySearch=20)"));
}

TEST_F(AsrDeduplicationTest, SingleSharedTokenIsNotAnOverlap) {
    // Only 3 is shared, and a match of one ordinary token is too short to count.
    const auto result = dedup({1, 2, 3}, {3, 4, 5});
    EXPECT_EQ(result.deduped, (Ids{3, 4, 5}));
    EXPECT_EQ(result.removedCount, 0);
}
