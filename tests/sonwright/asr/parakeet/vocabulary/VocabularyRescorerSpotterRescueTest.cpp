/*
 * Tests the route by which a term is found from the audio alone, when the transcript is spelled
 * too differently to suggest it. The spotter hears the term at certain times, these are mapped to
 * the written words they cover, and the words then become a candidate for replacement. The first
 * test runs that path from start to end and checks when it is switched off; the second checks the
 * mapping from times to words with handmade timings.
 */
#include <gtest/gtest.h>

#include "RescorerTestSupport.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::VocabularyRescorer;
using testsupport::TinyCtcBundles;
using Origin = VocabularyRescorer::CandidateOrigin;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
using Said = std::vector<std::pair<std::string, std::string>>;

TEST(VocabularyRescorerRescue, FindsATermSpelledUnlike) {
    testsupport::CharacterRescorers fixtures_;
    const auto rescore = [](const VocabularyRescorer& rescorer, const Said& said) {
        const auto utterance = TinyCtcBundles::characterUtterance(said);
        return rescorer.ctcTokenRescore(utterance.text, utterance.tokenTimings,
                                        TinyCtcBundles::characterRows(utterance.frameTokens),
                                        TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, 0.5F);
    };
    // Takes the same inputs as the lambda above, so its evidence explains how the rescored text
    // came about.
    const auto evaluate = [](const VocabularyRescorer& rescorer, const Said& said) {
        const auto utterance = TinyCtcBundles::characterUtterance(said);
        return rescorer.ctcTokenEvaluateCandidates(utterance.text, utterance.tokenTimings,
                                                   TinyCtcBundles::characterRows(utterance.frameTokens),
                                                   TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, 0.5F);
    };
    VocabularyRescorer::Config withoutRescue;
    withoutRescue.spotterRescueEnabled = false;
    const Said said{{"ask", " ask"}, {"shivawn", " siobhan"}, {"today", " today"}};
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Siobhan")});
    const auto output = rescore(rescorer, said);
    EXPECT_EQ(output.text, "ask Siobhan today");
    const auto evidence = evaluate(rescorer, said);
    // A single candidate, and from the spotter: the search by spelling did not propose "shivawn"
    // for "Siobhan" by itself.
    ASSERT_EQ(evidence.candidates.size(), 1U);
    EXPECT_EQ(evidence.candidates[0].origin, Origin::spotterRescue);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::applied);

    // Off, or with more than ten terms, the spotter is not asked.
    EXPECT_EQ(rescore(fixtures_.rescorer({fixtures_.term("Siobhan")}, withoutRescue), said).text, "ask shivawn today");
    // One real term and ten fillers make eleven, the first size above the limit. The fillers
    // resemble none of the spoken words, so the size of the vocabulary is what changes the
    // outcome.
    std::vector<sonwright::CustomVocabularyTerm> eleven{fixtures_.term("Siobhan")};
    for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjjj"}) {
        eleven.push_back(fixtures_.term(filler));
    }
    EXPECT_EQ(rescore(fixtures_.rescorer(eleven), said).text, "ask shivawn today");
}

TEST(VocabularyRescorerRescue, DetectionsMapToWordsByTime) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({});
    using Word = VocabularyRescorer::WordTiming;
    // The detection from 1.2 to 1.5 falls between the words and overlaps neither. Its middle is
    // 1.35 and b's is 2.05, hence 0.70; a's middle, 0.5, is 0.85 away. The last argument is the
    // greatest distance allowed, so 0.5 finds nothing and 0.8 finds b.
    const std::vector<Word> gap{{"a", 0.0, 1.0, std::nullopt}, {"b", 1.9, 2.2, std::nullopt}};
    EXPECT_TRUE(rescorer.wordIndices(gap, 1.2, 1.5, 0.5).empty());  // b's middle is 0.70 s away
    EXPECT_EQ(rescorer.wordIndices(gap, 1.2, 1.5, 0.8), (std::vector<std::int64_t>{1}));
    const std::vector<Word> filled{{"a", 0.0, 1.0, std::nullopt}, {"c", 1.0, 1.6, std::nullopt}, {"b", 1.9, 2.2, std::nullopt}};
    // An overlapping word takes precedence over the search by distance: c runs from 1.0 to 1.6 and
    // covers the detection.
    EXPECT_EQ(rescorer.wordIndices(filled, 1.2, 1.5, 0.5), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rescorer.wordIndices(filled, 0.5, 2.0, 0.5), (std::vector<std::int64_t>{0, 1, 2}));
    // A detection of no length matches nothing, although 1.5 lies inside c and just 0.2 s from its
    // middle.
    EXPECT_TRUE(rescorer.wordIndices(filled, 1.5, 1.5, 0.5).empty());
    EXPECT_TRUE(rescorer.wordIndices({}, 0.0, 1.0, 0.5).empty());
    // Words that only touch the detection are neighbours, not part of it.
    const std::vector<Word> touching{{"ask", 0.0, 1.0, std::nullopt}, {"her", 1.0, 2.0, std::nullopt},
                                     {"now", 2.0, 3.0, std::nullopt}};
    // "ask" ends and "now" begins exactly where the detection does. Counting shared endpoints as
    // overlap would replace the neighbours too.
    EXPECT_EQ(rescorer.wordIndices(touching, 1.0, 2.0, 0.5), (std::vector<std::int64_t>{1}));
    const auto nearest = VocabularyRescorer::nearestWord(gap, 1.35);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first, 1);
    // 2.05 - 1.35 is not exact in binary floating point, hence the small tolerance.
    EXPECT_NEAR(nearest->second, 0.7, 1e-12);
}
