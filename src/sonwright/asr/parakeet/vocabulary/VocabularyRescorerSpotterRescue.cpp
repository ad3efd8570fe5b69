// The spotter-anchored rescue: terms the keyword spotter heard in the audio are proposed for
// the transcript words under them, even when those words look little like the term.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Turns keyword detections from the audio's log-probabilities into replacement candidates for the
// transcript words they cover. Detections are taken from the highest score down, and wordIndices
// maps each one to a run of words, asking nearestWord when none overlaps. Cheap checks on length,
// duplicates, known spellings, stopwords and similarity come before evaluateCTCMatch. A candidate
// that reaches that call has its evidence recorded in the shared pass, and only an accepted one is
// added to pendingReplacements.
constexpr float rescueMinSpotterScore = -10.0F;
// In seconds, measured from the middle of the detection to the middle of the nearest word.
constexpr double rescueFallbackRadius = 0.5;
// A detection covering more words than this is dropped whole, not trimmed to fit.
constexpr std::size_t rescueMaxWords = 4;

}  // namespace

// Compares word middles with the centre and returns the index with its distance in seconds. The
// strict comparison keeps the earlier word on an exact tie, and the result is empty only when
// there are no words.
std::optional<std::pair<std::int64_t, double>> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& words,
                                                                               double center) {
    std::optional<std::pair<std::int64_t, double>> nearest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double middle = (words[i].startTime + words[i].endTime) / 2.0;
        const double distance = std::abs(middle - center);
        if (!nearest || distance < nearest->second) nearest = std::make_pair(static_cast<std::int64_t>(i), distance);
    }
    return nearest;
}

// Gives consecutive word indices, or none. A detection at 1.0–1.6 over words at 0.7–1.0, 1.0–1.3,
// 1.3–1.7 and 1.7–2.0 yields the second and third.
std::vector<std::int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                                          double fallbackRadius) const {
    // Written as a negation so that a NaN bound is turned away along with empty and reversed
    // intervals.
    if (words.empty() || !(start < end)) return {};
    std::vector<std::int64_t> collected;
    // Overlap means sharing some time: a word that only touches the detection (it ends where
    // the detection starts, or starts where it ends) is a neighbour, and replacing it along with
    // the term would delete it from the transcript.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime <= start) continue;
        // Stopping here relies on the words being ordered by start time.
        if (words[i].startTime >= end) break;
        collected.push_back(static_cast<std::int64_t>(i));
    }
    if (!collected.empty()) {
        // Only the first unbroken run is kept, because the caller rebuilds the phrase from the
        // first index and the count; a gap would make it name the wrong words.
        std::vector<std::int64_t> run{collected.front()};
        for (std::size_t k = 1; k < collected.size() && collected[k] == run.back() + 1; ++k) run.push_back(collected[k]);
        return run;
    }
    const auto nearest = nearestWord(words, (start + end) / 2.0);
    if (!nearest) return {};
    const std::string& word = words[static_cast<std::size_t>(nearest->first)].word;
    if (nearest->second <= fallbackRadius) {
        debugLog("  [SPOTTER-RESCUE] detection " + NumberText::fixed2(start) + "\u2013" + NumberText::fixed2(end) +
                 "s overlaps no word; using nearest '" + word + "' (" + NumberText::fixed2(nearest->second) +
                 "s away)");
        return {nearest->first};
    }
    debugLog("  [SPOTTER-RESCUE] detection " + NumberText::fixed2(start) + "\u2013" + NumberText::fixed2(end) +
             "s overlaps no word; nearest '" + word + "' is " + NumberText::fixed2(nearest->second) +
             "s away (> " + NumberText::fixed2(fallbackRadius) + "s), skipped");
    return {};
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(PassState& pass) const {
    const auto& words = pass.words;
    auto detections =
        spotter_.spotKeywordsFromLogProbs(pass.logProbs, pass.frameDuration, vocabulary_, rescueMinSpotterScore).detections;
    if (detections.empty()) return;
    // With the best score first, the duplicate check below keeps the strongest detection of a term
    // over a span. The stable sort leaves equal scores in the spotter's order.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const CtcKeywordSpotter::KeywordDetection& a, const CtcKeywordSpotter::KeywordDetection& b) {
                         return a.score > b.score;
                     });

    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (characterCount(term.text()) < vocabulary_.minTermLength) continue;
        const auto span = wordIndices(words, detection.startTime, detection.endTime, rescueFallbackRadius);
        if (span.empty() || span.size() > rescueMaxWords) continue;
        // The span has no gaps, so its first index and size identify it: words 3 and 4 give
        // "term:3:2".
        const std::string key = term.text() + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seen.insert(key).second) continue;

        const std::string phrase = phraseOf(words, span.front(), static_cast<std::int64_t>(span.size()));
        const std::string normalized = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        const bool isOwnForm =
            std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) { return form.normalized == normalized; });
        // Any vocabulary spelling (another term's, or this term's own) leaves nothing to rescue.
        if (isOwnForm || pass.vocabularyNormalizedSet.contains(normalized)) continue;

        // The CTC tokens are preferred. A CTC list that is present but empty does not fall back to
        // tokenIds; the term is skipped.
        const auto& chosenTokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!chosenTokens || chosenTokens->empty()) continue;

        const auto isStopword = [&](std::int64_t index) {
            return stopwords().contains(pass.normalizedWords[static_cast<std::size_t>(index)]);
        };
        // One word outside the stopword list is enough to keep a longer span.
        if (span.size() == 1 ? isStopword(span.front()) : std::all_of(span.begin(), span.end(), isStopword)) continue;

        // Ties keep the earlier form. The canonical spelling comes first in forms, so an alias is
        // reported only when it scores strictly higher.
        float best = 0.0F;
        std::optional<std::string> alias;
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalized, form.normalized);
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        const float spanFloor =
            span.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can raise the floor but not lower it: with a span floor of 0.5, a
        // term minimum of 0.7 gives 0.7, while 0.3 leaves 0.5.
        const float floor = std::max(spanFloor, term.minSimilarity().value_or(0.0F));
        if (best < floor) {
            debugLog("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' over '" + phrase +
                     "': similarity " + NumberText::fixed2(best) + " < floor " + NumberText::fixed2(floor) +
                     " (span=" + std::to_string(span.size()) + ")");
            continue;
        }

        CTCMatchCandidate candidate;
        candidate.origin = CandidateOrigin::spotterRescue;
        candidate.originalPhrase = phrase;
        candidate.vocabTerm = term.text();
        candidate.matchedAlias = alias;
        candidate.vocabTokens = *chosenTokens;
        candidate.similarity = best;
        candidate.spanLength = static_cast<std::int64_t>(span.size());
        candidate.spanIndices = span;
        candidate.tokenRange = tokenRange(span, words);
        // The times are those of the words to be replaced, which can reach beyond the detection
        // or, after the fallback, lie outside it.
        candidate.spanStartTime = words[static_cast<std::size_t>(span.front())].startTime;
        candidate.spanEndTime = words[static_cast<std::size_t>(span.back())].endTime;

        CTCMatchResult result = evaluateCTCMatch(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
        // Recorded before the verdict is checked, so rejected candidates leave evidence too. It
        // must also precede the moves below, which empty candidate and result.
        const auto identifier = recordCandidateEvidence(candidate, result, pass.candidateEvidence);
        if (!result.shouldReplace) continue;
        debugLog("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text() +
                 "' spotter=" + NumberText::fixed2(detection.score) + ", sim=" + NumberText::fixed2(best));
        pass.pendingReplacements.push_back({identifier, std::move(candidate), std::move(result), best});
    }
}

}  // namespace sonwright
