// One diagnostic record per compared candidate, and the outcomes settled after arbitration.
#include <cmath>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

namespace sonwright {

// The identifier handed back is the record's index in collector.candidates at the moment it is
// appended, so records must stay in place and in order for it to remain meaningful. Without a
// collector nothing is built and the caller carries an absent identifier through arbitration.
std::optional<std::int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                        const CTCMatchResult& result,
                                                                        CandidateEvidenceCollector* candidateEvidence) {
    if (!candidateEvidence) return std::nullopt;
    CandidateEvidenceCollector& collector = *candidateEvidence;
    const auto identifier = static_cast<std::int64_t>(collector.candidates.size());

    // Only an unbroken run of word indices can be written as a half-open range: span {3, 4, 5}
    // becomes {3, 6}, while {3, 5} leaves wordRange at its default value.
    IndexRange wordRange;
    const auto& span = candidate.spanIndices;
    bool consecutive = !span.empty();
    for (std::size_t k = 1; consecutive && k < span.size(); ++k) consecutive = span[k] == span[k - 1] + 1;
    if (consecutive) wordRange = {span.front(), span.back() + 1};

    std::optional<IndexRange> byteRange;
    const auto wordCount = static_cast<std::int64_t>(collector.baseWords.size());
    // These bounds must hold before any lookup below, because the word range comes from the
    // candidate while the two lists come from the collector and may differ in length.
    if (!wordRange.isEmpty() && wordRange.lowerBound >= 0 && wordRange.upperBound <= wordCount &&
        static_cast<std::int64_t>(collector.baseWordUTF8Ranges.size()) >= wordRange.upperBound) {
        // A single word without a known position rules out a byte range, even one in the middle of
        // the span.
        bool allPlaced = true;
        for (std::int64_t i = wordRange.lowerBound; i < wordRange.upperBound; ++i) {
            allPlaced = allPlaced && collector.baseWordUTF8Ranges[static_cast<std::size_t>(i)].has_value();
        }
        if (allPlaced) {
            const IndexRange range{collector.baseWordUTF8Ranges[static_cast<std::size_t>(wordRange.lowerBound)]->lowerBound,
                                   collector.baseWordUTF8Ranges[static_cast<std::size_t>(wordRange.upperBound - 1)]->upperBound};
            // The slice has to normalise to the same text as the candidate's phrase. If it does
            // not, the positions do not describe these words and the byte range stays absent.
            const auto slice = substring(collector.baseText, range);
            if (slice && normalizeForSimilarity(*slice) == normalizeForSimilarity(candidate.originalPhrase)) byteRange = range;
        }
    }

    // Infinite and NaN scores become absent, so a numeric field in the record holds a finite
    // number or nothing.
    const auto available = [](const std::optional<float>& score) -> std::optional<float> {
        if (!score || !std::isfinite(*score)) return std::nullopt;
        return score;
    };
    const auto vocabularyScore = available(result.rawVocabularyCTCScore);
    const auto originalScore = available(result.rawOriginalCTCScore);
    const auto boost = available(result.effectiveBoost);

    const bool passed = result.comparisonWasPerformed && result.shouldReplace;
    // The outcome is provisional: a passed comparison is marked applied here, and
    // reconcileLegacyOutcomes settles it once overlaps are resolved.
    LegacyApplicationOutcome outcome = LegacyApplicationOutcome::unavailableEvidence;
    if (result.comparisonWasPerformed) {
        outcome = passed ? LegacyApplicationOutcome::applied : LegacyApplicationOutcome::rejectedByComparison;
    }
    // The reason text has scores formatted into it, so when one of the three is missing the
    // numeric wording is exchanged for a plain one.
    const bool missingScores = !vocabularyScore || !originalScore || !boost;
    std::string reason = missingScores
                             ? nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, passed)
                             : result.reason;

    CandidateEvidence record;
    record.candidateID = identifier;
    record.origin = candidate.origin;
    record.basePhrase = candidate.originalPhrase;
    record.canonicalTerm = candidate.vocabTerm;
    record.matchedAlias = candidate.matchedAlias;
    record.similarity = candidate.similarity;
    record.rawVocabularyCTCScore = vocabularyScore;
    record.rawOriginalCTCScore = originalScore;
    record.effectiveBoost = boost;
    record.wordRange = wordRange;
    record.tokenRange = candidate.tokenRange;
    record.baseTextUTF8Range = byteRange;
    if (std::isfinite(candidate.spanStartTime)) record.startTime = candidate.spanStartTime;
    if (std::isfinite(candidate.spanEndTime)) record.endTime = candidate.spanEndTime;
    record.comparisonPassed = passed;
    record.legacyOutcome = outcome;
    record.reason = std::move(reason);
    collector.candidates.push_back(std::move(record));
    return identifier;
}

// Candidates that failed or lacked evidence keep the outcome they were given. The loop covers the
// whole list, so a passed record whose identifier is not in the set is marked as superseded.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<std::int64_t>& appliedCandidateIDs) {
    for (CandidateEvidence& record : candidates) {
        if (!record.comparisonPassed) continue;
        record.legacyOutcome = appliedCandidateIDs.contains(record.candidateID) ? LegacyApplicationOutcome::applied
                                                                                : LegacyApplicationOutcome::supersededByOverlap;
    }
}

}  // namespace sonwright
