// Joining the token lists of neighbouring chunks, and the vocabulary tables the join uses.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <span>

#include "sonwright/asr/parakeet/dedup/SequenceMatcher.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

// Timestamps are frame numbers, and multiplying by this gives seconds: timestamp 25 is 2.0 s.
constexpr double frameSeconds = 0.08;

// Keeps a token's position in its full list, so that a match found inside the overlap can be
// turned back into a place to cut that list.
struct IndexedToken {
    std::int64_t index = 0;
    ChunkToken token;
    double start = 0.0;
    double end = 0.0;
};

using SafeIds = std::optional<std::set<std::int64_t>>;
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

bool isSafe(const std::set<std::int64_t>& safe, std::int64_t id) { return safe.count(id) != 0; }

// Copies the half-open range from begin to end. Both bounds are clamped to the list, and an empty
// or reversed range adds nothing, so callers need not check their limits.
void append(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& from, std::int64_t begin, std::int64_t end) {
    const auto size = static_cast<std::int64_t>(from.size());
    begin = std::clamp<std::int64_t>(begin, 0, size);
    end = std::clamp<std::int64_t>(end, 0, size);
    if (begin < end) out.insert(out.end(), from.begin() + begin, from.begin() + end);
}

// Walks back from endingAt to the nearest token where a cut is allowed. Returns nothing if there
// is none at or before that position.
std::optional<std::int64_t> wordInitialIndex(const std::vector<ChunkToken>& tokens, std::int64_t endingAt,
                                             const std::set<std::int64_t>& safe) {
    for (std::int64_t i = std::min<std::int64_t>(endingAt, static_cast<std::int64_t>(tokens.size()) - 1); i >= 0; --i) {
        if (isSafe(safe, tokens[static_cast<std::size_t>(i)].token)) return i;
    }
    return std::nullopt;
}

// Removes the last splice-safe token and everything after it, which is the word at the seam. If no
// such token exists the list stays untouched and the result is false.
bool popSeamWord(std::vector<ChunkToken>& tokens, const std::set<std::int64_t>& safe) {
    for (auto i = static_cast<std::int64_t>(tokens.size()) - 1; i >= 0; --i) {
        if (isSafe(safe, tokens[static_cast<std::size_t>(i)].token)) {
            tokens.resize(static_cast<std::size_t>(i));
            return true;
        }
    }
    return false;
}

// Expects at least one pair, with positions rising on both sides. Tokens before the first match
// come from the left, matched tokens also from the left, and the tail from the right wherever the
// words allow a cut there.
std::vector<ChunkToken> mergeUsingMatches(const Pairs& pairs, const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight,
                                          const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                          const SafeIds& safe) {
    std::vector<std::int64_t> a;
    std::vector<std::int64_t> b;
    // The pairs hold positions within the overlap lists; from here on a and b are positions in the
    // full lists.
    for (const auto& [p, q] : pairs) {
        a.push_back(overlapLeft[static_cast<std::size_t>(p)].index);
        b.push_back(overlapRight[static_cast<std::size_t>(q)].index);
    }
    std::vector<ChunkToken> result;
    append(result, left, 0, a[0]);
    const std::size_t n = pairs.size();
    for (std::size_t k = 0; k < n; ++k) {
        result.push_back(left[static_cast<std::size_t>(a[k])]);
        if (k + 1 < n) {
            // Between two matches the side with more tokens wins, and a tie goes to the left.
            // Matches at 4 and 6 on the left and 1 and 4 on the right leave gaps of 1 and 2, so
            // the right's tokens 2 and 3 are taken.
            const std::int64_t leftGap = std::max<std::int64_t>(0, a[k + 1] - a[k] - 1);
            const std::int64_t rightGap = std::max<std::int64_t>(0, b[k + 1] - b[k] - 1);
            if (rightGap > leftGap) append(result, right, b[k] + 1, b[k + 1]);
            else append(result, left, a[k] + 1, a[k + 1]);
        }
    }
    const std::int64_t t = b[n - 1] + 1;
    const auto rightSize = static_cast<std::int64_t>(right.size());
    if (t >= rightSize) return result;
    // The cut is direct when the right's next token starts a new word or mark, or when there is no
    // vocabulary to judge by.
    if (!safe || isSafe(*safe, right[static_cast<std::size_t>(t)].token)) {
        append(result, right, t, rightSize);
        return result;
    }
    // The right goes on in the middle of a word, so the whole word is taken from the right and the
    // left's copy is removed. If the match ends on the second piece of a word and the right has a
    // third, all three come from the right. The order of the two tests matters, because
    // popSeamWord changes the result and may run only once a replacement start is known.
    if (const auto w = wordInitialIndex(right, b[n - 1], *safe); w && popSeamWord(result, *safe)) {
        append(result, right, *w, rightSize);
        return result;
    }
    // No whole word can be swapped, so the left finishes its own word and the right is skipped
    // forward to its next word start.
    for (std::int64_t i = a[n - 1] + 1; i < static_cast<std::int64_t>(left.size()); ++i) {
        if (isSafe(*safe, left[static_cast<std::size_t>(i)].token)) break;
        result.push_back(left[static_cast<std::size_t>(i)]);
    }
    std::int64_t u = t;
    while (u < rightSize && !isSafe(*safe, right[static_cast<std::size_t>(u)].token)) ++u;
    // If the right has no further word start, its tail is kept from t on instead of being dropped
    // whole.
    append(result, right, u < rightSize ? u : t, rightSize);
    return result;
}

// Returns the list's size when every token lies before the cut, so the result always works as a
// range bound.
std::int64_t firstAtOrAfter(const std::vector<ChunkToken>& tokens, double cut, double frameDuration) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (static_cast<double>(tokens[i].timestamp) * frameDuration >= cut) return static_cast<std::int64_t>(i);
    }
    return static_cast<std::int64_t>(tokens.size());
}

// Used when the two sides share too little to align. The left is kept up to the middle of the
// overlap and the right from there on: a left end of 12.0 s and a right start of 10.0 s cut at
// 11.0 s.
std::vector<ChunkToken> mergeByMidpoint(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        double leftEndTime, double rightStartTime, double frameDuration,
                                        const SafeIds& safe) {
    const double cut = (leftEndTime + rightStartTime) * 0.5;
    std::int64_t i = firstAtOrAfter(left, cut, frameDuration);
    std::int64_t j = firstAtOrAfter(right, cut, frameDuration);
    const auto leftSize = static_cast<std::int64_t>(left.size());
    const auto rightSize = static_cast<std::int64_t>(right.size());
    if (safe) {
        // A cut inside the left list moves forward until the current word is complete. At 0
        // nothing of the left is kept, and at the end there is nothing to add.
        if (i > 0 && i < leftSize) {
            while (i < leftSize && !isSafe(*safe, left[static_cast<std::size_t>(i)].token)) ++i;
        }
        std::int64_t k = j;
        while (k < rightSize && !isSafe(*safe, right[static_cast<std::size_t>(k)].token)) ++k;
        // The right starts at its next word start, but only if one exists; otherwise the time cut
        // stands and the tail is not lost.
        if (k < rightSize) j = k;
    }
    std::vector<ChunkToken> result;
    append(result, left, 0, i);
    append(result, right, j, rightSize);
    return result;
}

}  // namespace

// Tries the strictest way of joining first: plain concatenation, then one long unbroken run of
// equal tokens, then a common subsequence with gaps, and last a cut by time. If one side is empty,
// the other is returned as it is.
std::vector<ChunkToken> ChunkProcessor::mergeChunks(
    const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right, const SafeIds& spliceSafeTokenIds,
    const std::optional<std::map<std::int64_t, std::int64_t>>& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = static_cast<double>(left.back().timestamp) * frameSeconds + frameSeconds;
    const double rightStart = static_cast<double>(right.front().timestamp) * frameSeconds;
    // The left ends before the right begins, so no token can be doubled and no alignment is
    // needed.
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = static_cast<double>(left[i].timestamp) * frameSeconds;
        // The search area reaches one overlap length beyond the shared time on each side. With an
        // overlap of 2.0 s and a right start of 10.0 s, left tokens ending after 8.0 s take part.
        if (start + frameSeconds > rightStart - overlapSeconds)
            overlapLeft.push_back({static_cast<std::int64_t>(i), left[i], start, start + frameSeconds});
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = static_cast<double>(right[i].timestamp) * frameSeconds;
        if (start < leftEnd + overlapSeconds)
            overlapRight.push_back({static_cast<std::int64_t>(i), right[i], start, start + frameSeconds});
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);

    const double tolerance = overlapSeconds / 2.0;
    const bool useVariants = caseVariantIds && !caseVariantIds->empty();
    // Two tokens match if their ids are equal or are case variants of one piece, and their starts
    // differ by less than half the overlap. With 2.0 s of overlap, 12 frames (0.96 s) pass and 13
    // (1.04 s) do not.
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool same = a.token.token == b.token.token;
        if (!same && useVariants) {
            const auto x = caseVariantIds->find(a.token.token);
            const auto y = caseVariantIds->find(b.token.token);
            same = x != caseVariantIds->end() && y != caseVariantIds->end() && x->second == y->second;
        }
        return same && std::abs(a.start - b.start) < tolerance;
    };

    const auto L = static_cast<std::int64_t>(overlapLeft.size());
    const auto R = static_cast<std::int64_t>(overlapRight.size());
    // Tries every pair of starting positions and keeps the longest unbroken run. Only a strictly
    // longer run replaces the best, so the earliest one wins a tie.
    Pairs best;
    for (std::int64_t i = 0; i < L; ++i) {
        for (std::int64_t j = 0; j < R; ++j) {
            Pairs run;
            for (std::int64_t k = 0; i + k < L && j + k < R &&
                                     matches(overlapLeft[static_cast<std::size_t>(i + k)],
                                             overlapRight[static_cast<std::size_t>(j + k)]);
                 ++k) {
                run.emplace_back(i + k, j + k);
            }
            if (run.size() > best.size()) best = std::move(run);
        }
    }
    // The run is trusted only if it covers at least half of the left's overlap, rounded down: 4 of
    // 9 tokens is enough. A shorter one could be a chance repeat of a common word.
    if (!best.empty() && static_cast<std::int64_t>(best.size()) >= std::max<std::int64_t>(L / 2, 1))
        return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);

    // Unlike the run above, a common subsequence may skip tokens that one side heard differently,
    // and mergeUsingMatches then fills those gaps.
    const auto common = SequenceMatcher::findLongestCommonSubsequence(
        std::span<const IndexedToken>(overlapLeft), std::span<const IndexedToken>(overlapRight), matches);
    if (!common.empty()) {
        Pairs pairs;
        for (const auto& match : common) pairs.emplace_back(match.leftStartIndex, match.rightStartIndex);
        return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
    }
    return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);
}

// A piece is a permitted cut point if it begins a word or consists wholly of punctuation and
// symbols. A comma qualifies, while a word ending such as "ing" and an empty piece do not.
bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    if (piece.empty()) return false;
    if (SentencePieceWords::beginsWord(piece)) return true;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(piece);
    for (std::int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        const auto mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_P_MASK | U_GC_S_MASK)) == 0) return false;
        // Steps by whole code points, so a symbol stored as a surrogate pair is examined once and
        // not as two halves.
        i = text.moveIndex32(i, 1);
    }
    return true;
}

// No result means there is no vocabulary, and the merge then cuts without regard to words. An
// empty set would mean the opposite, that no token may start a cut.
std::optional<std::set<std::int64_t>> ChunkProcessor::spliceSafeTokenIds(const std::map<std::int64_t, std::string>& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::set<std::int64_t> ids;
    for (const auto& [id, piece] : vocabulary) {
        if (isSpliceSafePiece(piece)) ids.insert(id);
    }
    return ids;
}

// Maps ids whose pieces differ only in case to one shared id, so that "The" and "the" can match
// across a seam. Pieces without a variant are left out, and the merge compares those by id alone.
std::optional<std::map<std::int64_t, std::int64_t>> ChunkProcessor::caseVariantCanonicalIds(
    const std::map<std::int64_t, std::string>& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<std::int64_t>> groups;
    for (const auto& [id, piece] : vocabulary) {
        std::string lower;
        // The root locale makes the lower-casing the same on every machine, whatever its language
        // settings.
        icu::UnicodeString::fromUTF8(piece).toLower(icu::Locale::getRoot()).toUTF8String(lower);
        groups[lower].push_back(id);
    }
    std::map<std::int64_t, std::int64_t> canonical;
    for (const auto& [key, ids] : groups) {
        if (ids.size() < 2) continue;
        // The lowest id is the fallback, and an id whose piece is already lower case replaces it.
        // With "The" as 7 and "the" as 12, both map to 12.
        std::int64_t chosen = *std::min_element(ids.begin(), ids.end());
        for (const std::int64_t id : ids) {
            if (vocabulary.at(id) == key) {
                chosen = id;
                break;
            }
        }
        for (const std::int64_t id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Raises each timestamp to at least the one before it, without reordering or dropping tokens: 5,
// 9, 7, 10 becomes 5, 9, 9, 10.
std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    }
    return tokens;
}

}  // namespace sonwright
