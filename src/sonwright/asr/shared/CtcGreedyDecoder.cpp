/*
 * Turns per-frame CTC scores into text in three steps: the best id of each frame, the collapse of
 * repeats and blanks, and the lookup and joining of pieces. Float arrays take their best ids
 * directly from the array, while other element types are first copied into rows; both routes end
 * in the same collapse and decodeCtcTokenIds.
 */
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"

#include "sonwright/shared/SentencePieceWords.hpp"

#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace sonwright {

namespace {

// Has to run before dimensions 1 and 2 are read from the shape. Ranks above three pass, and
// rowsFromArray then leaves the extra indices at zero.
void checkRank(const coreml::MLMultiArray& array) {
    if (array.rank() < 3) {
        throw ASRError::processingFailed("Invalid CTC log-probability shape: " +
                                         coreml::MLMultiArray::describeShape(array.shape()));
    }
}

}  // namespace

std::string CtcGreedyDecoder::decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const Vocabulary& vocabulary) {
    std::string joined;
    for (const auto id : ids) {
        // Checked before the cast, since an id outside the int range would be narrowed to a
        // different id and could pick up the wrong piece.
        if (id < INT32_MIN || id > INT32_MAX) continue;
        const auto found = vocabulary.find(static_cast<int>(id));
        if (found != vocabulary.end()) joined += found->second;
    }
    // Boundaries become spaces before trimming, so the one that opens the first word disappears:
    // "▁he" and "llo" give " hello", then "hello".
    const std::string text = SentencePieceWords::replacingWordBoundaries(joined, " ");
    return std::string(SentencePieceWords::trimmingWhiteSpace(text));
}

std::vector<std::int64_t> CtcGreedyDecoder::collapse(const std::vector<std::int64_t>& bestPath, std::int64_t blankId) {
    std::vector<std::int64_t> ids;
    // Stands for "no previous id", so a sequence that itself began with -1 would lose that entry
    // as a repeat.
    std::int64_t previous = -1;
    for (const auto best : bestPath) {
        if (best != blankId && best != previous) ids.push_back(best);
        // Updated on blanks too, which lets a blank separate two equal tokens: with blank 0, the
        // path 5 5 0 5 7 collapses to 5 5 7.
        previous = best;
    }
    return ids;
}

std::string CtcGreedyDecoder::ctcGreedyDecode(const Rows& logProbs, const Vocabulary& vocabulary, std::int64_t blankId) {
    std::vector<std::int64_t> bestPath;
    bestPath.reserve(logProbs.size());
    for (const auto& row : logProbs) {
        if (row.empty()) continue;
        bestPath.push_back(LogitsArgmax::argmax(row.data(), static_cast<std::int64_t>(row.size())));
    }
    return decodeCtcTokenIds(collapse(bestPath, blankId), vocabulary);
}

std::string CtcGreedyDecoder::ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                                              std::int64_t blankId) {
    checkRank(logProbs);
    const auto frames = logProbs.shape()[1];
    // Leaves before any score is read, because an empty dimension offers no maximum to pick.
    if (frames == 0 || logProbs.shape()[2] == 0 || logProbs.shape()[0] == 0) return "";
    using coreml::MLMultiArrayDataType;
    if (logProbs.dataType() == MLMultiArrayDataType::float32 || logProbs.dataType() == MLMultiArrayDataType::float16) {
        return decodeCtcTokenIds(collapse(LogitsArgmax::argmaxPerFrame(logProbs, frames), blankId), vocabulary);
    }
    return ctcGreedyDecode(rowsFromArray(logProbs), vocabulary, blankId);
}

CtcGreedyDecoder::Rows CtcGreedyDecoder::rowsFromArray(const coreml::MLMultiArray& logProbs) {
    checkRank(logProbs);
    const auto& shape = logProbs.shape();
    const auto frames = shape[1];
    const auto width = shape[2];
    Rows rows;
    if (shape[0] == 0 || frames == 0 || width == 0) return rows;
    rows.reserve(static_cast<std::size_t>(frames));
    // One index per dimension, reused for every element; only entries 1 and 2 change, so entry 0
    // stays on the first batch item.
    std::vector<std::int64_t> index(logProbs.rank(), 0);
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<float> row(static_cast<std::size_t>(width));
        index[1] = t;
        for (std::int64_t v = 0; v < width; ++v) {
            index[2] = v;
            row[static_cast<std::size_t>(v)] = logProbs.value(index).floatValue();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace sonwright
