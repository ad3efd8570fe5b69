/*
 * Checks how a rescorer built with the default search options turns transcript words into
 * vocabulary terms. Each case lists pairs of a written word and the text its audio spells, so a
 * transcript can disagree with its own sound. The fixture makes text, token timings and score rows
 * from the pairs and hands them to the rescoring call, the evidence call or both. The first shows
 * the final text and its replacements, the second the proposals behind them, including refused
 * ones. Spelling similarity makes a word a candidate, and the audio comparison then decides
 * whether it is replaced.
 */
#include <gtest/gtest.h>

#include "RescorerTestSupport.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::VocabularyRescorer;
using testsupport::TinyCtcBundles;
using Origin = VocabularyRescorer::CandidateOrigin;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
using Said = std::vector<std::pair<std::string, std::string>>;

namespace {

// Both helpers build the utterance afresh from the same pairs and pass the same weight (4.5),
// margin (0.5 seconds) and minimum similarity, so the text from one and the records from the other
// describe the same decision. In a pair, a leading space in the second string marks the start of a
// spoken word.
class TermCentric : public ::testing::Test {
protected:
    VocabularyRescorer::CandidateEvidenceOutput evaluate(const VocabularyRescorer& rescorer, const Said& said,
                                                         float minSimilarity = 0.5F) {
        const auto utterance = TinyCtcBundles::characterUtterance(said);
        return rescorer.ctcTokenEvaluateCandidates(utterance.text, utterance.tokenTimings,
                                                   TinyCtcBundles::characterRows(utterance.frameTokens),
                                                   TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, minSimilarity);
    }
    VocabularyRescorer::RescoreOutput rescore(const VocabularyRescorer& rescorer, const Said& said,
                                              float minSimilarity = 0.5F) {
        const auto utterance = TinyCtcBundles::characterUtterance(said);
        return rescorer.ctcTokenRescore(utterance.text, utterance.tokenTimings,
                                        TinyCtcBundles::characterRows(utterance.frameTokens),
                                        TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, minSimilarity);
    }
    // The rescue is on by default and adds records of its own, so tests that search the records
    // for term-centric proposals switch it off.
    static VocabularyRescorer::Config withoutRescue() {
        VocabularyRescorer::Config config;
        config.spotterRescueEnabled = false;
        return config;
    }

    testsupport::CharacterRescorers fixtures_;
};

}  // namespace

TEST_F(TermCentric, SplitPlaceNameIsJoinedAndEvidenceSettled) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Thornbury")});
    // The sound of "bury" has no leading space, so the audio holds " thornbury" in one piece
    // although the transcript has two words. That is what lets the term win the comparison.
    const Said said{{"we", " we"}, {"drove", " drove"}, {"to", " to"}, {"thorn", " thorn"}, {"bury", "bury"}, {"today", " today"}};
    const auto output = rescore(rescorer, said);
    EXPECT_EQ(output.text, "we drove to Thornbury today");
    ASSERT_EQ(output.replacements.size(), 1U);
    EXPECT_EQ(output.replacements[0].originalWord, "thorn bury");
    EXPECT_EQ(output.replacements[0].replacementWord, "Thornbury");

    const auto evidence = evaluate(rescorer, said);
    EXPECT_EQ(evidence.baseText, "we drove to thorn bury today");
    ASSERT_EQ(evidence.candidates.size(), 2U);
    const auto& compound = evidence.candidates[0];
    EXPECT_EQ(compound.origin, Origin::termCentricSingleWord);
    EXPECT_EQ(compound.basePhrase, "thorn bury");
    // The two words are glued before they are compared, so "thorn" + "bury" equals the term apart
    // from case and scores exactly 1.
    EXPECT_EQ(compound.similarity, 1.0F);
    // Ranges are half-open: words 3 and 4 give {3, 5}. Each word here is one token, so the token
    // range is the same. In bytes, "we drove to " takes 12 and "thorn bury" 10, hence {12, 22}.
    EXPECT_EQ(compound.wordRange, (VocabularyRescorer::IndexRange{3, 5}));
    EXPECT_EQ(compound.tokenRange, (VocabularyRescorer::IndexRange{3, 5}));
    EXPECT_EQ(compound.baseTextUTF8Range, (VocabularyRescorer::IndexRange{12, 22}));
    EXPECT_EQ(compound.legacyOutcome, Outcome::applied);
    // The spotter heard the term over the same words; the rescue's proposal loses the overlap.
    const auto& rescue = evidence.candidates[1];
    EXPECT_EQ(rescue.origin, Origin::spotterRescue);
    // The value is that of the phrase with its space kept: one edit in the ten characters of
    // "thorn bury" gives 1 - 1/10 = 0.9, against 1 for the glued form above.
    EXPECT_FLOAT_EQ(rescue.similarity, 0.9F);
    EXPECT_TRUE(rescue.comparisonPassed);
    EXPECT_EQ(rescue.legacyOutcome, Outcome::supersededByOverlap);
}

TEST_F(TermCentric, AliasesAndMultiWordTerms) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Nightjar", {{"night jar"}}), fixtures_.term("Port Arthur")},
                                             withoutRescue());
    const Said said{{"a", " a"}, {"night", " night"}, {"jar", " jar"}, {"near", " near"}, {"port", " port"},
                    {"author", " arthur"}};
    const auto evidence = evaluate(rescorer, said);
    // Returns the first applied record for the phrase, or null if the phrase was not proposed or
    // not applied. The pointer leads into evidence.candidates, so it is valid only while evidence
    // is alive and unchanged.
    const auto applied = [&](const std::string& phrase) -> const VocabularyRescorer::CandidateEvidence* {
        for (const auto& record : evidence.candidates) {
            if (record.basePhrase == phrase && record.legacyOutcome == Outcome::applied) return &record;
        }
        return nullptr;
    };
    // "night jar" is the alias: the audio says it that way, so the two words stay as written.
    EXPECT_EQ(applied("night jar"), nullptr);
    // "author" and "arthur" differ by two letters, so the phrase scores 1 - 2/11, about 0.82, and
    // passes the 0.5 minimum. The audio spells "arthur", which settles it for the term.
    const auto* port = applied("port author");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->origin, Origin::termCentricMultiWord);
    EXPECT_EQ(rescore(rescorer, said).text, "a night jar near Port Arthur");
}

TEST_F(TermCentric, AliasSaidAsTheTermIsReplacedByTheCanonicalText) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Nightjar", {{"night jar"}})}, withoutRescue());
    // Here "jar" has no leading space in the audio, unlike in the test before. The written words
    // equal the alias, but the sound is that of the single word, so the canonical text replaces
    // them.
    const Said said{{"a", " a"}, {"night", " night"}, {"jar", "jar"}};
    const auto evidence = evaluate(rescorer, said);
    // The flag keeps the loop from passing without having checked anything when there is no
    // multi-word record.
    bool sawAlias = false;
    for (const auto& record : evidence.candidates) {
        if (record.origin == Origin::termCentricMultiWord) {
            EXPECT_EQ(record.matchedAlias, "night jar");
            sawAlias = true;
        }
    }
    EXPECT_TRUE(sawAlias);
    EXPECT_EQ(rescore(rescorer, said).text, "a Nightjar");
}

TEST_F(TermCentric, NearWordThatTheAudioSupportsIsKept) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Thornbury")});
    // "thornberry" is two edits away from the term, 1 - 2/10 = 0.8, so spelling alone would admit
    // it. Text and audio agree on "thornberry", and the comparison therefore refuses the term.
    const Said said{{"to", " to"}, {"thornberry", " thornberry"}};
    const auto evidence = evaluate(rescorer, said);
    ASSERT_EQ(evidence.candidates.size(), 1U);
    EXPECT_EQ(evidence.candidates[0].basePhrase, "thornberry");
    EXPECT_FALSE(evidence.candidates[0].comparisonPassed);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::rejectedByComparison);
    const auto output = rescore(rescorer, said);
    EXPECT_EQ(output.text, "to thornberry");
    EXPECT_FALSE(output.wasModified);
}

TEST_F(TermCentric, WordsThatAreNoCandidates) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Thornbury"), fixtures_.term("Thea"), fixtures_.term("Ox"),
                                              fixtures_.term("Bury")},
                                             withoutRescue());
    // Already right (only the case differs), a stopword, a term shorter than three characters,
    // another term's spelling, and a neighbour that is the term itself.
    const Said said{{"thornbury", " thornbury"}, {"the", " the"}, {"ox", " ox"}, {"bury", " bury"}, {"thorn", " thorn"},
                    {"Thornbury", " thornbury"}};
    const auto evidence = evaluate(rescorer, said);
    // The exclusions matter because similarity would not stop these words: "the" against "Thea"
    // scores 1 - 1/4 = 0.75, above the 0.5 minimum. The loop also passes when there are no records
    // at all.
    for (const auto& record : evidence.candidates) {
        EXPECT_NE(record.basePhrase, "thornbury");
        EXPECT_NE(record.basePhrase, "the");
        EXPECT_NE(record.canonicalTerm, "Ox");
        EXPECT_NE(record.basePhrase, "bury");
        EXPECT_NE(record.basePhrase, "thorn Thornbury");  // no compound swallows a correct neighbour
    }
    // The text must come back with its casing untouched, so a lower-case "thornbury" is not
    // rewritten to the term's spelling.
    EXPECT_EQ(rescore(rescorer, said).text, "thornbury the ox bury thorn Thornbury");
}

TEST_F(TermCentric, ThreeWordCompound) {
    const auto rescorer = fixtures_.rescorer({fixtures_.term("Blackberrywood")}, withoutRescue());
    const Said said{{"in", " in"}, {"black", " black"}, {"berry", "berry"}, {"wood", "wood"}};
    const auto output = rescore(rescorer, said);
    EXPECT_EQ(output.text, "in Blackberrywood");
    ASSERT_EQ(output.replacements.size(), 1U);
    // The replacement reports the transcript words joined by spaces, although they were glued to
    // match the term.
    EXPECT_EQ(output.replacements[0].originalWord, "black berry wood");
}

