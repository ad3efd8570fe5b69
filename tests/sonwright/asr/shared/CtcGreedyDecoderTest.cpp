/*
 * Exercises greedy CTC decoding from scores to text. Each frame is reduced to its best index,
 * repeated indices collapse into one, blanks drop out, and the remaining ids are looked up and
 * joined into words. The tests cover the id-to-text step and the collapsing step on their own,
 * then whole decodes from rows and from model arrays, which must agree. Ties, NaN, empty frames
 * and unusable shapes are pinned as well.
 */
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::CtcGreedyDecoder;
using testsupport::ThrowsKind;

namespace {

// A row of `width` values with `best` the highest.
std::vector<float> rowWithBest(std::size_t width, std::size_t best) {
    // The filler lies well below the winner, so the row has one clear maximum. `best` must be less
    // than `width`, since the index is not checked.
    std::vector<float> row(width, -5.0F);
    row[best] = -0.1F;
    return row;
}

const CtcGreedyDecoder::Vocabulary pieces{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}, {4, "a"}, {5, "b"}};

}  // namespace

// Ids without an entry, such as 99, -1 or one beyond 32 bits, are skipped. Outer spaces, tabs and
// no-break spaces are trimmed, so {8, 1, 8} gives "he", but a trailing newline stays and a double
// space inside the text is kept.
TEST(CtcGreedyDecoder, TokenIdsBecomeTextWithBoundaryMarksAsSpaces) {
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}, {4, "\u2581"},
                                                  {5, "\u2581a"}, {6, "a\u2581\u2581b"}, {7, "x\n"}, {8, "\u00a0\t"}};
    const std::pair<std::vector<std::int64_t>, std::string> cases[] = {
        {{1, 2, 3}, "hello world"}, {{1, 99, 2}, "hello"},   {{4, 5}, "a"},
        {{6}, "a  b"},              {{7}, "x\n"},              {{8, 1, 8}, "he"},
        {{}, ""},                   {{-1, 5'000'000'000}, ""},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(CtcGreedyDecoder::decodeCtcTokenIds(ids, vocabulary), text);
}

TEST(CtcGreedyDecoder, BlankSeparatesRepeatsAndRunsCollapse) {
    // With blank 0, the first two 3s merge, the blank ends that run so the next 3 counts again,
    // and the two 5s merge: 3, 3, 5, hence "xxy".
    const std::vector<std::size_t> argmaxes{3, 3, 0, 3, 5, 5};
    CtcGreedyDecoder::Rows rows;
    for (const auto best : argmaxes) rows.push_back(rowWithBest(6, best));
    const CtcGreedyDecoder::Vocabulary vocabulary{{3, "x"}, {5, "y"}};
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, 0), "xxy");
    EXPECT_EQ(CtcGreedyDecoder::collapse({3, 3, 0, 3, 5, 5}, 0), (std::vector<std::int64_t>{3, 3, 5}));
}

TEST(CtcGreedyDecoder, TiesPickTheLowerIndexAndNaNNeverWins) {
    // The first row ties at indices 1 and 2 and yields 1, "a". In the last, index 1 is NaN, so 2
    // wins and gives "b"; had the NaN won, the repeated 1 would have collapsed to a lone "a".
    const CtcGreedyDecoder::Rows rows{{-1.0F, -0.5F, -0.5F}, {}, {-1.0F, NAN, -0.2F}};
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "a"}, {2, "b"}};
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, 0), "ab");
}

TEST(CtcGreedyDecoder, EmptyRowDoesNotBreakARun) {
    // A row without values counts as no frame at all. Treated as a blank it would separate the two
    // 1s and give "aa".
    const CtcGreedyDecoder::Rows rows{rowWithBest(3, 1), {}, rowWithBest(3, 1)};
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(rows, {{1, "a"}}, 0), "a");
}

TEST(CtcGreedyDecoder, ArrayOverloadMatchesRowsForEveryNumericType) {
    // The path 1, 1, 0, 2, 3 collapses to 1, 2, 3, which spells "hello world".
    const std::vector<std::size_t> argmaxes{1, 1, 0, 2, 3};
    CtcGreedyDecoder::Rows rows;
    for (const auto best : argmaxes) rows.push_back(rowWithBest(4, best));
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581world"}};
    using coreml::MLMultiArrayDataType;
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
        // The shape is batch, frames, vocabulary; rowsFromArray therefore returns five rows, one
        // per frame.
        auto array = coreml::MLMultiArray::make({1, 5, 4}, type);
        for (std::int64_t t = 0; t < 5; ++t) {
            for (std::int64_t v = 0; v < 4; ++v) array->setValue({0, t, v}, rows[t][v]);
        }
        EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(*array, vocabulary, 0), "hello world");
        EXPECT_EQ(CtcGreedyDecoder::rowsFromArray(*array).size(), 5U);
    }
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, 0), "hello world");
}

// A zero dimension is valid input with nothing to decode, whereas a rank-2 array is refused even
// though its 3 by 4 values could be read as frames.
TEST(CtcGreedyDecoder, ArrayWithoutFramesOrVocabularyGivesEmptyTextAndLowRankIsRejected) {
    auto noFrames = coreml::MLMultiArray::make({1, 0, 4}, coreml::MLMultiArrayDataType::float32);
    auto noTokens = coreml::MLMultiArray::make({1, 3, 0}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(*noFrames, pieces, 0), "");
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(*noTokens, pieces, 0), "");
    auto flat = coreml::MLMultiArray::make({3, 4}, coreml::MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { CtcGreedyDecoder::ctcGreedyDecode(*flat, pieces, 0); },
                ThrowsKind<sonwright::ASRError>(sonwright::ASRError::Kind::processingFailed));
}
