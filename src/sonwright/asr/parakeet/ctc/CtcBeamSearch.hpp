#pragma once
// CTC prefix beam search, optionally folding in a word bigram language model.
//
//     std::string text = CtcBeamSearch::ctcBeamSearch(rows, vocabulary, &lm, 8, 0.5F, 0.0F, blankId, 16);
//
// Rows are natural-log probabilities, one row per frame, one value per token id. A completed
// word (ended by a piece starting with "▁", or by the end of the audio) adds
// wordBonus + lmWeight × lm.score(word, previous word) to its hypothesis. Greedy decoding and
// the token-id-to-text step live in sonwright/asr/shared/CtcGreedyDecoder.hpp. Pure
// functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/ctc/ARPALanguageModel.hpp"
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"

namespace sonwright {

// log(e^a + e^b) without overflow; either side at minus infinity gives the other.
float logAddExp(float a, float b);

// One hypothesis of the beam search.
struct CtcBeam {
    std::vector<std::int64_t> prefix;  // collapsed token sequence
    float pBlank = 0.0F;               // log-probability of alignments ending in a blank
    float pNonBlank = 0.0F;            // ... ending in the last token of prefix
    float lmScore = 0.0F;              // accumulated language-model score
    std::vector<std::string> wordPieces;  // pieces of the word being built, without "▁"
    std::optional<std::string> prevWord;  // last completed word

    float acousticTotal() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return acousticTotal() + lmScore; }
    std::optional<std::int64_t> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<std::int64_t>(prefix.back());
    }
};

struct CtcBeamSearch {
    CtcBeamSearch() = delete;

    using Vocabulary = CtcGreedyDecoder::Vocabulary;
    using Rows = CtcGreedyDecoder::Rows;

    // The text of the best prefix after all rows. The first row's width V is the vocabulary
    // size; a later row of another width is read as V values, missing ones counting as
    // minus infinity. A blank id outside [0, V) means no blank probability. Each frame keeps
    // the `tokenCandidates` best non-blank ids and the `beamWidth` best hypotheses; zero or
    // negative widths give "". No rows or an empty first row give "". Never throws.
    static std::string ctcBeamSearch(const Rows& logProbs, const Vocabulary& vocabulary, const ARPALanguageModel* lm,
                                     std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                     std::int64_t tokenCandidates);

    // The same over a [any, T, V] array, converted to rows first (see
    // CtcGreedyDecoder::rowsFromArray; fewer than three dimensions fail with
    // ASRError.processingFailed).
    static std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                                     const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                                     float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates);
};

}  // namespace sonwright
