// The keyword booster over a scripted spotter: which detections count, the order in which
// terms are tried, replacement against insertion, and what never changes.
#include "sonwright/asr/canary/CanaryKeywordBooster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/TemporaryDirectory.hpp"
#include "support/TinyCtcBundles.hpp"

namespace sonwright {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;
using Result = CanaryKeywordBooster::Result;
using testing::ElementsAre;
using testing::IsEmpty;

// Hands back the detections a test gives, whatever the audio, and keeps the vocabulary it saw.
class ScriptedSpotter : public CanaryKeywordBooster::KeywordSpotter {
public:
    explicit ScriptedSpotter(std::vector<Detection> detections) : detections_(std::move(detections)) {}
    CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>&,
                                                                   const CustomVocabularyContext& vocabulary,
                                                                   float minScore) const override {
        seen = vocabulary;
        seenMinScore = minScore;
        return {.detections = detections_};
    }
    mutable CustomVocabularyContext seen;
    mutable float seenMinScore = 0.0F;

private:
    std::vector<Detection> detections_;
};

Detection heard(const std::string& text, float score, double startTime = 0.0) {
    return {.term = CustomVocabularyTerm(text), .score = score, .startTime = startTime};
}

std::vector<float> seconds(double duration) { return std::vector<float>(static_cast<std::size_t>(duration * 16'000)); }

class CanaryKeywordBoosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TinyCtcBundles::writeCharacterModel(folder_.path());
        tokenizer_ = CtcTokenizer::load(folder_.path());
    }

    Result boost(std::vector<Detection> detections, const std::string& transcript, double duration,
                 bool insertOnMiss = true, std::vector<std::string> terms = {}) {
        spotter_ = std::make_shared<ScriptedSpotter>(std::move(detections));
        const CanaryKeywordBooster booster{.spotter = spotter_,
                                           .tokenizer = tokenizer_,
                                           .minScore = -8.0F,
                                           .minSimilarity = 0.7F,
                                           .maxSimilarity = 0.97F,
                                           .insertOnMiss = insertOnMiss,
                                           .insertScoreFloor = -6.0F};
        CustomVocabularyContext vocabulary;
        for (const auto& term : terms) vocabulary.terms.emplace_back(term);
        return booster.boost(transcript, seconds(duration), vocabulary);
    }

    testsupport::TemporaryDirectory folder_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    std::shared_ptr<ScriptedSpotter> spotter_;
};

TEST_F(CanaryKeywordBoosterTest, KeepsTheBestDetectionOfEachTermAndIgnoresWeakOnes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto result = boost({heard("Kestrel", -5, 1.0), heard("kestrel", -3, 2.0), heard("kestrel", -3, 3.5),
                               heard("osprey", -9), heard("heron", nan)},
                              "one two three four", 4.0);
    EXPECT_THAT(result.detected, ElementsAre("kestrel"));
    // Inserted at 2 s of 4 s: the detection scored -3, the first of the two.
    EXPECT_EQ(result.text, "one two kestrel three four");
    EXPECT_THAT(result.applied, ElementsAre("kestrel"));
    EXPECT_EQ(spotter_->seenMinScore, -8.0F);
}

TEST_F(CanaryKeywordBoosterTest, TriesLongerTermsFirstThenHigherScores) {
    const auto result = boost({heard("austin", -4), heard("boston", -2), heard("new york", -7)},
                              "flew from bostn to new yrk via austn", 5.0);
    EXPECT_EQ(result.text, "flew from boston to new york via austin");
    EXPECT_THAT(result.applied, ElementsAre("new york", "boston", "austin"));
    EXPECT_THAT(result.detected, ElementsAre("austin", "boston", "new york"));
}

TEST_F(CanaryKeywordBoosterTest, ReplacesCloseSpansAndInsertsTheRest) {
    const std::string longTerm(40, 'k');
    struct Case {
        std::string term;
        std::string transcript;
        bool insertOnMiss;
        std::string expected;
        std::vector<std::string> applied;
    };
    const std::vector<Case> cases = {
        {"maple", "a mable, tree", true, "a maple tree", {"maple"}},                   // 0.8 after normalising
        {"Maple", "a MAPLE tree", true, "a MAPLE tree", {}},                          // there already
        {longTerm, "x " + longTerm.substr(1) + "q y", true, longTerm + " x " + longTerm.substr(1) + "q y", {longTerm}},  // 0.975: a miss
        {longTerm, "x " + longTerm.substr(1) + "q y", false, "x " + longTerm.substr(1) + "q y", {}},
        {"new york", "bostn", true, "new york bostn", {"new york"}},  // two words never match one
        {"zebra", "  spaced   out  ", false, "spaced out", {}},      // rejoined with single spaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term + " in " + c.transcript);
        const auto result = boost({heard(c.term, -1, 0.0)}, c.transcript, 10.0, c.insertOnMiss);
        EXPECT_EQ(result.text, c.expected);
        EXPECT_EQ(result.applied, c.applied);
        EXPECT_THAT(result.detected, ElementsAre(c.term));
    }
}

TEST_F(CanaryKeywordBoosterTest, InsertsWhereTheTermWasHeard) {
    const std::string nine = "w0 w1 w2 w3 w4 w5 w6 w7 w8";
    const std::vector<std::pair<double, std::string>> cases = {
        {7.5, "w0 w1 w2 w3 w4 w5 w6 zebra w7 w8"},  // 0.75 × 9 = 6.75 → 7
        {0.6, "w0 zebra w1 w2 w3 w4 w5 w6 w7 w8"},  // 0.54 → 1
        {0.5, "zebra w0 w1 w2 w3 w4 w5 w6 w7 w8"},  // 0.45 → 0
        {12.0, "w0 w1 w2 w3 w4 w5 w6 w7 w8 zebra"},  // past the end
        {-1.0, "zebra w0 w1 w2 w3 w4 w5 w6 w7 w8"},
    };
    for (const auto& [start, expected] : cases) {
        EXPECT_EQ(boost({heard("zebra", -2, start)}, nine, 10.0).text, expected) << start;
    }
    // Below the insertion floor nothing is inserted; an empty transcript never changes.
    EXPECT_EQ(boost({heard("zebra", -7, 7.5)}, nine, 10.0).text, nine);
    EXPECT_EQ(boost({heard("zebra", -2, 7.5)}, "", 10.0), (Result{"", {"zebra"}, {}}));
}

TEST_F(CanaryKeywordBoosterTest, NothingSpottedLeavesTheTranscriptAsItIs) {
    EXPECT_EQ(boost({}, "  as   it was ", 1.0), (Result{"  as   it was ", {}, {}}));
    EXPECT_EQ(boost({heard("zebra", -9)}, "  as   it was ", 1.0), (Result{"  as   it was ", {}, {}}));
}

TEST_F(CanaryKeywordBoosterTest, TermsWithoutCtcIdsGetThoseOfTheirText) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("ab", 2.0F, std::vector<std::string>{"a b"}, std::vector<std::int64_t>{9},
                                  std::nullopt, 0.5F);
    vocabulary.terms.emplace_back("cd", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{7, 7});
    vocabulary.minTermLength = 5;
    const CanaryKeywordBooster booster{.spotter = nullptr, .tokenizer = tokenizer_};
    const auto tokenized = booster.tokenized(vocabulary);
    ASSERT_EQ(tokenized.terms.size(), 2U);
    EXPECT_EQ(tokenized.terms[0].ctcTokenIds(), (std::vector<std::int64_t>{0, 1, 2}));  // "▁", "a", "b"
    EXPECT_EQ(tokenized.terms[0].weight(), 2.0F);
    EXPECT_EQ(tokenized.terms[0].aliases(), (std::vector<std::string>{"a b"}));
    EXPECT_EQ(tokenized.terms[0].tokenIds(), (std::vector<std::int64_t>{9}));
    EXPECT_EQ(tokenized.terms[0].minSimilarity(), 0.5F);
    EXPECT_EQ(tokenized.terms[1], vocabulary.terms[1]);
    EXPECT_EQ(tokenized.minTermLength, 5);
}

TEST_F(CanaryKeywordBoosterTest, NormalisingLowerCasesAndDropsPunctuation) {
    EXPECT_EQ(CanaryKeywordBooster::normalize("Hello, World! «Ça» va—bien"), "hello world ça vabien");
}

}  // namespace
}  // namespace sonwright
