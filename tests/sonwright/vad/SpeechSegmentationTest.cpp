#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "sonwright/vad/SpeechSegmentation.hpp"

namespace sonwright {
namespace {

using Ranges = std::vector<SpeechRange>;
constexpr std::int64_t chunk = 4'096;

std::vector<float> repeated(std::size_t count, float p) { return std::vector<float>(count, p); }

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (float p : probabilities) results.push_back({p, p >= 0.85f, 0, VadState::initial()});
    return results;
}

Ranges scan(const std::vector<float>& probabilities, const VadSegmentationConfig& config = {},
            std::optional<std::int64_t> length = std::nullopt, float threshold = 0.85f) {
    return SpeechSegmentation::detectSpeechSampleRanges(
        probabilities, length.value_or(static_cast<std::int64_t>(probabilities.size()) * chunk), threshold, config);
}

TEST(SpeechSegmentation, WorkedExamplesOfTheScan) {
    const float nan = std::nanf("");
    const struct {
        const char* name;
        std::vector<float> probabilities;
        Ranges ranges;
        VadSegmentationConfig config = {};
        std::optional<std::int64_t> length = std::nullopt;
    } cases[] = {
        {"no speech", {0.1f, 0.5f, 0.84f}, {}},
        {"one frame is padded and clamped at both ends", {0.9f}, {{0, 4'096}}},
        {"a long silence closes the first region at its start",
         {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
         {{0, 9'792}, {22'976, 28'672}}},
        {"a silence shorter than the minimum keeps speech open", {0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, {{0, 20'480}}},
        {"between the thresholds neither opens nor ends speech",
         {0.75f, 0.9f, 0.75f, 0.75f, 0.75f, 0.75f, 0.9f, 0.75f},
         {{2'496, 32'768}}},
        {"a region shorter than 2,400 samples at the end is dropped",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
         {{0, 5'696}},
         {},
         5 * chunk + 1'000},
        {"a dropped region does not stop the scan",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {{18'880, 30'272}},
         {.minSpeechDuration = 0.3}},
        {"NaN is neither speech nor silence", {nan, 0.9f, nan, nan, nan, nan, 0.1f}, {{2'496, 28'672}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.probabilities, c.config, c.length), c.ranges);
    }
    EXPECT_EQ(scan({}), Ranges{});
}

TEST(SpeechSegmentation, UnbrokenSpeechIsCutWhereItGrowsTooLong) {
    // The first position more than 216,704 samples after the start is frame 53 (217,088): no
    // candidate, so the speech ends there and opens again at frame 54.
    const auto ranges = scan(repeated(60, 0.9f));
    ASSERT_EQ(ranges.size(), 2U);
    EXPECT_EQ(ranges[0], (SpeechRange{0, 218'688}));
    EXPECT_EQ(ranges[1].start, 219'584);

    const VadSegmentationConfig unlimited{.maxSpeechDuration = std::numeric_limits<double>::infinity()};
    EXPECT_EQ(scan(repeated(60, 0.9f), unlimited), (Ranges{{0, 60 * chunk}}));
}

TEST(SpeechSegmentation, ALongSpeechIsSplitAtItsBestSilence) {
    // Speech with two short dips: at frame 10 (lowest 0.35) and frames 20–21 (lowest 0.2).
    // Both are longer than the minimum split silence; the long region splits at frame 53.
    std::vector<float> probabilities = repeated(56, 0.9f);
    probabilities[10] = 0.35f;
    probabilities[20] = 0.2f;
    probabilities[21] = 0.5f;
    const VadSegmentationConfig exact{.speechPadding = 0};

    // The dip at frames 20–21 qualifies (0.2 ≤ 0.3): cut at its start, resume after it.
    EXPECT_EQ(scan(probabilities, exact), (Ranges{{0, 20 * chunk}, {22 * chunk, 56 * chunk}}));

    // Only the 0.35 dip: it does not qualify but is chosen anyway, both as the longest and
    // as the most recent candidate.
    probabilities[20] = probabilities[21] = 0.9f;
    for (bool longest : {true, false}) {
        SCOPED_TRACE(longest);
        auto config = exact;
        config.useMaxPossibleSilenceAtMaxSpeech = longest;
        EXPECT_EQ(scan(probabilities, config), (Ranges{{0, 10 * chunk}, {11 * chunk, 56 * chunk}}));
    }
}

TEST(SpeechSegmentation, WithoutAQualifyingCandidateTheFlagChoosesBetweenLongestAndMostRecent) {
    // Dips of two frames at 5–6 and of one frame at 30, all at 0.5: none qualifies.
    std::vector<float> probabilities = repeated(56, 0.9f);
    probabilities[5] = probabilities[6] = 0.5f;
    probabilities[30] = 0.5f;
    VadSegmentationConfig config{.speechPadding = 0};
    EXPECT_EQ(scan(probabilities, config), (Ranges{{0, 5 * chunk}, {7 * chunk, 56 * chunk}}));
    config.useMaxPossibleSilenceAtMaxSpeech = false;
    EXPECT_EQ(scan(probabilities, config), (Ranges{{0, 30 * chunk}, {31 * chunk, 56 * chunk}}));
}

TEST(SpeechSegmentation, PaddingSharesNarrowGapsAndClampsToTheSignal) {
    // 0.5 s of padding is 8,000 samples; the gap of 12,288 is below 16,000: they meet at 14,336.
    EXPECT_EQ(SpeechSegmentation::padRanges({{0, 8'192}, {20'480, 40'960}}, 8'000, 50'000),
              (Ranges{{0, 14'336}, {14'336, 48'960}}));
    // An odd gap is shared rounding toward zero.
    EXPECT_EQ(SpeechSegmentation::padRanges({{10'000, 20'000}, {20'003, 30'000}}, 1'600, 40'000),
              (Ranges{{8'400, 20'001}, {20'002, 31'600}}));
    // Ranges left empty by the clamping are dropped; a padding past the 64-bit range saturates.
    EXPECT_EQ(SpeechSegmentation::padRanges({{100, 200}, {60'000, 70'000}}, 1'000, 50'000), (Ranges{{0, 1'200}}));
    EXPECT_EQ(SpeechSegmentation::padRanges({{100, 200}}, std::numeric_limits<std::int64_t>::max(), 50'000),
              (Ranges{{0, 50'000}}));
}

TEST(SpeechSegmentation, SegmentsAreTheRangesInSeconds) {
    const VadSegmentationConfig config;
    EXPECT_EQ(SpeechSegmentation::segments(resultsOf({0.9f}), 4'096, 0.85f, config),
              (std::vector<VadSegment>{{0.0, 0.256}}));
    EXPECT_EQ(SpeechSegmentation::segments(resultsOf({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}), 28'672, 0.85f, config),
              (std::vector<VadSegment>{{0.0, 9'792 / 16'000.0}, {22'976 / 16'000.0, 1.792}}));
    EXPECT_TRUE(SpeechSegmentation::segments({}, 4'096, 0.85f, config).empty());
    EXPECT_TRUE(SpeechSegmentation::segments(resultsOf({0.9f}), 0, 0.85f, config).empty());
    EXPECT_TRUE(SpeechSegmentation::segments(resultsOf({0.5f, 0.8f}), 8'192, 0.85f, config).empty());
    // A configured negative threshold sets the speech threshold: 0.4 + 0.15.
    EXPECT_EQ(SpeechSegmentation::segments(resultsOf({0.6f}), 4'096, 0.85f, {.negativeThreshold = 0.4f}).size(), 1U);
    // A total shorter than the scanned chunks cuts the segment at the total.
    EXPECT_EQ(SpeechSegmentation::segments(resultsOf({0.9f, 0.9f}), 5'000, 0.85f, config),
              (std::vector<VadSegment>{{0.0, 5'000 / 16'000.0}}));
}

TEST(SpeechSegmentation, SlicesFindTheirSamplesThroughTheSegmentTimes) {
    std::vector<float> samples(2'000);
    std::iota(samples.begin(), samples.end(), 0.0f);
    const std::vector<VadSegment> segments{{1'001 / 16'000.0, 1'200 / 16'000.0}, {0.5, 0.6}, {-1.0, 10 / 16'000.0}};
    const auto slices = SpeechSegmentation::sliceSegments(samples, segments);
    ASSERT_EQ(slices.size(), 3U);
    // The boundary at sample 1,001 comes back as 1,000 through its time.
    EXPECT_EQ(slices[0].front(), 1'000.0f);
    EXPECT_EQ(slices[0].size(), 200U);
    EXPECT_TRUE(slices[1].empty());  // past the end of the signal
    EXPECT_EQ(slices[2], std::vector<float>(samples.begin(), samples.begin() + 10));
}

}  // namespace
}  // namespace sonwright
