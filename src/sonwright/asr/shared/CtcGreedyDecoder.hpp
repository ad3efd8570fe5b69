#pragma once
// CTC best-path decoding and the token-id-to-text step every CTC decoder shares.
//
//     std::string text = CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, blankId);
//
// Rows hold one score per token id for each frame (log-probabilities or raw logits: only
// values within a row are compared). A piece that starts a word begins with "▁" (U+2581),
// which becomes a space in the text. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coreml/MLMultiArray.hpp"

namespace sonwright {

struct CtcGreedyDecoder {
    CtcGreedyDecoder() = delete;

    // Token id to subword piece (the same keying as the recognisers' vocabularies).
    using Vocabulary = std::unordered_map<int, std::string>;
    using Rows = std::vector<std::vector<float>>;

    // The pieces of `ids` concatenated (ids without a piece are skipped), every "▁" made a
    // space, and spaces, tabs and other space separators trimmed from both ends; line breaks
    // and inner runs of spaces stay.
    static std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const Vocabulary& vocabulary);

    // Best path: the first maximum of every row (NaN never wins), repeats collapsed, blanks
    // dropped. An empty row is skipped and does not break a run of repeats. Rows may differ
    // in width: each is read only within itself.
    static std::string ctcGreedyDecode(const Rows& logProbs, const Vocabulary& vocabulary, std::int64_t blankId);

    // The same over a [any, T, V] array; only the first entry of dimension 0 is read. 32- and
    // 16-bit float arrays are read in place, other numeric types converted; every read is
    // bounded by the array's shape and strides. Fewer than three dimensions fail with
    // ASRError.processingFailed; T or V of zero gives "".
    static std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                                       std::int64_t blankId);

    // Rows T × V of a [any, T, V] array (first entry of dimension 0), converting any numeric
    // type to 32-bit float. Fails as the array overload of ctcGreedyDecode.
    static Rows rowsFromArray(const coreml::MLMultiArray& logProbs);

    // Collapses a best-path id sequence: drops blanks and repeats of the previous id.
    static std::vector<std::int64_t> collapse(const std::vector<std::int64_t>& bestPath, std::int64_t blankId);
};

}  // namespace sonwright
