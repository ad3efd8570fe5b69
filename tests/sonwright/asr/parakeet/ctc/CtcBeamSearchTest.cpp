/*
 * Compares CTC beam search with greedy decoding and checks prefix merging, language model
 * weighting and odd inputs. Each test turns small probability tables into log rows, decodes them
 * with a tiny vocabulary and compares the text. After the vocabulary, the search takes the model,
 * the beam width and the model's weight; the blank id and the number of candidates per frame come
 * last. Passing nullptr as the model leaves the acoustics to decide.
 */
#include "sonwright/asr/parakeet/ctc/CtcBeamSearch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sonwright::ARPALanguageModel;
using sonwright::CtcBeamSearch;
using sonwright::CtcGreedyDecoder;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// Log-probabilities of one frame from probabilities.
std::vector<float> frame(std::initializer_list<float> probabilities) {
    std::vector<float> row;
    // Zero is mapped to minus infinity explicitly, which makes the token impossible in that frame.
    for (const float p : probabilities) row.push_back(p > 0.0F ? std::log(p) : -inf);
    return row;
}

}  // namespace

TEST(CtcBeamSearch, LogAddExpHandlesInfinities) {
    EXPECT_EQ(sonwright::logAddExp(-inf, -2.0F), -2.0F);
    EXPECT_EQ(sonwright::logAddExp(-2.0F, -inf), -2.0F);
    EXPECT_EQ(sonwright::logAddExp(-inf, -inf), -inf);
    EXPECT_NEAR(sonwright::logAddExp(std::log(0.25F), std::log(0.5F)), std::log(0.75F), 1e-6F);
    // exp(1000) overflows a float, so the larger term has to be factored out: 1000 + log(1 +
    // exp(0)) = 1000 + log 2.
    EXPECT_NEAR(sonwright::logAddExp(1000.0F, 1000.0F), 1000.0F + std::log(2.0F), 1e-3F);
}

TEST(CtcBeamSearch, WidthOneWithOneCandidateEqualsGreedy) {
    // Blank 0; the best non-blank beats the blank in every frame.
    const CtcGreedyDecoder::Rows rows{frame({0.1F, 0.6F, 0.2F, 0.1F}), frame({0.1F, 0.1F, 0.7F, 0.1F}),
                                      frame({0.1F, 0.1F, 0.7F, 0.1F}), frame({0.2F, 0.1F, 0.1F, 0.6F})};
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581you"}};
    // The best ids are 1, 2, 2, 3. The repeated 2 collapses, giving "▁he", "llo", "▁you" and thus
    // "hello you".
    const auto greedy = CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, 0);
    EXPECT_EQ(greedy, "hello you");
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 1, 0.0F, 0.0F, 0, 1), greedy);
}

TEST(CtcBeamSearch, PrefixMergingBeatsTheBestPath) {
    // Best path is blank, blank (0.36), but the alignments of "a" together weigh 0.64.
    const CtcGreedyDecoder::Rows rows{frame({0.6F, 0.4F}), frame({0.6F, 0.4F})};
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "a"}};
    EXPECT_EQ(CtcGreedyDecoder::ctcGreedyDecode(rows, vocabulary, 0), "");
    // "a" has three alignments: a-blank and blank-a with 0.24 each and a-a with 0.16, together
    // 0.64. The beam must add them up under one prefix to beat 0.36.
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 4, 0.0F, 0.0F, 0, 2), "a");
}

TEST(CtcBeamSearch, RepeatNeedsABlankBetween) {
    // The blank in the middle frame keeps the two "a" apart; without it they would merge into one.
    const CtcGreedyDecoder::Rows rows{frame({0.02F, 0.98F}), frame({0.98F, 0.02F}), frame({0.02F, 0.98F})};
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, {{1, "a"}}, nullptr, 8, 0.0F, 0.0F, 0, 2), "aa");
}

TEST(CtcBeamSearch, LanguageModelChoosesBetweenAcousticallyCloseWords) {
    // Frame 0 says "▁the"; frame 1 is torn between "▁cat" (slightly ahead) and "▁hat".
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581cat"}, {3, "\u2581hat"}};
    const CtcGreedyDecoder::Rows rows{frame({0.01F, 0.97F, 0.01F, 0.01F}), frame({0.01F, 0.01F, 0.50F, 0.48F})};
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 8, 0.0F, 0.0F, 0, 3), "the cat");

    ARPALanguageModel lm;
    lm.unigrams["the"] = {-1.0F, 0.0F};
    lm.unigrams["cat"] = {-6.0F, 0.0F};
    lm.unigrams["hat"] = {-6.0F, 0.0F};
    lm.bigrams["the"]["hat"] = {-0.5F, 0.0F};
    // "cat" has no bigram after "the" and backs off to -6, so its second step totals log 0.50 - 6
    // = -6.69. "hat" gets log 0.48 - 0.5 = -1.23 and overtakes it.
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, &lm, 8, 1.0F, 0.0F, 0, 3), "the hat");
    // Weight zero leaves only the acoustics.
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, &lm, 8, 0.0F, 0.0F, 0, 3), "the cat");
}

TEST(CtcBeamSearch, SingleWordIsScoredOnlyAtTheEnd) {
    // Two one-word transcripts, "ab" (acoustically better) and "c"; the model prefers c. Pieces
    // without a boundary mark never complete a word before the end.
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}};
    const CtcGreedyDecoder::Rows rows{frame({0.01F, 0.55F, 0.01F, 0.43F}), frame({0.01F, 0.01F, 0.55F, 0.43F})};
    ARPALanguageModel lm;
    lm.unigrams["ab"] = {-8.0F, 0.0F};
    lm.unigrams["c"] = {-0.1F, 0.0F};
    // A model weight of 1 has no effect without a model: "ab" wins with 0.55 * 0.55 = 0.30 against
    // about 0.19 for all alignments of "c".
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 8, 1.0F, 0.0F, 0, 3), "ab");
    // With the model, "ab" falls to about -1.2 - 8 = -9.2 and "c" to about -1.6 - 0.1 = -1.7. The
    // word still open after the last frame must be scored, or the result would not change.
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, &lm, 8, 1.0F, 0.0F, 0, 3), "c");
}

TEST(CtcBeamSearch, DegenerateInputsGiveEmptyText) {
    const CtcGreedyDecoder::Vocabulary vocabulary{{1, "a"}};
    const CtcGreedyDecoder::Rows rows{frame({0.1F, 0.9F})};
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch({}, vocabulary, nullptr, 4, 0.0F, 0.0F, 0, 2), "");
    // The first row is empty and the second holds the blank alone, so no token can be emitted.
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch({{}, {0.0F}}, vocabulary, nullptr, 4, 0.0F, 0.0F, 0, 2), "");
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 0, 0.0F, 0.0F, 0, 2), "");
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, -1, 0.0F, 0.0F, 0, -3), "");
}

TEST(CtcBeamSearch, ShortRowsReadAsMinusInfinityAndBlankOutsideRangeIsNoBlank) {
    const CtcGreedyDecoder::Vocabulary vocabulary{{0, "x"}, {1, "y"}, {2, "z"}};
    const CtcGreedyDecoder::Rows rows{frame({0.1F, 0.2F, 0.7F}), frame({0.9F})};
    // With blank id 7 no frame can stay silent. The second row holds only id 0, so ids 1 and 2 are
    // impossible there and "x" must follow the best first token "z".
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(rows, vocabulary, nullptr, 4, 0.0F, 0.0F, 7, 3), "zx");
}

TEST(CtcBeamSearch, ArrayOverloadReadsRowsOfDimensionsOneAndTwo) {
    // The leading axis of size 1 is not searched; the other two are frames and ids. Id 1 leads in
    // the first frame and the blank in the second, hence "a".
    auto array = coreml::MLMultiArray::make({1, 2, 2}, coreml::MLMultiArrayDataType::float32);
    const float values[] = {std::log(0.1F), std::log(0.9F), std::log(0.9F), std::log(0.1F)};
    for (std::int64_t i = 0; i < 4; ++i) array->setValue(i, values[i]);
    EXPECT_EQ(CtcBeamSearch::ctcBeamSearch(*array, {{1, "a"}}, nullptr, 4, 0.0F, 0.0F, 0, 1), "a");
}
