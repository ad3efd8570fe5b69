// The verdict on one candidate: the constrained CTC score of the term against that of the
// written words over the same frames, and the filters the generators apply before it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Keeps an infinite or NaN score out of the raw result fields, where absence means that no usable
// number exists.
std::optional<float> finiteOrAbsent(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// A finite frame position truncated toward zero, kept well inside the integer range.
std::int64_t frameIndex(double position) {
    // The clamp also handles a quotient that overflowed to infinity. With both terms at most 1e15
    // in size, adding or subtracting the margin stays far below the 64-bit limit of about 9.2e18.
    // The position must not be NaN, which the caller's finiteness checks ensure.
    constexpr double limit = 1e15;
    return static_cast<std::int64_t>(std::trunc(std::clamp(position, -limit, limit)));
}


}  // namespace

// Applies to spans of one word, where a hit rejects the candidate outright. Lookups are exact, so
// the word must already be normalised. The set is built on the first call and shared afterwards.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
        "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
        "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
        "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came",
        "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
        "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our",
        "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why", "just",
        "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new", "old",
        "good", "great", "first", "last"};
    return words;
}

// A smaller set than stopwords(): it omits common verbs such as "go" and "make" and fillers such
// as "just" and "good", so those words inside a longer span do not raise its threshold.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
        "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
        "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
        "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she", "it", "we", "they", "me",
        "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who",
        "what", "which", "where", "when", "how", "why"};
    return words;
}

// The term may be scored in two tokenisations, and the better one competes with the written phrase
// after its boost is added. Every path returns a result; comparisonWasPerformed tells a real
// rejection from a comparison that could not be made.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbs& logProbs, double frameDuration,
                                                                        float cbw, double marginSeconds) const {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    // Times that do not map to frames (a frame duration that is not positive, infinite span
    // times) leave an empty window, whose scores are minus infinity: nothing is replaced.
    const bool timesValid = frameDuration > 0.0 && std::isfinite(frameDuration) && std::isfinite(marginSeconds) &&
                            std::isfinite(candidate.spanStartTime) && std::isfinite(candidate.spanEndTime);
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    if (timesValid) {
        // Each quotient is truncated on its own. With 0.08 s frames, a span from 1.0 to 1.5 s and
        // a margin of 0.5 s, the positions 12.5, 18.75 and 6.25 become 12, 18 and 6, so the window
        // runs from 6 to 24. A span starting at 0.3 s would give 3 - 6 = -3, which is raised to 0.
        const std::int64_t marginFrames = frameIndex(marginSeconds / frameDuration);
        startFrame = std::max<std::int64_t>(0, frameIndex(candidate.spanStartTime / frameDuration) - marginFrames);
        endFrame = std::min(frames, frameIndex(candidate.spanEndTime / frameDuration) + marginFrames);
    }
    // Term and phrase must be scored over the same window for their scores to be comparable, so
    // this lambda fixes the frames and leaves only the tokens to vary.
    const auto score = [&](const std::vector<std::int64_t>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, startFrame, endFrame).score;
    };

    // Scored before the tokenizer is checked, so that even a result without a comparison can
    // report the term's score.
    float vocabScore = score(candidate.vocabTokens);
    const std::vector<std::int64_t>* chosen = &candidate.vocabTokens;
    // Reads vocabScore by reference, so it reports the best score known at the time of the call.
    // The boosted field carries the score without a boost here, because none has been computed
    // yet.
    const auto unavailable = [&](std::string reason) {
        CTCMatchResult result;
        result.shouldReplace = false;
        result.comparisonWasPerformed = false;
        result.originalScore = minusInfinity;
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finiteOrAbsent(vocabScore);
        result.replacement = candidate.vocabTerm;
        result.reason = std::move(reason);
        return result;
    };
    if (!ctcTokenizer_) {
        debugLog("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return unavailable("No tokenizer available");
    }
    // The same term encoded without a leading word boundary can fit the audio better. An empty
    // encoding, or one equal to the candidate's own tokens, is not scored again.
    const std::vector<std::int64_t> alternative = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    if (!alternative.empty() && alternative != candidate.vocabTokens) {
        const float alternativeScore = score(alternative);
        // A tie keeps the candidate's own tokens. The pointer may then refer to the local vector,
        // which outlives every later use in this function.
        if (vocabScore < alternativeScore) {
            vocabScore = alternativeScore;
            chosen = &alternative;
        }
    }
    const std::vector<std::int64_t> original = ctcTokenizer_->encode(candidate.originalPhrase);
    // Without tokens for the written phrase there is nothing to weigh the term against, so the
    // words stay as they are.
    if (original.empty()) {
        debugLog("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return unavailable("Empty tokens for original phrase");
    }
    const float originalScore = score(original);
    const auto chosenCount = static_cast<std::int64_t>(chosen->size());
    // The boost is worked out from the token count of the tokenisation that won, so this must come
    // after the choice above.
    const float effective = config_.adaptiveCbw(cbw, chosenCount);
    const float boosted = vocabScore + effective;
    // The comparison is strict, so a tie keeps the written words. A term at -5.20 with a boost of
    // 3.00 reaches -2.20: it replaces a phrase at -2.50 but not one at -2.20. When both scores are
    // minus infinity, as for an empty window, a finite boost changes nothing and the result is
    // false.
    const bool shouldReplace = originalScore < boosted;

    const std::string_view phrase = candidate.originalPhrase;
    const auto space = phrase.find(' ');
    const std::string_view firstWord = space == std::string_view::npos ? phrase : phrase.substr(0, space);
    // The first written word serves as the capitalisation pattern for the whole term. A phrase
    // that begins with a space yields an empty first word, and the full phrase is used instead.
    const std::string replacement = preserveCapitalization(firstWord.empty() ? phrase : firstWord, candidate.vocabTerm);
    const std::string prefix = candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)";
    // The spaced " > " and " <= " are also what nonNumericComparisonReason searches for to
    // recognise a numeric reason, so the two must change together.
    std::string reason = prefix + ": '" + candidate.vocabTerm + "'=" + NumberText::fixed2(boosted) + " " +
                         (shouldReplace ? ">" : "<=") + " '" + candidate.originalPhrase +
                         "'=" + NumberText::fixed2(originalScore);

    if (debugMode_) {
        logger_.debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
                      "' vs '" + candidate.vocabTerm + "' (sim=" + NumberText::fixed2(candidate.similarity) +
                      ", span=" + std::to_string(candidate.spanLength) + ")");
        logger_.debug("    TDT span: [" + NumberText::fixed2(candidate.spanStartTime) + "-" +
                      NumberText::fixed2(candidate.spanEndTime) + "s]");
        logger_.debug("    CTC('" + candidate.originalPhrase + "'): " + NumberText::fixed2(originalScore));
        const std::string weight = config_.useAdaptiveThresholds
                                       ? "adaptive=" + NumberText::fixed2(effective) +
                                             " (base=" + NumberText::shortest(cbw) +
                                             ", tokens=" + std::to_string(chosenCount) + ")"
                                       : NumberText::fixed2(cbw);
        logger_.debug("    CTC('" + candidate.vocabTerm + "' [" +
                      (chosen == &candidate.vocabTokens ? "boundary" : "no-boundary") +
                      "]): " + NumberText::fixed2(vocabScore) + " + cbw=" + weight +
                      " = " + NumberText::fixed2(boosted));
        logger_.debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " +
                      (shouldReplace ? ">" : "<=") + " original)");
    }

    CTCMatchResult result;
    result.shouldReplace = shouldReplace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    // The raw fields hold scores before the boost, while boostedVocabScore includes it; a
    // non-finite value is left absent only in the raw fields.
    result.rawVocabularyCTCScore = finiteOrAbsent(vocabScore);
    result.rawOriginalCTCScore = finiteOrAbsent(originalScore);
    result.effectiveBoost = finiteOrAbsent(effective);
    result.replacement = replacement;
    result.reason = std::move(reason);
    return result;
}

// The first value returned says whether to skip the candidate, the second is the similarity
// threshold to use from here on. The currentSimilarity argument is that threshold, not the score
// of this candidate.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            std::int64_t spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            std::string_view vocabTerm,
                                                                            float currentSimilarity) const {
    if (spanLength == 1) {
        if (stopwords().contains(std::string(normalizedWord))) {
            debugLog("    [STOPWORD] '" + std::string(normalizedWord) + "' is a stopword, skipping replacement with '" +
                     std::string(vocabTerm) + "'");
            return {true, currentSimilarity};
        }
        return {false, currentSimilarity};
    }
    // A span length of zero or less matches no rule, and the threshold passes through unchanged.
    if (spanLength <= 0) return {false, currentSimilarity};
    std::vector<std::string> normalized;
    normalized.reserve(spanWords.size());
    // The stopword set holds lowercase forms and is matched exactly, so raw words with capitals or
    // punctuation would be missed.
    for (const auto& word : spanWords) normalized.push_back(normalizeForSimilarity(word));
    for (const auto& word : normalized) {
        if (!multiWordStopwords().contains(word)) continue;
        // Taking the maximum means a caller's stricter threshold is never lowered. The first
        // stopword found settles the matter, since further ones would give the same value.
        const float adjusted = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
        if (debugMode_) {
            std::string joined;
            for (const auto& each : normalized) joined += (joined.empty() ? "" : " ") + each;
            logger_.debug("    [STOPWORD] span '" + joined +
                          "' contains stopword, raising threshold to " + NumberText::fixed2(adjusted));
        }
        return {false, adjusted};
    }
    return {false, currentSimilarity};
}

// Returns the threshold to apply and leaves the comparison to the caller. currentSimilarity only
// decides whether the debug line is worth printing, that is, when the candidate would have met the
// old threshold.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const std::int64_t wordLength = characterCount(normalizedWord);
    // A word of 3 characters against a term of 12 gives 0.25. A term with no characters gives
    // infinity or NaN, neither of which is below the threshold, so minSimilarity comes back
    // unchanged.
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(characterCount(vocabTerm));
    // Both conditions are needed: a long word is exempt even when the term is much longer still.
    if (ratio < ContextBiasingConstants::lengthRatioThreshold && wordLength <= ContextBiasingConstants::shortWordMaxLength) {
        const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
        if (debugMode_ && currentSimilarity >= minSimilarity) {
            logger_.debug("    [LENGTH] '" + std::string(normalizedWord) +
                          "' too short (ratio=" + NumberText::fixed2(ratio) +
                          "), raising threshold to " + NumberText::fixed2(raised));
        }
        return raised;
    }
    return minSimilarity;
}

// Decides from the comparison sign in the text whether a reason quotes scores. Other reasons, such
// as a missing tokenizer, pass through untouched because they contain no numbers to withhold.
std::string VocabularyRescorer::nonNumericComparisonReason(std::string_view legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    const bool numeric = legacyReason.find(" > ") != std::string_view::npos || legacyReason.find(" <= ") != std::string_view::npos;
    if (!numeric) return std::string(legacyReason);
    // Tested before the verdict, because "rejected" would be misleading for a comparison that
    // never ran.
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

}  // namespace sonwright
