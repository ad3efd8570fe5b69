/*
 * Checks how the result of an acoustic comparison is kept as evidence for later inspection. A
 * collector is set up with the base text, its words and their byte ranges; recording then joins a
 * candidate with its comparison result, appends an entry and returns its index as the id. Once the
 * winners are known, reconciling takes their ids and corrects the outcomes that were recorded
 * provisionally. The ranges here are half-open, with the end one past the last item.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::VocabularyRescorer;
using IndexRange = VocabularyRescorer::IndexRange;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

namespace {

// The ranges must be worked out first, because the two moves below leave text and words without
// dependable contents.
VocabularyRescorer::CandidateEvidenceCollector collectorFor(std::string text, std::vector<std::string> words) {
    VocabularyRescorer::CandidateEvidenceCollector collector;
    collector.baseWordUTF8Ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words);
    collector.baseText = std::move(text);
    collector.baseWords = std::move(words);
    return collector;
}

VocabularyRescorer::CTCMatchCandidate overWords(std::vector<std::int64_t> span, std::string phrase) {
    VocabularyRescorer::CTCMatchCandidate candidate;
    candidate.origin = VocabularyRescorer::CandidateOrigin::termCentricMultiWord;
    candidate.originalPhrase = std::move(phrase);
    candidate.vocabTerm = "Port Arthur";
    candidate.similarity = 0.8F;
    // Read before span is moved away on the next line; in the other order the length could come
    // out as zero.
    candidate.spanLength = static_cast<std::int64_t>(span.size());
    candidate.spanIndices = std::move(span);
    candidate.spanStartTime = 1.0;
    candidate.spanEndTime = std::numeric_limits<double>::infinity();
    return candidate;
}

// Builds a comparison result by hand, so flags and scores can be combined freely. The reason text
// stays the same whatever the arguments, which shows whether recording kept it or reworded it.
VocabularyRescorer::CTCMatchResult verdict(bool performed, bool passed, float original) {
    VocabularyRescorer::CTCMatchResult result;
    result.comparisonWasPerformed = performed;
    result.shouldReplace = passed;
    result.originalScore = original;
    // An infinite score stays in originalScore but leaves the raw field empty, so "no usable
    // score" is told apart from a very low one.
    if (std::isfinite(original)) result.rawOriginalCTCScore = original;
    result.rawVocabularyCTCScore = -1.0F;
    result.effectiveBoost = 4.5F;
    result.reason = "CTC-vs-CTC (multi-word): 'Port Arthur'=3.50 > 'port author'=-9.00";
    return result;
}

}  // namespace

TEST(VocabularyRescorerEvidence, RecordsRangesScoresAndOutcomes) {
    auto collector = collectorFor("Sail to port, author!", {"Sail", "to", "port,", "author!"});
    // "author!" ends in an exclamation mark, which no range may end with: its range is absent.
    EXPECT_EQ(collector.baseWordUTF8Ranges[2], (IndexRange{8, 12}));
    EXPECT_EQ(collector.baseWordUTF8Ranges[3], std::nullopt);

    // Without a collector nothing is stored and no id comes back, so callers that want no evidence
    // can pass null.
    EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(overWords({1, 2}, "to port,"), verdict(true, true, -9.0F), nullptr),
              std::nullopt);
    EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(overWords({1, 2}, "to port,"), verdict(true, true, -9.0F), &collector), 0);
    EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(overWords({2, 3}, "port, author!"), verdict(true, false, -9.0F),
                                                          &collector),
              1);
    // Words 1 and 3 skip word 2, and the original score is infinite. The two conditions are
    // independent: the first empties the word range, the second affects the score and the reason.
    EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(overWords({1, 3}, "to author!"),
                                                          verdict(true, true, -std::numeric_limits<float>::infinity()),
                                                          &collector),
              2);
    EXPECT_EQ(VocabularyRescorer::recordCandidateEvidence(overWords({1, 2}, "to port,"), verdict(false, false, -9.0F), &collector),
              3);
    ASSERT_EQ(collector.candidates.size(), 4U);

    const auto& first = collector.candidates[0];
    // Word indices 1 and 2 become the range 1 to 3.
    EXPECT_EQ(first.wordRange, (IndexRange{1, 3}));
    // From the start of "to" at 5 to the end of "port" at 12. The slice reads "to port" while the
    // phrase is "to port,", so a trailing comma does not spoil the match.
    EXPECT_EQ(first.baseTextUTF8Range, (IndexRange{5, 12}));
    EXPECT_EQ(first.startTime, 1.0);
    EXPECT_EQ(first.endTime, std::nullopt);  // not finite
    EXPECT_EQ(first.legacyOutcome, Outcome::applied);
    EXPECT_EQ(first.reason, "CTC-vs-CTC (multi-word): 'Port Arthur'=3.50 > 'port author'=-9.00");
    // A word without a byte range leaves the candidate without one; the word range stays.
    EXPECT_EQ(collector.candidates[1].wordRange, (IndexRange{2, 4}));
    EXPECT_EQ(collector.candidates[1].baseTextUTF8Range, std::nullopt);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, Outcome::rejectedByComparison);
    // Words that are not consecutive have no word range; a missing score rewords the reason.
    EXPECT_TRUE(collector.candidates[2].wordRange.isEmpty());
    EXPECT_EQ(collector.candidates[2].rawOriginalCTCScore, std::nullopt);
    EXPECT_EQ(collector.candidates[2].reason,
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    // A comparison that did not take place is kept apart from one that was lost, although
    // shouldReplace is false for both.
    EXPECT_EQ(collector.candidates[3].legacyOutcome, Outcome::unavailableEvidence);
    EXPECT_FALSE(collector.candidates[3].comparisonPassed);

    // Ids 0 and 2 were both recorded as applied, but just 2 is named as accepted, so 0 turns into
    // superseded. Entries 1 and 3 had not passed and keep their outcomes.
    VocabularyRescorer::reconcileLegacyOutcomes(collector.candidates, {2});
    EXPECT_EQ(collector.candidates[0].legacyOutcome, Outcome::supersededByOverlap);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, Outcome::rejectedByComparison);
    EXPECT_EQ(collector.candidates[2].legacyOutcome, Outcome::applied);
    EXPECT_EQ(collector.candidates[3].legacyOutcome, Outcome::unavailableEvidence);
}

TEST(VocabularyRescorerEvidence, SliceMustReadAsThePhrase) {
    auto collector = collectorFor("to port", {"to", "port"});
    // Both words occur in the text and are consecutive, so the sole obstacle is that the slice "to
    // port" does not read as "two ports". The byte range is withheld, while the word range, which
    // rests on indices, remains.
    VocabularyRescorer::recordCandidateEvidence(overWords({0, 1}, "two ports"), verdict(true, true, -9.0F), &collector);
    EXPECT_EQ(collector.candidates[0].wordRange, (IndexRange{0, 2}));
    EXPECT_EQ(collector.candidates[0].baseTextUTF8Range, std::nullopt);
}
