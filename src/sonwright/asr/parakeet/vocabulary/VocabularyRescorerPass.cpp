// The frame every rescoring pass shares: the word list, the token-range union, the pass
// skeleton, arbitration and the rebuilt text.
#include <algorithm>
#include <cmath>

#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

// Text made only of spaces and tabs yields an empty string, which buildWordTimings uses to drop a
// word with no content.
std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Rounds to the nearest multiple of 0.05, so 0.84 (16.8) and 0.87 (17.4) both land in bucket 17,
// while 0.80 lands in 16.
std::int64_t similarityBucket(float similarity) { return std::lround(similarity / 0.05F); }

// A global threshold outside [0, 1] would let the BK-tree radius overflow; one that is not a
// number falls back to the vocabulary default.
float sanitizedMinSimilarity(float value) {
    // Must come before the clamp, which would hand a NaN back unchanged.
    if (std::isnan(value)) return ContextBiasingConstants::defaultMinSimilarity;
    return std::clamp(value, 0.0F, 1.0F);
}

}  // namespace

bool isWordBoundary(std::string_view piece) { return SentencePieceWords::beginsWord(piece); }

std::string stripWordBoundaryPrefix(std::string_view piece) {
    return std::string(SentencePieceWords::withoutWordBoundary(piece));
}

// Joins tokens into words and remembers which tokens each came from. For "▁hel", "lo", "<blank>",
// "▁wor", "ld" the result is "hello" with tokens {0, 2} and "world" with tokens {3, 5}; the blank
// between words belongs to neither.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::int64_t firstIndex = 0;
    std::int64_t lastKeptIndex = 0;
    bool contiguous = true;
    std::int64_t skipped = 0;

    // Emits the word gathered so far but does not reset anything, so the caller must overwrite the
    // state afterwards or stop.
    const auto close = [&] {
        std::string trimmed = trimSpacesAndTabs(text);
        if (trimmed.empty()) return;
        std::optional<IndexRange> range;
        if (contiguous) range = IndexRange{firstIndex, lastKeptIndex + 1};
        words.push_back({std::move(trimmed), start, end, range});
    };

    for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
        const TokenTiming& token = tokenTimings[i];
        const auto index = static_cast<std::int64_t>(i);
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
            ++skipped;
            continue;
        }
        if (isWordBoundary(token.token)) {
            // The previous word has to be closed before text, start and firstIndex are
            // overwritten. At this point end and lastKeptIndex still describe it, because they are
            // updated only at the bottom of the loop.
            close();
            text = stripWordBoundaryPrefix(token.token);
            start = token.startTime;
            firstIndex = index;
            contiguous = true;
        } else if (!text.empty()) {
            text += token.token;
            // A token skipped inside a word would fall within a half-open range over it, so such a
            // word is emitted without a token range.
            if (skipped > 0) contiguous = false;
        } else {
            // Reached by an opening token without a boundary, and after a boundary token that
            // carried no text. In the second case the start time and first index move to this
            // token.
            text = token.token;
            start = token.startTime;
            firstIndex = index;
            contiguous = true;
        }
        end = token.endTime;
        lastKeptIndex = index;
        skipped = 0;
    }
    close();
    return words;
}

// Joins neighbouring ranges only when they touch: {0, 2} and {2, 5} give {0, 5}, but {0, 2} and
// {3, 5} give nothing, because token 2 belongs to neither word. Empty, out-of-bounds or
// non-consecutive indices also give nothing.
std::optional<VocabularyRescorer::IndexRange> VocabularyRescorer::tokenRange(const std::vector<std::int64_t>& wordIndices,
                                                                             const std::vector<WordTiming>& words) {
    const auto count = static_cast<std::int64_t>(words.size());
    if (wordIndices.empty()) return std::nullopt;
    // All indices are checked up front, so the lookups below need no checks of their own.
    for (const std::int64_t index : wordIndices) {
        if (index < 0 || index >= count) return std::nullopt;
    }
    std::optional<IndexRange> running = words[static_cast<std::size_t>(wordIndices.front())].tokenRange;
    if (!running) return std::nullopt;
    for (std::size_t k = 1; k < wordIndices.size(); ++k) {
        if (wordIndices[k] != wordIndices[k - 1] + 1) return std::nullopt;
        const auto& next = words[static_cast<std::size_t>(wordIndices[k])].tokenRange;
        if (!next || next->lowerBound != running->upperBound) return std::nullopt;
        running->upperBound = next->upperBound;
    }
    return running;
}

// Greedy choice: candidates are taken from best to worst, and each one accepted blocks its words
// for the rest. The accepted list is therefore in order of preference, not of position in the
// transcript.
VocabularyRescorer::PendingReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<std::int64_t>& occupiedIndices) {
    std::vector<PendingReplacement> sorted = pending;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
        const std::int64_t bucketA = similarityBucket(a.similarity);
        const std::int64_t bucketB = similarityBucket(b.similarity);
        // Similarities in the same bucket count as equal, so a one-word span at 0.84 goes ahead of
        // a two-word span at 0.87. Comparing buckets rather than testing for closeness keeps the
        // ordering consistent, as sorting requires. Full ties keep the order in which they were
        // generated.
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    PendingReplacementArbitration arbitration;
    std::set<std::int64_t> occupied = occupiedIndices;
    for (auto& replacement : sorted) {
        const auto& span = replacement.candidate.spanIndices;
        const bool taken = std::any_of(span.begin(), span.end(), [&](std::int64_t index) { return occupied.contains(index); });
        if (taken) {
            if (replacement.candidateID) arbitration.superseded.insert(*replacement.candidateID);
            continue;
        }
        // The indices must be recorded before the move on the next line, since span refers to
        // storage inside the replacement being moved.
        occupied.insert(span.begin(), span.end());
        arbitration.accepted.push_back(std::move(replacement));
    }
    return arbitration;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<std::int64_t> applied;
    for (const PendingReplacement& pending : arbitration.accepted) {
        const auto& span = pending.candidate.spanIndices;
        for (std::size_t k = 0; k < span.size(); ++k) {
            const auto index = static_cast<std::size_t>(span[k]);
            // The first word of the span takes the whole replacement and the others are emptied,
            // which keeps the list's length and indices valid for later replacements. A negative
            // index turns into a huge unsigned value and fails the bounds test.
            if (index < modifiedWords.size()) modifiedWords[index].text = k == 0 ? pending.result.replacement : std::string();
            replacedIndices.insert(span[k]);
        }
        replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore, pending.result.replacement,
                                pending.result.boostedVocabScore, true, pending.result.reason});
        if (pending.candidateID) applied.insert(*pending.candidateID);
    }
    // Runs only after the loop has gathered every applied identifier; reconciling earlier would
    // mark winners as superseded.
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::string text;
    for (const ModifiedWord& word : modifiedWords) {
        // Words emptied by a longer replacement are passed over, so they leave no double spaces.
        if (word.text.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    if (debugMode_) {
        logger_.debug("Final: " + text);
        logger_.debug("Replacements: " + std::to_string(replacements.size()));
        logger_.debug(std::string(43, '='));
    }
    return {std::move(text), replacements, !replacements.empty(), {}};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::runPass(std::string_view transcript,
                                                              const std::vector<WordTiming>& wordTimings,
                                                              const LogProbs& logProbs, double frameDuration, float cbw,
                                                              double marginSeconds, float minSimilarity,
                                                              CandidateEvidenceCollector* candidateEvidence,
                                                              bool wordCentric) const {
    // With no words or no frames the transcript is returned exactly as given and no evidence is
    // recorded. Otherwise the text is rebuilt from the words with single spaces, even if nothing
    // is replaced.
    if (wordTimings.empty() || logProbs.empty()) return {std::string(transcript), {}, false, {}};
    // Cleaned up before the pass state and the log line pick it up, so the generators work with a
    // value from 0 to 1.
    minSimilarity = sanitizedMinSimilarity(minSimilarity);

    if (debugMode_) {
        logger_.debug(wordCentric ? "=== VocabularyRescorer (Constrained CTC - Word-Centric) ==="
                                  : "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        std::string counts = "Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size());
        if (wordCentric) counts += ", Vocab: " + std::to_string(vocabulary_.terms.size());
        logger_.debug(counts);
        logger_.debug("Frame duration: " + NumberText::fixed(frameDuration, 4) + "s");
        logger_.debug("CBW: " + NumberText::shortest(cbw) + ", Margin: " + NumberText::shortest(marginSeconds) +
                      "s, MinSimilarity: " + NumberText::shortest(minSimilarity));
        if (wordCentric) logger_.debug(std::string("Mode: ") + (useBKTree_ ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }

    PassState pass{wordTimings, {}, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                   buildVocabularyNormalizedSet(), {}, candidateEvidence};
    // Normalised once per pass: every generator compares each word with every term.
    pass.normalizedWords.reserve(wordTimings.size());
    // Entry i belongs to word i of wordTimings, and the list must be filled before a generator
    // runs.
    for (const auto& word : wordTimings) pass.normalizedWords.push_back(normalizeForSimilarity(word.word));

    if (wordCentric) {
        generateWordCentricCandidates(pass);
    } else {
        generateTermCentricCandidates(pass);
        // Rescue candidates are added after the term-centric ones, so they lose a full tie in
        // arbitration. This step is limited to vocabularies of at most ten terms.
        if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10) collectSpotterAnchoredCandidates(pass);
    }

    std::vector<ModifiedWord> modifiedWords;
    modifiedWords.reserve(wordTimings.size());
    for (const auto& word : wordTimings) modifiedWords.push_back({word.word, word.startTime, word.endTime});
    std::set<std::int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    return finalizeReplacements(pass.pendingReplacements, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

// Evidence is recorded for rejected candidates too, but only winners join the pending list. The
// similarity argument is the value arbitration ranks by, while the evidence record takes the
// candidate's own.
void VocabularyRescorer::compareAndRecord(const CTCMatchCandidate& candidate, float similarity, PassState& pass) const {
    CTCMatchResult result = evaluateCTCMatch(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
    const auto identifier = recordCandidateEvidence(candidate, result, pass.candidateEvidence);
    // The result is moved away here, so recording must come first.
    if (result.shouldReplace) pass.pendingReplacements.push_back({identifier, candidate, std::move(result), similarity});
}

// The caller must keep first and first + count within the list, as the indices are not checked
// here. A count of zero or less gives an empty phrase.
std::string VocabularyRescorer::phraseOf(const std::vector<WordTiming>& words, std::int64_t first, std::int64_t count) const {
    std::string phrase;
    for (std::int64_t k = 0; k < count; ++k) {
        if (k > 0) phrase += ' ';
        phrase += words[static_cast<std::size_t>(first + k)].word;
    }
    return phrase;
}

}  // namespace sonwright
