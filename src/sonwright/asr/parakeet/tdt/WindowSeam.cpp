/*
 * Joins the tokens of a new decode window to those already committed, where the two overlap in
 * time. The result is a pair of counts: how many committed tokens to take back from the end, and
 * how many of the window's tokens to skip at its front. Only the last committed word can be taken
 * back, as it may have been cut off by the end of its window. Words are compared by their cores
 * and by frame distance, and the skip position only moves forward from step to step.
 */
#include "sonwright/asr/parakeet/tdt/WindowSeam.hpp"

#include <algorithm>
#include <cstdlib>

#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

using Words = SentencePieceWords;

}  // namespace

// A word that starts at index 0 gives no result, since nothing would remain in front of it;
// reconcile likewise demands a start of at least 1.
std::optional<std::int64_t> WindowSeam::trailingWordStartIndex(std::span<const std::string> pieces) {
    for (auto i = static_cast<std::int64_t>(pieces.size()) - 1; i >= 0; --i) {
        if (Words::beginsWord(pieces[static_cast<std::size_t>(i)])) {
            if (i >= 1) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Pieces ahead of the first word start are passed over, and a word that crosses `upTo` is cut
// there. Each record carries the frame of the word's first piece.
std::vector<WindowSeam::WordRecord> WindowSeam::words(std::span<const std::string> pieces,
                                                      std::span<const std::int64_t> timestamps, std::size_t upTo) {
    const std::size_t limit = std::min({upTo, pieces.size(), timestamps.size()});
    std::vector<WordRecord> result;
    std::size_t i = 0;
    while (i < limit) {
        if (Words::startsWordPiece(pieces, i)) {
            const std::size_t end = std::min(Words::wordExtent(pieces, i), limit);
            result.push_back({Words::wordCore(pieces.subspan(i, end - i)), timestamps[i]});
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

std::vector<std::string> WindowSeam::firstWordPieces(std::span<const std::string> pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (Words::startsWordPiece(pieces, i)) {
            const std::size_t end = Words::wordExtent(pieces, i);
            return {pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(end)};
        }
    }
    return {};
}

WindowSeam::Reconciliation WindowSeam::reconcile(const Input& input) {
    const auto& P = input.previousTokens;
    const auto& PT = input.previousTimestamps;
    const auto& CT = input.currentTimestamps;
    const std::span<const std::string> CP = input.currentPieces;
    const std::span<const std::string> PP = input.previousPieces;
    const std::int64_t J = input.jitterFrames;
    const std::size_t n = CP.size();
    // Inconsistent input changes nothing: no committed token is withdrawn and no window token
    // skipped.
    const std::int64_t T = input.trailingWordStart;
    if (T < 1 || T >= static_cast<std::int64_t>(P.size()) || PT.size() != P.size() || input.currentTokens.size() != n ||
        CT.size() != n || n == 0 || PP.size() != P.size()) {
        return {0, 0};
    }
    const auto t = static_cast<std::size_t>(T);
    const std::int64_t S = PT[t];
    const std::int64_t lastPrevious = PT.back();
    const auto within = [F = input.frameTolerance](std::int64_t a, std::int64_t b) { return std::abs(a - b) <= F; };
    // Punctuation inside a word, no later than the trailing word's start, belongs to text that is
    // already committed.
    const auto skippablePunctuation = [&](std::size_t f) {
        return Words::isPunctuationPiece(CP[f]) && !Words::startsWordPiece(CP, f) && CT[f] <= S;
    };

    // Leading orphan pieces: the tail of a word whose start the decoder held back.
    std::size_t f = Words::continuationEnd(CP, 0);
    const std::size_t orphans = f;

    // Repeats of earlier committed words.
    const auto committedWords = words(PP, PT, t);
    while (f < n) {
        if (skippablePunctuation(f)) {
            ++f;
            continue;
        }
        if (!Words::startsWordPiece(CP, f)) break;
        const std::size_t e = Words::wordExtent(CP, f);
        const std::string w = Words::wordCore(CP.subspan(f, e - f));
        // Only words up to the trailing word's start, plus jitter, can repeat something before it;
        // the trailing word itself is handled further down.
        if (CT[f] > S + J || w.empty() || committedWords.empty()) break;
        const bool repeated = std::any_of(committedWords.begin(), committedWords.end(), [&](const WordRecord& word) {
            return word.core == w && within(word.frame, CT[f]);
        });
        if (!repeated) break;
        f = e;
    }

    const std::string trailingCore = Words::wordCore(PP.subspan(t));
    const std::string firstCore = Words::wordCore(firstWordPieces(CP.subspan(f)));
    std::optional<std::size_t> g;
    for (std::size_t k = f; k < n; ++k) {
        if (Words::startsWordPiece(CP, k)) {
            g = k;
            break;
        }
    }

    bool dropTrailing = false;
    // The window may overrule the trailing word only if it heard audio beyond the committed end;
    // otherwise the word could be lost without a replacement.
    const bool reachesPast =
        std::any_of(CT.begin(), CT.end(), [&](std::int64_t frame) { return frame > lastPrevious + J; });
    if (reachesPast && g) {
        // With a last committed frame of 100 and a jitter of 2, a first word at 102 is near, one
        // at 103 is not.
        const bool near = CT[*g] <= lastPrevious + J;
        if (firstCore.empty() || trailingCore.empty() || firstCore == trailingCore) {
            dropTrailing = false;
        } else if (firstCore.starts_with(trailingCore) && near) {
            // The committed word was cut short: "trans" gives way to "transport".
            dropTrailing = true;
        } else if (orphans > 0 && CT[0] >= S) {
            // The window opens with continuation pieces at or after the trailing word's start, so
            // it heard the same word without its beginning and the committed copy stays.
            dropTrailing = false;
        } else {
            dropTrailing = near;
        }
    }

    const std::size_t retainedCount = dropTrailing ? t : P.size();
    // Falls back to the token before the trailing word when that word goes, so the last loop does
    // not skip its replacement.
    const std::int64_t lastRetained = retainedCount > 0 ? PT[retainedCount - 1] : -1;

    // The window's copy of the trailing word, unless the decoder held that word back already.
    if (!dropTrailing) {
        bool suppressedHit = false;
        const auto& suppressedPieces = input.suppressedPieces;
        const auto& suppressedTimestamps = input.suppressedTimestamps;
        if (suppressedPieces.size() == suppressedTimestamps.size()) {
            for (const auto& word : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size())) {
                if (word.core == trailingCore && within(word.frame, S)) suppressedHit = true;
            }
        }
        // If the decoder had already held back its copy, a further match is a second utterance and
        // must stay.
        if (!suppressedHit && g && firstCore == trailingCore && within(CT[*g], S)) {
            f = Words::wordExtent(CP, *g);
            // Skips the copy's punctuation only if the committed text ends with some; otherwise
            // the window's mark is still new.
            if (Words::isPunctuationPiece(PP.back())) {
                while (f < n && Words::isPunctuationPiece(CP[f]) && !Words::startsWordPiece(CP, f)) ++f;
            }
        }
    }

    // Words that the retained committed tokens already hold.
    while (f < n) {
        if (skippablePunctuation(f)) {
            ++f;
            continue;
        }
        if (CT[f] > lastRetained + J) break;
        // A word is skipped as a whole or not at all: each of its tokens needs a retained token
        // with the same id within the frame tolerance.
        const std::size_t e = Words::startsWordPiece(CP, f) ? Words::wordExtent(CP, f) : f + 1;
        if (retainedCount == 0) break;
        bool held = true;
        for (std::size_t k = f; k < e && held; ++k) {
            bool found = false;
            for (std::size_t r = 0; r < retainedCount && !found; ++r) {
                found = P[r] == input.currentTokens[k] && within(PT[r], CT[k]);
            }
            held = found;
        }
        if (!held) break;
        f = e;
    }
    // With 10 committed tokens and a trailing word starting at index 8, dropping it reports 2.
    return {dropTrailing ? static_cast<std::int64_t>(P.size()) - T : 0, static_cast<std::int64_t>(f)};
}

}  // namespace sonwright
