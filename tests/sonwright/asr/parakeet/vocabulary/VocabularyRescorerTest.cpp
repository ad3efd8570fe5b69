/*
 * Covers the rescorer's settings, creation, fallbacks and diagnostics rather than the choice of
 * single words. Settings come from defaults or environment variables, and the adaptive weight is
 * worked out from them and a term's token count. The remaining tests create rescorers and feed
 * them a small synthetic utterance with inputs left out, thresholds out of range or debug output
 * captured. The first search option picks the pass: false goes from terms to words, true from
 * words to terms through a BK-tree.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "RescorerTestSupport.hpp"
#include "platform/LogSink.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::VocabularyRescorer;
using Config = VocabularyRescorer::Config;
using testsupport::ThrowsKind;
using testsupport::TinyCtcBundles;

// The inner block destroys the first environment before the second is set up, so the two never
// overlap. Values are compared by position: the third to sixth fields take the pivot, the exponent
// and the two similarity floors, and the last is the rescue switch.
TEST(VocabularyRescorerConfig, DefaultsAndEnvironmentOverrides) {
    {
        testsupport::ScopedEnvironment none;
        EXPECT_EQ(Config::fromEnvironment(), (Config{true, 3, 1, 2.0F, 0.0F, 0.0F, true}));
    }
    testsupport::ScopedEnvironment environment{{"QUIRN_CBW_TAPER_PIVOT", "4"},
                                               {"QUIRN_CBW_TAPER_EXP", "1.5"},
                                               {"QUIRN_SPOTTER_MIN_SIM", "0.25"},
                                               {"QUIRN_SPOTTER_MIN_SIM_MULTI", "0.4"},
                                               {"QUIRN_SPOTTER_RESCUE", "maybe"}};
    // A value that is no boolean leaves the rescue on.
    EXPECT_EQ(Config::fromEnvironment(), (Config{true, 3, 4, 1.5F, 0.25F, 0.4F, true}));
    // The default is read once per process and then fixed.
    EXPECT_EQ(&Config::defaultConfig(), &Config::defaultConfig());
}

// Above the reference of 3 tokens the weight grows by 0.3 for each doubling: 6 tokens give a
// factor of 1.3 and 12 tokens 1.6. Below the pivot it shrinks by (count / pivot) to the power of
// the exponent, which is 2 by default.
TEST(VocabularyRescorerConfig, AdaptiveWeightTapersShortAndGrowsLongTerms) {
    const Config standard;
    // With the default pivot of 1 a single token is not below the pivot, so it keeps the full
    // weight.
    EXPECT_FLOAT_EQ(standard.adaptiveCbw(3.0F, 1), 3.0F);
    EXPECT_FLOAT_EQ(standard.adaptiveCbw(3.0F, 3), 3.0F);  // growth starts above the reference
    EXPECT_FLOAT_EQ(standard.adaptiveCbw(3.0F, 6), 3.0F * 1.3F);
    EXPECT_FLOAT_EQ(standard.adaptiveCbw(3.0F, 12), 3.0F * 1.6F);
    Config tapered;
    tapered.shortTermCbwTaperPivot = 4;
    // A count of 0 is treated as 1: 3 * (1/4)^2 = 0.1875 in both cases. Two tokens give 3 *
    // (2/4)^2 = 0.75.
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(3.0F, 0), 0.1875F);
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(3.0F, 1), 0.1875F);
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(3.0F, 2), 0.75F);
    Config fixed;
    // With adaptive thresholds off, the weight comes back unchanged for any of these counts, so an
    // exact comparison is possible.
    fixed.useAdaptiveThresholds = false;
    for (const std::int64_t count : {0, 1, 3, 12}) EXPECT_EQ(fixed.adaptiveCbw(3.0F, count), 3.0F);
}

TEST(VocabularyRescorer, RawValuesMatchExactly) {
    using Origin = VocabularyRescorer::CandidateOrigin;
    using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
    EXPECT_EQ(sonwright::rawValue(Origin::termCentricMultiWord), "termCentricMultiWord");
    EXPECT_EQ(sonwright::candidateOriginFromRawValue("spotterRescue"), Origin::spotterRescue);
    // Lookup by raw value is case-sensitive, and an unknown name yields nullopt instead of a
    // fallback value.
    EXPECT_EQ(sonwright::candidateOriginFromRawValue("SpotterRescue"), std::nullopt);
    EXPECT_EQ(sonwright::rawValue(Outcome::supersededByOverlap), "supersededByOverlap");
    EXPECT_EQ(sonwright::legacyApplicationOutcomeFromRawValue("applied"), Outcome::applied);
    EXPECT_EQ(sonwright::legacyApplicationOutcomeFromRawValue("other"), std::nullopt);
}

TEST(VocabularyRescorer, CreateLoadsTheTokenizerOrFails) {
    testsupport::CharacterRescorers fixtures;
    // An empty set of models is enough, since creation depends here on the tokenizer folder and no
    // audio is scored.
    const sonwright::CtcKeywordSpotter spotter(sonwright::CtcModels{}, TinyCtcBundles::characterBlankId);
    const auto rescorer = VocabularyRescorer::create(spotter, {}, Config{}, fixtures.folder());
    EXPECT_NE(rescorer.ctcTokenizer(), nullptr);
    EXPECT_FALSE(rescorer.useBKTree());
    EXPECT_FALSE(rescorer.bkTree().has_value());
    // The distance keeps its default of 3 even though the tree is off and none was built.
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
    EXPECT_FALSE(rescorer.debugMode());

    testsupport::TemporaryDirectory empty;
    EXPECT_THAT([&] { VocabularyRescorer::create(spotter, {}, Config{}, empty.path()); },
                ThrowsKind<sonwright::CtcTokenizer::Error>(sonwright::CtcTokenizer::Error::Kind::tokenizerNotFound));
}

TEST(VocabularyRescorer, MissingInputsLeaveTheTranscriptUnchanged) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({fixtures.term("Thornbury")});
    const auto utterance = TinyCtcBundles::characterUtterance({{"thorn", " thorn"}, {"bury", "bury"}});
    const auto rows = TinyCtcBundles::characterRows(utterance.frameTokens);
    // The double space tells two outcomes apart: an early return hands back the text byte for
    // byte, while a pass that runs splits it into words and rejoins them with single spaces.
    const std::string text = "thorn  bury";
    const VocabularyRescorer::RescoreOutput unchanged{text, {}, false, {}};
    EXPECT_EQ(rescorer.ctcTokenRescore(text, {}, rows, 0.15, 4.5F, 0.5, 0.5F), unchanged);
    EXPECT_EQ(rescorer.ctcTokenRescore(text, utterance.tokenTimings, {}, 0.15, 4.5F, 0.5, 0.5F), unchanged);
    // The evidence call still splits the text into base words when there are no score rows; only
    // the candidates stay empty.
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(text, utterance.tokenTimings, {}, 0.15, 4.5F, 0.5, 0.5F);
    EXPECT_EQ(evidence.baseText, text);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"thorn", "bury"}));
    EXPECT_TRUE(evidence.candidates.empty());
    // Without a tokenizer nothing can be compared, so nothing is replaced; the words are rejoined.
    const auto blind = fixtures.rescorer({fixtures.term("Thornbury")}, {}, {}, false);
    const auto output = blind.ctcTokenRescore(text, utterance.tokenTimings, rows, 0.15, 4.5F, 0.5, 0.5F);
    EXPECT_EQ(output.text, "thorn bury");
    EXPECT_FALSE(output.wasModified);
}

TEST(VocabularyRescorer, ExtremeMinimumSimilaritiesAreClamped) {
    testsupport::CharacterRescorers fixtures;
    const auto utterance = TinyCtcBundles::characterUtterance({{"we", " we"}, {"thorn", " thorn"}, {"bury", "bury"}});
    const auto rows = TinyCtcBundles::characterRows(utterance.frameTokens);
    // Both passes have to cope with the extreme values, hence the run with and without the tree.
    for (const bool tree : {false, true}) {
        const auto rescorer = fixtures.rescorer({fixtures.term("Thornbury")}, {}, {tree, 3, false});
        for (const float extreme : {-1e30F, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                    1e30F}) {
            const auto output = rescorer.ctcTokenRescore(utterance.text, utterance.tokenTimings, rows,
                                                         TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, extreme);
            // A threshold above 1 still admits the exact compound; every other value admits it too.
            EXPECT_EQ(output.text, "we Thornbury") << extreme << " tree " << tree;
            // "thornbery" is one edit from the term, 1 - 1/9 or about 0.89. A low threshold admits
            // that single term and a threshold of 1 admits none, so the bound holds for all four
            // values.
            EXPECT_TRUE(rescorer.findCandidateTermsForWord("thornbery", {}, extreme, extreme).size() <= 1U);
        }
    }
}

TEST(VocabularyRescorer, DebugModeWritesTheDiagnosticLines) {
    testsupport::CharacterRescorers fixtures;
    auto sink = std::make_shared<platform::MemoryLogSink>();
    // The exchange installs the capturing sink and returns the one that was in place, which is put
    // back after the two runs. The local pointer keeps the captured entries readable after that.
    const auto previous = platform::LogSink::exchange(sink);
    const auto utterance = TinyCtcBundles::characterUtterance({{"to", " to"}, {"thorn", " thorn"}, {"bury", "bury"}});
    const auto rows = TinyCtcBundles::characterRows(utterance.frameTokens);
    VocabularyRescorer::Config config;
    config.spotterRescueEnabled = false;
    // The same utterance runs through both passes, first term-centric and then word-centric, and
    // the expected lines below are a mix of the two. The rescue is off, so it adds no proposals.
    fixtures.rescorer({fixtures.term("Thornbury")}, config, {false, 3, true})
        .ctcTokenRescore(utterance.text, utterance.tokenTimings, rows, 0.15, 4.5F, 0.5, 0.5F);
    fixtures.rescorer({fixtures.term("Thornbury")}, config, {true, 3, true})
        .ctcTokenRescore(utterance.text, utterance.tokenTimings, rows, 0.15, 4.5F, 0.5, 0.5F);
    platform::LogSink::exchange(previous);
    std::vector<std::string> lines;
    for (const auto& entry : sink->entries()) {
        if (entry.category == "VocabularyRescorer" && entry.type == platform::LogType::debug) lines.push_back(entry.message);
    }
    // The numbers follow from the utterance. Its sounds have 13 characters at two frames each, so
    // 26 frames. "thorn" starts after the 6 frames of " to", at 0.90s, and "bury" ends at 26 *
    // 0.15 = 3.90s. For 10 tokens the weight is 4.5 * (1 + 0.3 * log2(10/3)) = 6.84, and -0.05 +
    // 6.84 = 6.79. "thorn" alone scores 1 - 4/9 = 0.56.
    for (const std::string expected :
         {"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 3, Frames: 26",
          "Frame duration: 0.1500s", "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.5", "  [MULTI] 'thorn bury' vs 'Thornbury' (sim=1.00, span=2)",
          "    TDT span: [0.90-3.90s]", "    CTC('Thornbury' [boundary]): -0.05 + cbw=adaptive=6.84 (base=4.5, tokens=10) = 6.79",
          "    [STOPWORD] span 'to thorn bury' contains stopword, raising threshold to 0.85", "    -> REPLACE (vocab > original)", "Final: to Thornbury", "Replacements: 1",
          "===========================================", "=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
          "Words: 3, Frames: 26, Vocab: 1", "Mode: BK-tree O(W × log V)", "  'thorn' -> 2 candidates: Thornbury(sim=1.00, span=2), Thornbury(sim=0.56, span=1)"}) {
        // Each line is looked up on its own, so neither the order nor extra lines matter.
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << testing::PrintToString(lines);
    }
    // Without debug mode nothing is written.
    sink->clear();
    // The emptied sink is installed again, so an empty list at the end shows that the run without
    // debug mode wrote nothing to it.
    const auto quiet = platform::LogSink::exchange(sink);
    fixtures.rescorer({fixtures.term("Thornbury")}, config).ctcTokenRescore(utterance.text, utterance.tokenTimings, rows, 0.15, 4.5F, 0.5, 0.5F);
    platform::LogSink::exchange(quiet);
    EXPECT_TRUE(sink->entries().empty());
}
