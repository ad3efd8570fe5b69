// Term-centric candidates: for each term, the places in the transcript where it may have been
// written differently, as a run of words, a single word, or a word glued to its neighbours.
#include <algorithm>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

namespace sonwright {

namespace {

// Walks the vocabulary term by term and looks for transcript words spelled closely enough to one
// of the term's normalized forms. Forms of several words are compared with runs of words; one-word
// forms are compared with single words and with a word joined to one or two followers. Whatever
// reaches its threshold goes through propose, which builds the candidate and hands it to
// compareAndRecord with the shared pass. The loops do not exclude overlaps, so the same words can
// be proposed for several terms and lengths.
constexpr float neighbourMatchesTerm = 0.9F;

// Stays at zero with no alias when no form scores above zero. An empty alias beside a positive
// score means the canonical spelling matched best.
struct BestForm {
    float similarity = 0.0F;
    std::optional<std::string> alias;
};

// The strict comparison lets the earliest form win a tie, which favours the canonical spelling
// because it heads the list.
BestForm bestOf(std::string_view text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms) {
    BestForm best;
    for (const auto* form : forms) {
        const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
        if (similarity > best.similarity) best = {similarity, form->matchedAlias};
    }
    return best;
}

// The level is inclusive, and an empty list of forms gives false.
bool anyFormAtLeast(std::string_view text, const std::vector<const VocabularyRescorer::NormalizedForm*>& forms, float level) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto* form) {
        return VocabularyRescorer::stringSimilarity(text, form->normalized) >= level;
    });
}

}  // namespace

void VocabularyRescorer::generateTermCentricCandidates(PassState& pass) const {
    const auto& words = pass.words;
    const auto n = static_cast<std::int64_t>(words.size());

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const auto termLength = characterCount(term.text());
        if (termLength < vocabulary_.minTermLength) {
            debugLog("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
                     std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const auto& chosenTokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!chosenTokens || chosenTokens->empty()) continue;
        const std::vector<std::int64_t>& tokens = *chosenTokens;
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        const std::string normalizedTerm = normalizeForSimilarity(term.text());
        std::unordered_set<std::string> formSet;
        // These point into forms, which must not be changed or moved while the term is being
        // processed.
        std::vector<const NormalizedForm*> multiWordForms;
        std::vector<const NormalizedForm*> singleWordForms;
        for (const auto& form : forms) {
            formSet.insert(form.normalized);
            if (form.wordCount >= 2) multiWordForms.push_back(&form);
            if (form.wordCount == 1) singleWordForms.push_back(&form);
        }
        // The term's own minimum replaces the pass-wide one, even when it is lower.
        const float termMinimum = term.minSimilarity().value_or(pass.minSimilarity);
        // The vocabulary set holds this term's spellings as well, so they are taken out through
        // formSet. A spelling shared by two terms therefore does not block either of them.
        const auto isOtherTerm = [&](const std::string& normalized) {
            return pass.vocabularyNormalizedSet.contains(normalized) && !formSet.contains(normalized);
        };
        // Needs first + span to be at most n, since both end words are indexed directly; the loops
        // below ensure it.
        const auto propose = [&](CandidateOrigin origin, std::int64_t first, std::int64_t span, const BestForm& best) {
            CTCMatchCandidate candidate;
            candidate.origin = origin;
            candidate.originalPhrase = phraseOf(words, first, span);
            candidate.vocabTerm = term.text();
            candidate.matchedAlias = best.alias;
            candidate.vocabTokens = tokens;
            candidate.similarity = best.similarity;
            candidate.spanLength = span;
            for (std::int64_t k = 0; k < span; ++k) candidate.spanIndices.push_back(first + k);
            candidate.tokenRange = tokenRange(candidate.spanIndices, words);
            candidate.spanStartTime = words[static_cast<std::size_t>(first)].startTime;
            candidate.spanEndTime = words[static_cast<std::size_t>(first + span - 1)].endTime;
            compareAndRecord(candidate, best.similarity, pass);
        };

        if (!multiWordForms.empty()) {
            std::int64_t smallest = multiWordForms.front()->wordCount;
            std::int64_t largest = smallest;
            for (const auto* form : multiWordForms) {
                smallest = std::min(smallest, form->wordCount);
                largest = std::max(largest, form->wordCount);
            }
            const std::int64_t lower = std::max<std::int64_t>(2, smallest);
            // The extra word allows for a term that was split once more in the transcript. Forms
            // of 2 and 3 words give lengths 2 to 4. If the shortest multi-word form has 5 words,
            // lower is 5 and upper 4, so the loop does not run.
            const std::int64_t upper = std::min<std::int64_t>(4, largest + 1);
            for (std::int64_t length = lower; length <= upper; ++length) {
                for (std::int64_t i = 0; i + length <= n; ++i) {
                    const std::string phrase = phraseOf(words, i, length);
                    const std::string normalized = normalizeForSimilarity(phrase);
                    // A run of pure punctuation normalizes to nothing.
                    if (normalized.empty()) continue;
                    const BestForm best = bestOf(normalized, multiWordForms);
                    // The canonical spelling is already there. A phrase equal to an alias is not
                    // skipped: it scores 1.0 and is proposed, so that the term can take its place.
                    if (normalized == normalizedTerm) continue;
                    if (isOtherTerm(normalized)) {
                        debugLog("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
                        continue;
                    }
                    // This is the larger of the floor and the term's minimum, so a run of words
                    // has to reach the floor even for a lenient term.
                    const float threshold = termMinimum <= ContextBiasingConstants::multiWordSimilarityFloor
                                                ? ContextBiasingConstants::multiWordSimilarityFloor
                                                : termMinimum;
                    if (best.similarity < threshold) continue;
                    propose(CandidateOrigin::termCentricMultiWord, i, length, best);
                }
            }
        }

        if (singleWordForms.empty()) continue;
        for (std::int64_t k = 0; k < n; ++k) {
            const std::string& word = pass.normalizedWords[static_cast<std::size_t>(k)];
            if (word.empty() || word == normalizedTerm) continue;
            if (isOtherTerm(word)) {
                debugLog("  Skipping '" + term.text() + "': word '" + words[static_cast<std::size_t>(k)].word +
                         "' matches another vocab term");
                continue;
            }
            BestForm best = bestOf(word, singleWordForms);
            std::int64_t span = 1;
            const std::string* next1 = k + 1 < n ? &pass.normalizedWords[static_cast<std::size_t>(k + 1)] : nullptr;
            const std::string* next2 = k + 2 < n ? &pass.normalizedWords[static_cast<std::size_t>(k + 2)] : nullptr;
            // A follower that already matches the term by itself is left out, because gluing would
            // replace it together with the word before it. Short terms are left out as well.
            if (next1 && !next1->empty() && termLength >= 4 && !anyFormAtLeast(*next1, singleWordForms, neighbourMatchesTerm)) {
                // Glued without a space, to catch a term that was split: for "notebook", "note"
                // alone scores 0.5, but "note" with "book" scores 1.0 and the span becomes 2.
                const std::string glued = word + *next1;
                for (const auto* form : singleWordForms) {
                    const float similarity = stringSimilarity(glued, form->normalized);
                    // A longer span must score strictly higher than the shorter one, so extra
                    // words are taken in only when they improve the match.
                    if (similarity > best.similarity) {
                        best = {similarity, form->matchedAlias};
                        span = 2;
                    }
                }
            }
            // If next2 exists, so does next1, but its normalized text may be empty, as for a lone
            // dash. It then adds nothing to the glued text, yet still counts in the span of 3 and
            // is replaced with the rest.
            if (next2 && !next2->empty() && termLength >= 8 &&
                !anyFormAtLeast(next1 ? *next1 : std::string(), singleWordForms, neighbourMatchesTerm) &&
                !anyFormAtLeast(*next2, singleWordForms, neighbourMatchesTerm)) {
                const std::string glued = word + (next1 ? *next1 : std::string()) + *next2;
                for (const auto* form : singleWordForms) {
                    const float similarity = stringSimilarity(glued, form->normalized);
                    if (similarity > best.similarity) {
                        best = {similarity, form->matchedAlias};
                        span = 3;
                    }
                }
            }
            // The multi-word floor applies only to glued spans; a single word starts from the
            // term's minimum.
            float threshold = span >= 2 && termMinimum <= ContextBiasingConstants::multiWordSimilarityFloor
                                  ? ContextBiasingConstants::multiWordSimilarityFloor
                                  : termMinimum;
            if (span == 1) {
                // The length rules come first because the stopword check receives the threshold
                // they return.
                threshold = checkLengthRatioRules(word, term.text(), best.similarity, threshold);
                if (checkStopwordRules(word, 1, {words[static_cast<std::size_t>(k)].word}, term.text(), threshold).shouldSkip) {
                    continue;
                }
            } else {
                std::vector<std::string> spanWords;
                for (std::int64_t s = 0; s < span; ++s) spanWords.push_back(words[static_cast<std::size_t>(k + s)].word);
                threshold = checkStopwordRules(word, span, spanWords, term.text(), threshold).adjustedMinSimilarity;
            }
            if (best.similarity < threshold) continue;
            propose(CandidateOrigin::termCentricSingleWord, k, span, best);
        }
    }
}

}  // namespace sonwright
