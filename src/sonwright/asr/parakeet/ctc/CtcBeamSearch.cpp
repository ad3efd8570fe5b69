/*
 * Decodes CTC log-probabilities into text by prefix beam search, optionally weighted by a word
 * language model. For each frame, the surviving beams are extended by blank and by the best
 * tokens, and paths that collapse to the same prefix are merged in a BeamSet before ranking and
 * pruning. Paths ending in blank and in a token are kept apart, because a repeated token means
 * different things after them. Language-model scores are added when a word is completed, and once
 * more at the end for the word still open.
 */
#include "sonwright/asr/parakeet/ctc/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Order matters to the hash, and the map still compares whole prefixes, so a collision costs time
// but never merges two hypotheses.
struct PrefixHash {
    std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
        std::size_t hash = 1469598103934665603ULL;
        for (const auto id : prefix) hash = (hash ^ static_cast<std::size_t>(id)) * 1099511628211ULL;
        return hash;
    }
};

// Hypotheses in insertion order with constant-time lookup by prefix.
class BeamSet {
public:
    // Callers may move the vector out, after which the index no longer matches and the set must
    // not be merged into again.
    std::vector<CtcBeam>& beams() { return beams_; }

    enum class Field { blank, nonBlank };

    // Log-adds `contribution` to the named field of prefix's entry; a new entry takes the
    // given language-model state and minus infinity in the other field.
    void merge(const std::vector<std::int64_t>& prefix, Field field, float contribution, float lmScore,
               const std::vector<std::string>& wordPieces, const std::optional<std::string>& prevWord) {
        // The size before the push is the new beam's position, so index and vector stay in step
        // only if a successful insertion is followed by the push below.
        const auto [found, inserted] = index_.try_emplace(prefix, beams_.size());
        if (!inserted) {
            auto& beam = beams_[found->second];
            float& target = field == Field::blank ? beam.pBlank : beam.pNonBlank;
            // The language-model arguments are ignored here: they follow from the prefix alone, so
            // the stored beam already holds the same state.
            target = logAddExp(target, contribution);
            return;
        }
        CtcBeam beam{prefix, negativeInfinity, negativeInfinity, lmScore, wordPieces, prevWord};
        (field == Field::blank ? beam.pBlank : beam.pNonBlank) = contribution;
        beams_.push_back(std::move(beam));
    }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<std::int64_t>, std::size_t, PrefixHash> index_;
};

std::string joined(const std::vector<std::string>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// The word state after appending a token whose piece is `piece`.
struct WordState {
    float delta = 0.0F;
    std::vector<std::string> pieces;
    std::optional<std::string> prevWord;
};

// A piece without the boundary marker just extends the open word. A marked piece closes it: with
// open pieces "hel" and "lo", "▁world" scores "hello", makes it the previous word and leaves
// "world" open. At weight 0.5, bonus 1 and a model score of -4, delta is 1 - 2 = -1.
WordState wordStateAfter(const CtcBeam& beam, const std::string& piece, const ARPALanguageModel& lm, float lmWeight,
                         float wordBonus) {
    WordState state{0.0F, {}, beam.prevWord};
    if (!piece.starts_with(SentencePieceWords::wordBoundary)) {
        state.pieces = beam.wordPieces;
        state.pieces.push_back(piece);
        return state;
    }
    const std::string word = joined(beam.wordPieces);
    // With no open word, as at the start of the text, nothing is scored and the previous word
    // stays.
    if (!word.empty()) {
        const auto prev = beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
        state.delta = wordBonus + lmWeight * lm.score(word, prev);
        state.prevWord = word;
    }
    const std::string rest = piece.substr(SentencePieceWords::wordBoundary.size());
    if (!rest.empty()) state.pieces.push_back(rest);
    return state;
}

// Picks the highest-scoring non-blank ids; blank is left out because the search handles it
// separately. Ties keep the lower id first: row {-2, -0.5, -2, -0.1} with blank 3 and two
// candidates gives {1, 0}. A negative limit counts as 0, leaving only blank extensions.
std::vector<std::int64_t> candidatesOf(const std::vector<float>& row, std::int64_t width, std::int64_t blankId,
                                       std::int64_t tokenCandidates) {
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(width));
    for (std::int64_t id = 0; id < width; ++id) {
        if (id != blankId) ids.push_back(id);
    }
    const auto value = [&](std::int64_t id) {
        // The width comes from the first row, so ids past the end of a shorter row rank as
        // impossible.
        return id < static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(id)] : negativeInfinity;
    };
    std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) { return value(a) > value(b); });
    ids.resize(std::min(ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(tokenCandidates, 0))));
    return ids;
}

}  // namespace

float logAddExp(float a, float b) {
    // Two minus infinities would give NaN in the subtraction below, so they are caught first.
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    // Factoring out the larger value keeps the exponentials from both underflowing to 0. For ln
    // 0.3 (-1.204) and ln 0.2 (-1.609) the result is ln 0.5 (-0.693).
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string CtcBeamSearch::ctcBeamSearch(const Rows& logProbs, const Vocabulary& vocabulary, const ARPALanguageModel* lm,
                                         std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                         std::int64_t tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const auto width = static_cast<std::int64_t>(logProbs.front().size());
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(beamWidth, 0));
    static const std::string noPiece;

    // The search starts from one empty prefix holding the whole probability, since 0 is ln 1.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0F, negativeInfinity, 0.0F, {}, std::nullopt}};
    for (const auto& row : logProbs) {
        const auto valueOf = [&](std::int64_t id) {
            return id >= 0 && id < static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(id)]
                                                                           : negativeInfinity;
        };
        const float blankLogProb = blankId >= 0 && blankId < width ? valueOf(blankId) : negativeInfinity;
        const auto candidates = candidatesOf(row, width, blankId, tokenCandidates);

        BeamSet next;
        for (const auto& beam : beams) {
            // Only the acoustic part is extended and merged; the language-model score travels
            // separately, so it is not counted again in each log-add.
            const float total = beam.acousticTotal();
            // Blank adds no token, so the prefix and its word state carry over whichever way the
            // path ended.
            next.merge(beam.prefix, BeamSet::Field::blank, blankLogProb + total, beam.lmScore, beam.wordPieces,
                       beam.prevWord);
            for (const auto candidate : candidates) {
                const float logProb = valueOf(candidate);
                WordState state{0.0F, {}, beam.prevWord};
                if (lm != nullptr) {
                    const auto found = vocabulary.find(static_cast<int>(candidate));
                    // An id without a vocabulary entry adds an empty piece, which leaves the open
                    // word unchanged.
                    state = wordStateAfter(beam, found != vocabulary.end() ? found->second : noPiece, *lm, lmWeight,
                                           wordBonus);
                }
                auto extended = beam.prefix;
                extended.push_back(candidate);
                // A repeat directly after the same token collapses into it, while a repeat after a
                // blank is a new token. If prefix "a" has 0.2 ending in blank and 0.3 ending in
                // "a", and "a" now has 0.5, then "a" gains 0.15 and "aa" gains 0.10.
                if (beam.lastToken() == candidate) {
                    next.merge(beam.prefix, BeamSet::Field::nonBlank, beam.pNonBlank + logProb, beam.lmScore,
                               beam.wordPieces, beam.prevWord);
                    next.merge(extended, BeamSet::Field::nonBlank, beam.pBlank + logProb, beam.lmScore + state.delta,
                               state.pieces, state.prevWord);
                } else {
                    next.merge(extended, BeamSet::Field::nonBlank, total + logProb, beam.lmScore + state.delta,
                               state.pieces, state.prevWord);
                }
            }
        }
        beams = std::move(next.beams());
        // Ranking includes the language-model score, and ties keep insertion order. Pruning waits
        // until the whole frame is merged, because a prefix may collect probability from several
        // beams.
        std::stable_sort(beams.begin(), beams.end(),
                         [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
        if (beams.size() > keep) beams.resize(keep);
    }

    if (lm != nullptr) {
        // A word is otherwise scored only when a later marked piece closes it, so the last one is
        // still unscored. This must come before the best beam is chosen, as it can change the
        // ranking.
        for (auto& beam : beams) {
            const std::string word = joined(beam.wordPieces);
            if (word.empty()) continue;
            const auto prev = beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
            beam.lmScore += wordBonus + lmWeight * lm->score(word, prev);
        }
    }
    // The final scores may have broken the sorted order, hence a full scan; the earlier beam wins
    // a tie. A beam width of 0 or less leaves no beams and gives an empty string.
    const CtcBeam* best = nullptr;
    for (const auto& beam : beams) {
        if (best == nullptr || beam.total() > best->total()) best = &beam;
    }
    return best == nullptr ? "" : CtcGreedyDecoder::decodeCtcTokenIds(best->prefix, vocabulary);
}

// Converts the array to rows and runs the same search, so both forms follow the same rules.
std::string CtcBeamSearch::ctcBeamSearch(const coreml::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                                         const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                                         float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates) {
    return ctcBeamSearch(CtcGreedyDecoder::rowsFromArray(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus,
                         blankId, tokenCandidates);
}

}  // namespace sonwright
