/*
 * Tests the keyword spotter along its whole path: audio windows go through a tiny model, the
 * scores become log-probabilities, overlapping windows are stitched, and vocabulary terms are
 * searched in the result. The fixture writes and loads the model bundles; tests of the static
 * steps and of the search on ready-made rows do without them. Expected frames are computed here
 * from single samples, since a frame of the tiny model depends on the sample at its start. The
 * frame duration links frame indices to seconds.
 */
#include "sonwright/asr/parakeet/ctc/CtcKeywordSpotter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::CtcKeywordSpotter;
using testsupport::TinyCtcBundles;
using Rows = std::vector<std::vector<float>>;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

constexpr float logZero = -std::numeric_limits<float>::infinity();

// Runs one row through the production softmax with temperature 1 and no blank bias, so expected
// values get the same normalisation as the spotter's output.
std::vector<float> logSoftmaxOf(const std::vector<float>& row) {
    return CtcKeywordSpotter::applyLogSoftmax({row}, 2, 1.0F, 0.0F).front();
}

std::vector<float> expectedFrame(const std::vector<float>& samples, std::size_t start) {
    // Only the sample at the frame's start enters the scores, which makes a wrong window offset
    // show up as a wrong row.
    return logSoftmaxOf(TinyCtcBundles::scores(samples[start]));
}

void expectRowNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& where) {
    // A fatal failure returns from this helper only, which is enough to keep the loop below within
    // both rows.
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t v = 0; v < actual.size(); ++v) EXPECT_NEAR(actual[v], expected[v], 1e-5F) << where << " token " << v;
}

class CtcKeywordSpotterBundles : public ::testing::Test {
protected:
    // The bundles must be on disk before they are loaded, so the spotter sits in an optional and
    // is built last. The final argument 2 is the blank id.
    void SetUp() override {
        const auto folder = directory_.path() / "parakeet-ctc-110m-coreml";
        TinyCtcBundles::write(folder);
        spotter_.emplace(sonwright::CtcModels::load(folder, sonwright::CtcModelVariant::ctc110m, sonwright::CtcModelHub::local()), 2);
    }

    // A ramp, so that every frame start has its own value.
    static std::vector<float> ramp(std::size_t count) {
        std::vector<float> samples(count);
        // Frame starts 2400 samples apart lie 2.4 radians apart on the sine, so neighbouring
        // frames get clearly different inputs.
        for (std::size_t i = 0; i < count; ++i) samples[i] = std::sin(static_cast<float>(i) * 0.001F) * 3.0F;
        return samples;
    }

    testsupport::TemporaryDirectory directory_;
    std::optional<CtcKeywordSpotter> spotter_;
};

}  // namespace

TEST_F(CtcKeywordSpotterBundles, OneSecondKeepsTheValidFramesOnly) {
    const auto samples = ramp(16000);
    const auto result = spotter_->computeLogProbs(samples);
    // ⌈16000 / 2400⌉ = 7 of the 100 frames.
    ASSERT_EQ(result.totalFrames, 7);
    ASSERT_EQ(result.logProbs.size(), 7U);
    // The duration spreads the real audio over the kept frames: 1 s / 7 is about 0.143 s, not the
    // nominal 0.15 s.
    EXPECT_DOUBLE_EQ(result.frameDuration, 16000.0 / 7.0 / 16000.0);
    EXPECT_EQ(result.audioSamplesUsed, 16000);
    for (std::size_t t = 0; t < 7; ++t) {
        expectRowNear(result.logProbs[t], expectedFrame(samples, t * 2400), "frame " + std::to_string(t));
        // The probabilities of a frame must add up to 1, which shows that the rows are normalised
        // and not raw scores.
        float total = 0.0F;
        for (const float value : result.logProbs[t]) total += std::exp(value);
        EXPECT_NEAR(total, 1.0F, 1e-5F);
    }
}

TEST_F(CtcKeywordSpotterBundles, TwoWindowsAreStitchedLikeADirectComputation) {
    const std::size_t count = 300000;
    const auto samples = ramp(count);
    const auto result = spotter_->computeLogProbs(samples);
    // Windows [0, 240000) and [208000, 300000); d0 = 0.15 s, so 13 frames overlap; the second
    // window keeps ⌈92000 / 2400⌉ = 39 frames.
    ASSERT_EQ(result.totalFrames, 100 + 39 - 13);
    // A stitched result keeps the first window's frame duration; dividing 18.75 s by 126 frames
    // would give about 0.149 s.
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.15);
    EXPECT_EQ(result.audioSamplesUsed, 300000);
    for (std::size_t t = 0; t < static_cast<std::size_t>(result.totalFrames); ++t) {
        std::vector<float> expected;
        // Frames 0 to 86 come from the first window, 87 to 99 from both and 100 to 125 from the
        // second, whose own index is t - 87. The paired frames do not start at quite the same
        // sample: frame 87 starts at 208800 in the first window and at 208000 in the second.
        if (t < 87) {
            expected = expectedFrame(samples, t * 2400);
        } else if (t < 100) {
            const auto first = expectedFrame(samples, t * 2400);
            const auto second = expectedFrame(samples, 208000 + (t - 87) * 2400);
            for (std::size_t v = 0; v < first.size(); ++v) {
                // The mean is taken of probabilities, not of their logarithms, so both values go
                // through exp first.
                expected.push_back(std::log((std::exp(first[v]) + std::exp(second[v])) / 2.0F));
            }
        } else {
            expected = expectedFrame(samples, 208000 + (t - 87) * 2400);
        }
        expectRowNear(result.logProbs[t], expected, "frame " + std::to_string(t));
    }
}

TEST_F(CtcKeywordSpotterBundles, EmptyAudioNeedsNoModel) {
    const auto result = spotter_->computeLogProbs({});
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.totalFrames, 0);
    EXPECT_EQ(result.frameDuration, 0.0);
}

TEST_F(CtcKeywordSpotterBundles, RankFourOutputHasFramesOnTheLastAxisAndOtherRanksFail) {
    // Ids lie on axis 1 and frames on axis 3, so the rows have to be transposed: frame 0 collects
    // 1, 0 and 0.5 over the three ids. The values are exact in float16 and add no rounding.
    auto output = coreml::MLMultiArray::make({1, 3, 1, 2}, coreml::MLMultiArrayDataType::float16);
    const float values[3][2] = {{1.0F, 0.0F}, {0.0F, 2.0F}, {0.5F, 0.5F}};
    for (std::int64_t v = 0; v < 3; ++v) {
        for (std::int64_t t = 0; t < 2; ++t) output->setValue({0, v, 0, t}, values[v][t]);
    }
    const auto rows = spotter_->makeLogProbs(*output, 1.0F, 0.0F);
    ASSERT_EQ(rows.size(), 2U);
    expectRowNear(rows[0], logSoftmaxOf({1.0F, 0.0F, 0.5F}), "frame 0");
    expectRowNear(rows[1], logSoftmaxOf({0.0F, 2.0F, 0.5F}), "frame 1");

    auto flat = coreml::MLMultiArray::make({4, 3}, coreml::MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { spotter_->makeLogProbs(*flat, 1.0F, 0.0F); },
                ThrowsKind<sonwright::ASRError>(
                    sonwright::ASRError::Kind::processingFailed,
                    ErrorProperty(&sonwright::ASRError::message, "Unexpected CTC output rank: [4, 3]")));
}

TEST(CtcKeywordSpotter, LogSoftmaxAppliesTemperatureAndBlankBias) {
    // Temperature 2 turns the scores 2 and 0 into 1 and 0 before the softmax. The bias 0.5 is
    // subtracted from blank id 1 after normalisation, so the other token is unaffected. The empty
    // row stays, which keeps row index and frame index equal.
    const auto rows = CtcKeywordSpotter::applyLogSoftmax({{2.0F, 0.0F}, {}, {1.0F, 1.0F}}, 1, 2.0F, 0.5F);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_NEAR(rows[0][0], 1.0F - std::log(std::exp(1.0F) + 1.0F), 1e-6F);
    EXPECT_NEAR(rows[0][1], -std::log(std::exp(1.0F) + 1.0F) - 0.5F, 1e-6F);
    EXPECT_TRUE(rows[1].empty());
    EXPECT_NEAR(rows[2][0], -std::log(2.0F), 1e-6F);
}

TEST(CtcKeywordSpotter, TrimKeepsFramesCoveringRealSamples) {
    const Rows rows(200, std::vector<float>{0.0F});
    // 200 rows over a full window of 240000 samples cover 1200 samples each; 16000 / 1200 = 13.3
    // rounds up to 14, and a single sample still keeps one row.
    EXPECT_EQ(CtcKeywordSpotter::trimLogProbs(rows, 16000).size(), 14U);
    EXPECT_EQ(CtcKeywordSpotter::trimLogProbs(rows, 1).size(), 1U);
    EXPECT_EQ(CtcKeywordSpotter::trimLogProbs(rows, 240000).size(), 200U);
    EXPECT_TRUE(CtcKeywordSpotter::trimLogProbs({}, 10).empty());
}

TEST(CtcKeywordSpotter, StitchAveragesInProbabilityAndGuardsTheFrameDuration) {
    CtcKeywordSpotter::CtcLogProbResult first{{{logZero, 0.0F}, {logZero, -1.0F}}, 1.0, 2, 10};
    CtcKeywordSpotter::CtcLogProbResult second{{{-2.0F, logZero}, {-3.0F}}, 1.0, 2, 10};
    // 2 s / 1 s = 2 overlap frames: both rows of the second window are absorbed.
    const auto stitched = CtcKeywordSpotter::stitch({first, second}, 20);
    ASSERT_EQ(stitched.totalFrames, 2);
    // Minus infinity counts as probability 0: log((0 + exp(-2)) / 2) = -2 - log 2. Subtracting
    // infinities on the way would give NaN.
    EXPECT_NEAR(stitched.logProbs[0][0], -2.0F - std::log(2.0F), 1e-5F);
    EXPECT_NEAR(stitched.logProbs[0][1], -std::log(2.0F), 1e-5F);
    ASSERT_EQ(stitched.logProbs[1].size(), 1U) << "a merged row has the shorter length";
    EXPECT_NEAR(stitched.logProbs[1][0], -3.0F - std::log(2.0F), 1e-5F);
    EXPECT_EQ(stitched.audioSamplesUsed, 20);

    // The overlap is found by dividing by the frame duration, so a value that is not positive and
    // finite yields an empty result with its counters at zero.
    for (const double duration : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        first.frameDuration = duration;
        const auto unavailable = CtcKeywordSpotter::stitch({first, second}, 20);
        EXPECT_TRUE(unavailable.logProbs.empty()) << duration;
        EXPECT_EQ(unavailable.frameDuration, 0.0);
        EXPECT_EQ(unavailable.audioSamplesUsed, 0);
    }
    first.frameDuration = 1e-300;
    // 2 / 1e-300 does not fit into an integer, so the overlap has to be limited to the available
    // rows before it is converted.
    EXPECT_EQ(CtcKeywordSpotter::stitch({first, second}, 20).totalFrames, 2) << "a huge overlap absorbs everything";
}

namespace {

using sonwright::CustomVocabularyContext;
using sonwright::CustomVocabularyTerm;

// Six ids, blank 5: every frame favours one id with probability p.
std::vector<float> favouring(std::int64_t id, float p) {
    std::vector<float> row(6, std::log((1.0F - p) / 5.0F));
    row[static_cast<std::size_t>(id)] = std::log(p);
    return row;
}

CustomVocabularyTerm termWithIds(std::string text, std::optional<std::vector<std::int64_t>> ctcIds,
                                 std::optional<std::vector<std::int64_t>> ids = std::nullopt) {
    // The two id lists change places here: the constructor takes the general token ids before the
    // CTC ids.
    return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::move(ids), std::move(ctcIds));
}

}  // namespace

TEST(CtcKeywordSpotter, SearchesEveryUsableTermInVocabularyOrder) {
    // Empty models are enough because the search starts from finished log-probabilities.
    const CtcKeywordSpotter spotter(sonwright::CtcModels{}, 5);
    const Rows rows{favouring(5, 0.9F), favouring(3, 0.9F), favouring(4, 0.9F), favouring(5, 0.9F),
                    favouring(1, 0.9F), favouring(2, 0.9F), favouring(5, 0.9F)};
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {termWithIds("late", {{3, 4}}),
                        termWithIds("early", std::nullopt, {{1, 2}}),      // falls back to tokenIds
                        termWithIds("empty", {{}}, {{1, 2}}),              // empty ctcTokenIds: skipped
                        termWithIds("ab", {{1, 2}})};                      // shorter than minTermLength 3
    const auto result = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabulary, -2.0F);
    ASSERT_EQ(result.detections.size(), 2U);
    EXPECT_EQ(result.detections[0].term.text(), "late");
    EXPECT_EQ(result.detections[0].startFrame, 1);
    // The end frame is exclusive: ids 3 and 4 occupy frames 1 and 2, and the end time is 3 * 0.08.
    EXPECT_EQ(result.detections[0].endFrame, 3);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 0.08);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 3 * 0.08);
    EXPECT_EQ(result.detections[1].term.text(), "early");
    EXPECT_EQ(result.detections[1].startFrame, 4);
    EXPECT_EQ(result.detections[1].totalFrames, 7);
    EXPECT_EQ(result.totalFrames, 7);
    EXPECT_EQ(result.logProbs, rows);

    const auto none = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary);
    EXPECT_TRUE(none.detections.empty());
    // Without rows the given duration of 0.08 is not passed on; the result reports 0.
    EXPECT_EQ(none.frameDuration, 0.0);
}

TEST(CtcKeywordSpotter, GivenMinimumIsRelaxedForLongTermsOnly) {
    const CtcKeywordSpotter spotter(sonwright::CtcModels{}, 5);
    // Every frame gives id 1 a log-probability of -13.5; wildcards and blanks cost nothing.
    const Rows rows(10, std::vector<float>{0.0F, -13.5F, 0.0F, 0.0F, 0.0F, 0.0F});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {termWithIds("short", {{1, -1}}), termWithIds("longer", {{1, -1, -1, -1, -1}})};
    // Absent minimum: -15 for both. Given -12: -12 for two ids, -14 for five.
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(rows, 0.1, vocabulary).detections.size(), 2U);
    // Both terms have one id that is not a wildcard and scores are averaged over those ids alone,
    // so both score -13.5. That passes -15 and the relaxed -14 but fails -12, which leaves
    // "longer".
    const auto given = spotter.spotKeywordsFromLogProbs(rows, 0.1, vocabulary, -12.0F).detections;
    ASSERT_EQ(given.size(), 1U);
    EXPECT_EQ(given[0].term.text(), "longer");
}

TEST_F(CtcKeywordSpotterBundles, SpottingEmptyAudioReturnsNothing) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {termWithIds("abc", {{0, 1}})};
    const auto result = spotter_->spotKeywordsWithLogProbs({}, vocabulary);
    EXPECT_TRUE(result.detections.empty());
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.totalFrames, 0);
}
