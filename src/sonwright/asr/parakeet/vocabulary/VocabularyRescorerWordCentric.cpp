// Word-centric candidates: for each transcript word, the terms it (alone, glued to the next
// words, or joined with them) may stand for, found by a linear scan or the BK-tree.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Finds vocabulary terms that stretches of the transcript may have been meant as, and hands each
// match that passes the filters to compareAndRecord. generateWordCentricCandidates walks the
// words, gathers up to three followers and asks findCandidateTermsForWord, which goes to
// linearCandidates or treeCandidates. The tree only narrows which terms are looked at; both
// searches score with stringSimilarity and lengthFactor, apply the same thresholds and end in
// sortMatches. A change to the spans, the gluing or the thresholds of one search therefore has to
// be made in the other too. The searches return plain matches, and the pass state is touched only
// by the generating method.
constexpr std::size_t maxAdjacentWords = 3;
// Counted in characters of the glued text: three words glued to "abcd" (4) are not tried, glued to
// "abcdef" (6) they are.
constexpr std::int64_t minThreeWordCompoundLength = 6;

// Glued words may be longer or shorter than the term; the similarity is scaled down by how much.
float lengthFactor(std::string_view a, std::string_view b) {
    // The factor is the square root of shorter over longer, so 4 characters against 9 give about
    // 0.67 and a similarity of 0.9 drops to 0.6. Two empty texts give 1, which avoids dividing by
    // zero.
    const auto countA = static_cast<float>(VocabularyRescorer::characterCount(a));
    const auto countB = static_cast<float>(VocabularyRescorer::characterCount(b));
    const float longer = std::max(countA, countB);
    if (longer <= 0.0F) return 1.0F;
    return std::sqrt(std::min(countA, countB) / longer);
}

// A similarity threshold as the search may use it: within [0, 1], not a number read as the
// vocabulary default.
float sanitized(float value) {
    // This test has to come before the clamp: comparisons with NaN are false, so the clamp would
    // return NaN and no similarity would ever reach such a threshold.
    if (std::isnan(value)) return ContextBiasingConstants::defaultMinSimilarity;
    return std::clamp(value, 0.0F, 1.0F);
}

// Keeps the term's vocabulary position beside the match, so that hits arriving in tree order can
// be put back into vocabulary order.
struct Admitted {
    std::int64_t termIndex;
    VocabularyRescorer::CandidateMatch match;
};

void sortMatches(std::vector<VocabularyRescorer::CandidateMatch>& matches) {
    // Best similarity first; at equal similarity the match covering more words wins, so 0.9 over
    // two words precedes 0.9 over one. Matches equal in both keep their incoming order, which is
    // why callers must deliver them in vocabulary order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const VocabularyRescorer::CandidateMatch& a, const VocabularyRescorer::CandidateMatch& b) {
                         if (a.similarity != b.similarity) return a.similarity > b.similarity;
                         return a.spanLength > b.spanLength;
                     });
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    if (normalizedWord.empty()) return {};
    minSimilarity = sanitized(minSimilarity);
    std::vector<std::string> adjacent(adjacentNormalized.begin(),
                                      adjacentNormalized.begin() +
                                          static_cast<std::ptrdiff_t>(std::min(adjacentNormalized.size(), maxAdjacentWords)));
    // Both trees are needed, since single-word and multi-word terms are searched separately. The
    // linear scan tests the terms one by one, so searchFloor has no meaning there.
    if (!useBKTree_ || !bkTree_ || !multiWordTree_) return linearCandidates(normalizedWord, adjacent, minSimilarity);
    // The tree is searched as wide as the loosest threshold any term may use, so it finds
    // everything the linear scan would admit.
    float radiusSimilarity = std::min(minSimilarity, lowestTermMinSimilarity_);
    // The floor can only widen the search, not loosen admission. With minSimilarity 0.7 and a
    // floor of 0.5 the tree is searched for 0.5, yet a term without a threshold of its own still
    // needs 0.7.
    if (searchFloor) radiusSimilarity = std::min(radiusSimilarity, sanitized(*searchFloor));
    return treeCandidates(normalizedWord, adjacent, minSimilarity, radiusSimilarity);
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::linearCandidates(std::string_view word,
                                                                                     const std::vector<std::string>& adjacent,
                                                                                     float minSimilarity) const {
    std::vector<CandidateMatch> matches;
    const std::string wordText(word);
    for (std::size_t index = 0; index < vocabulary_.terms.size(); ++index) {
        const CustomVocabularyTerm& term = vocabulary_.terms[index];
        // termKeys_ is read with the index of vocabulary_.terms, so the two lists must stay
        // parallel.
        const TermKey& key = termKeys_[index];
        if (key.normalized.empty()) continue;
        // A term's own threshold replaces the caller's, whether it is stricter or looser.
        const float threshold = term.minSimilarity().value_or(minSimilarity);
        const auto admit = [&](float similarity, std::int64_t span) {
            if (similarity >= threshold) matches.push_back({term, similarity, span});
        };
        // A one-word term is compared with the word alone and with glued words, so "son wright"
        // can match "sonwright". A term of several words is compared only with space-joined
        // phrases. The span counts the transcript words used, and one term may be admitted once
        // for each span that reaches its threshold.
        if (key.wordCount == 1) {
            admit(stringSimilarity(wordText, key.normalized), 1);
            if (!adjacent.empty() && !adjacent[0].empty()) {
                const std::string glued = wordText + adjacent[0];
                admit(stringSimilarity(glued, key.normalized) * lengthFactor(glued, key.normalized), 2);
            }
            // Both neighbours must have text; otherwise the two-word glue would be scored again
            // and reported with a span of 3.
            if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
                const std::string glued = wordText + adjacent[0] + adjacent[1];
                if (VocabularyRescorer::characterCount(glued) >= minThreeWordCompoundLength) {
                    admit(stringSimilarity(glued, key.normalized) * lengthFactor(glued, key.normalized), 3);
                }
            }
        } else if (!adjacent.empty()) {
            std::string phrase = wordText;
            for (std::size_t i = 0; i < adjacent.size(); ++i) {
                // The phrase grows by one word each round, so three neighbours give spans 2, 3 and
                // 4.
                phrase += ' ' + adjacent[i];
                admit(stringSimilarity(phrase, key.normalized), static_cast<std::int64_t>(i) + 2);
            }
        }
    }
    sortMatches(matches);
    return matches;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::treeCandidates(std::string_view word,
                                                                                   const std::vector<std::string>& adjacent,
                                                                                   float minSimilarity,
                                                                                   float radiusSimilarity) const {
    // A term at distance d from a query of q characters has similarity at most
    // 1 - d / (q + d), so clearing the threshold s needs d <= q x (1 - s) / s. With s = 0
    // every term qualifies.
    const auto radius = [&](std::string_view query) -> std::int64_t {
        const auto length = static_cast<double>(VocabularyRescorer::characterCount(query));
        // Returning here also avoids the division by zero below.
        if (radiusSimilarity <= 0.0F) return std::numeric_limits<std::int32_t>::max();
        const double bound = length * (1.0 - static_cast<double>(radiusSimilarity)) / static_cast<double>(radiusSimilarity);
        // For 8 characters and a threshold of 0.8 the bound is 2, but as a float it comes out just
        // under 2 and floors to 1; the added one brings it back to 2, so a term at that distance
        // is not lost. The cap at 1e9 keeps the cast in range for thresholds close to zero.
        return static_cast<std::int64_t>(std::floor(std::min(bound, 1e9))) + 1;
    };
    std::vector<Admitted> admitted;
    const auto search = [&](std::string_view query, bool singleWordTerms, std::int64_t span, bool scaled) {
        const BKTree& tree = singleWordTerms ? *bkTree_ : *multiWordTree_;
        // A hit's index counts within its own tree, and the matching position list turns it into a
        // vocabulary index. Tree and list must be chosen together, or the hit would be read as a
        // different term.
        const auto& positions = singleWordTerms ? singleWordPositions_ : multiWordPositions_;
        for (const auto& hit : tree.searchIndices(query, radius(query))) {
            const std::size_t position = positions[static_cast<std::size_t>(hit.index)];
            const CustomVocabularyTerm& term = vocabulary_.terms[position];
            const TermKey& key = termKeys_[position];
            const float threshold = term.minSimilarity().value_or(minSimilarity);
            // The tree's distance only makes the shortlist; admission rests on the similarity
            // computed here. The length factor is at most 1 and can only lower it, so the unscaled
            // radius is wide enough for glued queries too.
            float similarity = stringSimilarity(query, key.normalized);
            if (scaled) similarity *= lengthFactor(query, key.normalized);
            if (similarity >= threshold) admitted.push_back({static_cast<std::int64_t>(position), {term, similarity, span}});
        }
    };
    const std::string wordText(word);
    // From here on the queries, spans and guards mirror the branches of linearCandidates: word and
    // glued words against one-word terms, joined phrases against the others.
    search(wordText, true, 1, false);
    if (!adjacent.empty()) {
        if (!adjacent[0].empty()) search(wordText + adjacent[0], true, 2, true);
        if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
            const std::string glued = wordText + adjacent[0] + adjacent[1];
            if (VocabularyRescorer::characterCount(glued) >= minThreeWordCompoundLength) search(glued, true, 3, true);
        }
        std::string phrase = wordText;
        for (std::size_t i = 0; i < adjacent.size(); ++i) {
            phrase += ' ' + adjacent[i];
            search(phrase, false, static_cast<std::int64_t>(i) + 2, false);
        }
    }
    // Vocabulary order, then span, as the linear scan admits them: equal matches rank alike
    // whichever search found them.
    std::stable_sort(admitted.begin(), admitted.end(), [](const Admitted& a, const Admitted& b) {
        if (a.termIndex != b.termIndex) return a.termIndex < b.termIndex;
        return a.match.spanLength < b.match.spanLength;
    });
    std::vector<CandidateMatch> matches;
    matches.reserve(admitted.size());
    for (auto& entry : admitted) matches.push_back(std::move(entry.match));
    sortMatches(matches);
    return matches;
}

void VocabularyRescorer::generateWordCentricCandidates(PassState& pass) const {
    const auto& words = pass.words;
    const auto n = static_cast<std::int64_t>(words.size());
    float searchFloor = pass.minSimilarity;
    // Takes the loosest threshold of the pass and all terms once, before the loop, as it is the
    // same for every word.
    for (const auto& term : vocabulary_.terms) searchFloor = std::min(searchFloor, term.minSimilarity().value_or(pass.minSimilarity));

    for (std::int64_t i = 0; i < n; ++i) {
        const std::string& word = pass.normalizedWords[static_cast<std::size_t>(i)];
        if (word.empty()) continue;
        std::vector<std::string> following;
        for (std::int64_t k = i + 1; k < n && k <= i + 3; ++k) {
            const std::string& next = pass.normalizedWords[static_cast<std::size_t>(k)];
            // Stopping, rather than skipping the empty word, keeps the followers contiguous, so a
            // span of 3 found at word i really means words i, i + 1 and i + 2.
            if (next.empty()) break;
            following.push_back(next);
        }
        const auto matches = findCandidateTermsForWord(word, following, pass.minSimilarity, searchFloor);
        if (debugMode_ && !matches.empty()) {
            std::string listed;
            for (std::size_t m = 0; m < matches.size() && m < 5; ++m) {
                if (m > 0) listed += ", ";
                listed += matches[m].term.text() + "(sim=" + NumberText::fixed2(matches[m].similarity) +
                          ", span=" + std::to_string(matches[m].spanLength) + ")";
            }
            logger_.debug("  '" + words[static_cast<std::size_t>(i)].word + "' -> " + std::to_string(matches.size()) +
                          " candidates: " + listed);
        }

        for (const CandidateMatch& match : matches) {
            const CustomVocabularyTerm& term = match.term;
            if (characterCount(term.text()) < vocabulary_.minTermLength) continue;
            // CTC ids take precedence when the term has them, and the choice goes by presence: a
            // present but empty CTC list drops the term without trying tokenIds.
            const auto& chosenTokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
            if (!chosenTokens || chosenTokens->empty()) continue;
            const std::int64_t span = match.spanLength;
            if (i + span > n) continue;
            std::string phrase;
            std::string normalizedPhrase;
            if (span == 1) {
                phrase = words[static_cast<std::size_t>(i)].word;
                normalizedPhrase = word;
            } else {
                // The normalized words are joined with spaces even when the match came from
                // gluing. "son wright" thus differs from the term "sonwright" below and remains a
                // candidate.
                phrase = phraseOf(words, i, span);
                for (std::int64_t k = 0; k < span; ++k) {
                    if (k > 0) normalizedPhrase += ' ';
                    normalizedPhrase += pass.normalizedWords[static_cast<std::size_t>(i + k)];
                }
            }
            // The transcript already reads as the term, so there is nothing to replace.
            if (normalizedPhrase == normalizeForSimilarity(term.text())) continue;
            // A phrase in the vocabulary set is kept only if it is one of this term's own forms,
            // so a correctly heard term is not rewritten into a similar one. The set lookup comes
            // first, so forms are built only for phrases found in it.
            if (pass.vocabularyNormalizedSet.contains(normalizedPhrase)) {
                const auto forms = buildNormalizedForms(term);
                const bool ownForm = std::any_of(forms.begin(), forms.end(),
                                                 [&](const NormalizedForm& form) { return form.normalized == normalizedPhrase; });
                if (!ownForm) {
                    debugLog("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
                    continue;
                }
            }
            float threshold = term.minSimilarity().value_or(pass.minSimilarity);
            // The threshold starts as the one used in the search and is then adjusted. Longer
            // spans are first raised to at least the multi-word floor, and the stopword rules then
            // act on them through the adjusted threshold. For a single word the length rules set
            // the threshold and the stopword rules can only reject the match.
            if (span >= 2) {
                if (threshold <= ContextBiasingConstants::multiWordSimilarityFloor)
                    threshold = ContextBiasingConstants::multiWordSimilarityFloor;
                std::vector<std::string> spanWords;
                for (std::int64_t k = 0; k < span; ++k) spanWords.push_back(words[static_cast<std::size_t>(i + k)].word);
                threshold = checkStopwordRules(word, span, spanWords, term.text(), threshold).adjustedMinSimilarity;
            } else {
                threshold = checkLengthRatioRules(word, term.text(), match.similarity, threshold);
                if (checkStopwordRules(word, 1, {phrase}, term.text(), threshold).shouldSkip) continue;
            }
            // A second test is needed because the rules above may have raised the threshold since
            // the search admitted the match.
            if (match.similarity < threshold) continue;

            CTCMatchCandidate candidate;
            candidate.origin = CandidateOrigin::wordCentric;
            candidate.originalPhrase = phrase;
            candidate.vocabTerm = term.text();
            candidate.vocabTokens = *chosenTokens;
            candidate.similarity = match.similarity;
            candidate.spanLength = span;
            // Word 5 with span 3 gives indices 5, 6 and 7. They must be filled before tokenRange
            // is derived from them.
            for (std::int64_t k = 0; k < span; ++k) candidate.spanIndices.push_back(i + k);
            candidate.tokenRange = tokenRange(candidate.spanIndices, words);
            candidate.spanStartTime = words[static_cast<std::size_t>(i)].startTime;
            candidate.spanEndTime = words[static_cast<std::size_t>(i + span - 1)].endTime;
            // Matches are passed on one by one, best first, so one word can yield several
            // overlapping candidates; no choice between them is made here.
            compareAndRecord(candidate, match.similarity, pass);
        }
    }
}

}  // namespace sonwright
