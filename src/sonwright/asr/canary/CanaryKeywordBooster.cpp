/*
 * Corrects a finished transcript with vocabulary terms that a CTC keyword spotter heard in the
 * same audio. boost() tokenizes the vocabulary, runs the spotter and keeps the best detection per
 * term. It then takes the candidates one by one, each working on the words left by those before
 * it. A term already present is skipped, one that resembles a run of words replaces that run, and
 * otherwise it may be inserted at the place its start time suggests.
 */
#include "sonwright/asr/canary/CanaryKeywordBooster.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"

namespace sonwright {

namespace {

// One term the spotter heard: its best detection.
struct Candidate {
    CustomVocabularyTerm term;
    float score;
    // In seconds, as boost() divides it by the audio length in seconds; used only to place an
    // insertion.
    double startTime;
    // Decides the order in which boost() applies the candidates.
    std::size_t wordCount;
};

// Pieces between spaces; empty pieces are dropped.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further space the end is the text's size, and the next start then lies beyond
        // it and ends the loop. Only the space character separates: a tab stays inside its word.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) result.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::string joined(std::span<const std::string> pieces) {
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

// The candidates: per lower-cased term text the detection with the highest score (the earlier
// one on equal scores), in the order the entries were first made.
std::vector<Candidate> collectCandidates(const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                                         float minScore) {
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, std::size_t> entries;
    for (const auto& detection : detections) {
        if (!(detection.score >= minScore)) continue;  // a NaN never counts
        // The map holds the index that the candidate pushed next will get, so entry and vector
        // must grow together.
        const auto [entry, added] = entries.try_emplace(detection.term.textLowercased(), candidates.size());
        if (added) {
            candidates.push_back({detection.term, detection.score, detection.startTime, words(detection.term.text()).size()});
        } else if (detection.score > candidates[entry->second].score) {
            // Overwrites in place: the candidate keeps its position, while the spelling, start
            // time and word count come from the better detection.
            candidates[entry->second] = {detection.term, detection.score, detection.startTime,
                                         words(detection.term.text()).size()};
        }
    }
    return candidates;
}

// A run of transcript words: the index of its first word and its likeness to the term.
struct BestSpan {
    std::size_t position;
    float similarity;
};

// The first run of `length` words most similar to the term, if any is similar at all.
std::optional<BestSpan> mostSimilarSpan(const std::vector<std::string>& transcriptWords, std::size_t length,
                                        const std::string& termLowercased) {
    std::optional<BestSpan> best;
    if (transcriptWords.size() < length) return best;
    const std::span<const std::string> all(transcriptWords);
    for (std::size_t position = 0; position + length <= transcriptWords.size(); ++position) {
        // The run loses its punctuation before the comparison, while the term is only lower-cased,
        // so punctuation inside a term lowers its similarity.
        const std::string span = CanaryKeywordBooster::normalize(joined(all.subspan(position, length)));
        const float similarity = VocabularyRescorer::stringSimilarity(span, termLowercased);
        // The strict comparison keeps the earliest of equally similar runs.
        if (similarity > 0.0F && (!best || similarity > best->similarity)) best = BestSpan{position, similarity};
    }
    return best;
}

}  // namespace

// Fetches the CTC models, loads them with their tokenizer and wraps the spotter for read-only use.
// maxSimilarity cannot be chosen here and takes its default.
CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    auto models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load(CtcTokenizer::getCtcModelDirectory());
    auto spotter = std::make_shared<const CtcSpotter>(CtcKeywordSpotter(std::move(models), ctcBlankId));
    return CanaryKeywordBooster{.spotter = std::move(spotter),
                                .tokenizer = std::move(tokenizer),
                                .minScore = minScore,
                                .minSimilarity = minSimilarity,
                                .maxSimilarity = defaultMaxSimilarity,
                                .insertOnMiss = insertOnMiss,
                                .insertScoreFloor = insertScoreFloor};
}

// Works on a copy, so the caller's vocabulary stays as it is. Throws without a tokenizer, even
// when every term already has its CTC ids.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    if (!tokenizer) throw ASRError::processingFailed("CanaryKeywordBooster has no CTC tokenizer");
    CustomVocabularyContext result = vocabulary;
    for (auto& term : result.terms) {
        // Ids supplied with the term win; an empty list counts as none.
        if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) continue;
        // The term is built anew, so each other attribute has to be handed over or it would be
        // lost.
        term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                    tokenizer->bpeTokenizer().encode(term.text(), false, true), term.minSimilarity());
    }
    return result;
}

std::string CanaryKeywordBooster::normalize(std::string_view text) {
    const std::string lower = VocabularyText::lowercased(text);
    std::string result;
    result.reserve(lower.size());
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(lower.size());
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        // Moves offset past one whole character and sets c negative for malformed UTF-8. Such
        // bytes are not tested as punctuation but copied unchanged.
        U8_NEXT(lower.data(), offset, length, c);
        if (c >= 0 && SentencePieceWords::isPunctuation(static_cast<char32_t>(c))) continue;
        result.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    return result;
}

// Returns the corrected text, the terms heard in the audio, and those written into the text in the
// order they were applied. Throws when the spotter or the tokenizer is absent.
CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    if (!spotter) throw ASRError::processingFailed("CanaryKeywordBooster has no keyword spotter");
    const auto spotted = spotter->spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore);
    auto candidates = collectCandidates(spotted.detections, minScore);

    Result result;
    // Lists each candidate, whether or not it changes the text later. Sorting this separate list
    // leaves the candidates in detection order, which settles ties below.
    for (const auto& candidate : candidates) result.detected.push_back(candidate.term.text());
    std::sort(result.detected.begin(), result.detected.end());
    if (candidates.empty()) {
        // The transcript is returned untouched here, whereas the path below splits and rejoins it,
        // which reduces runs of spaces to one.
        result.text = transcript;
        return result;
    }
    // Longer terms first (they would otherwise be broken up by their own words), then the
    // more confident.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // With "New York" and "York" both heard, the two-word term goes first. NaN scores, which
        // would break this ordering, were dropped by collectCandidates().
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    auto transcriptWords = words(transcript);
    // The lower limit avoids a division by zero when there is no audio.
    const double duration =
        std::max(static_cast<double>(audioSamples.size()) / CtcKeywordSpotter::sampleRate, 0.001);
    for (const auto& candidate : candidates) {
        const auto& term = candidate.term;
        // Joined afresh for each candidate to include earlier changes: once "New York" has been
        // written, "York" is found and skipped.
        if (VocabularyText::lowercased(joined(transcriptWords)).find(term.textLowercased()) != std::string::npos) continue;
        const auto termWords = words(term.text());
        // A term of spaces only has nothing to write; replacing words with it would delete them.
        if (termWords.empty()) continue;
        const auto span = mostSimilarSpan(transcriptWords, termWords.size(), term.textLowercased());
        // minSimilarity itself qualifies, maxSimilarity does not. A candidate outside this range
        // goes on to the insertion test.
        if (span && span->similarity >= minSimilarity && span->similarity < maxSimilarity) {
            const auto first = transcriptWords.begin() + static_cast<std::ptrdiff_t>(span->position);
            transcriptWords.erase(first, first + static_cast<std::ptrdiff_t>(termWords.size()));
            // erase() invalidates the iterators from the erased place on, so the position is
            // counted from begin() again. As many words go in as came out, so the word count stays
            // the same.
            transcriptWords.insert(transcriptWords.begin() + static_cast<std::ptrdiff_t>(span->position),
                                   termWords.begin(), termWords.end());
            result.applied.push_back(term.text());
            continue;
        }
        // An empty transcript stays empty, as there are no words to place a term between.
        if (!insertOnMiss || !(candidate.score >= insertScoreFloor) || transcriptWords.empty()) continue;
        // Assumes words are spread evenly over the audio: a start at 3 s of 12 s with 10 words
        // gives 0.25 * 10 = 2.5, rounded to 3, so the term goes before the fourth word. The clamp
        // holds start times outside the audio to its two ends.
        const double fraction = std::clamp(candidate.startTime / duration, 0.0, 1.0);
        const auto count = static_cast<double>(transcriptWords.size());
        // std::round takes halves away from zero.
        const auto index = std::min(transcriptWords.size(), static_cast<std::size_t>(std::round(fraction * count)));
        // An index equal to the word count appends the term.
        transcriptWords.insert(transcriptWords.begin() + static_cast<std::ptrdiff_t>(index), termWords.begin(),
                               termWords.end());
        result.applied.push_back(term.text());
    }
    result.text = joined(transcriptWords);
    return result;
}

}  // namespace sonwright
