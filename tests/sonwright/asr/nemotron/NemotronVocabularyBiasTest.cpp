// The vocabulary bias on a small hand-made piece table: bonuses and usable surfaces, piece
// forms, fresh starts with the two-letter floor, continuation after observed pieces, and the
// match state.
#include "sonwright/asr/nemotron/NemotronVocabularyBias.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonwright {
namespace {

using testing::ElementsAre;
using Candidate = NemotronVocabularyBias::Candidate;

const std::map<std::int64_t, std::string> pieces{
    {1, "\u2581a"}, {2, "\u2581Ap"}, {3, "\u2581apple"},   {4, "p"},
    {5, "pl"},      {6, "ple"},      {7, "<de>"},          {8, "<ap>"},
    {9, "x"},       {10, "\u6771"},  {11, "\u2581\u6771"}, {12, "\u4eac"},
};

std::vector<std::int64_t> ids(const std::vector<Candidate>& candidates) {
    std::vector<std::int64_t> result;
    for (const auto& candidate : candidates) result.push_back(candidate.tokenId);
    return result;
}

TEST(NemotronVocabularyBias, BonusesAndSurfacesFollowTheWeightAndLengthGuards) {
    struct Case {
        CustomVocabularyTerm term;
        float boost;
        std::vector<std::string> surfaces;
    };
    const std::vector<Case> cases{
        {CustomVocabularyTerm("apple", 7.5f), 4.5f, {"apple"}},
        {CustomVocabularyTerm("apple", 6.0f), 6.0f, {"apple"}},
        {CustomVocabularyTerm("apple"), 4.5f, {"apple"}},
        {CustomVocabularyTerm("apple", 0.0f), 0.0f, {}},
        {CustomVocabularyTerm("apple", -1.0f), -1.0f, {}},
        {CustomVocabularyTerm("ab", std::nullopt, std::vector<std::string>{"a b", "abc", "ab c"}),
         4.5f,
         {"abc", "ab c"}},
        {CustomVocabularyTerm("\u6771\u4eac", std::nullopt, std::vector<std::string>{"\u6771"}),
         4.5f,
         {"\u6771\u4eac"}},
    };
    for (const auto& [term, boost, surfaces] : cases) {
        EXPECT_EQ(NemotronVocabularyBias::boost(term, 4.5f), boost) << term.text();
        EXPECT_EQ(NemotronVocabularyBias::usableSurfaces(term, 4.5f), surfaces) << term.text();
    }
    EXPECT_EQ(NemotronVocabularyBias::make({CustomVocabularyTerm("apple", 0.0f)}, pieces, 4.5f), nullptr);
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("New  York"), U"\u2581new\u2581york");
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("\u6771 \u4eac"), U"\u6771\u4eac") << "CJK: no marks, no spaces";
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("A\u0308pfel"), U"\u2581\u00e4pfel") << "lower-cased, then NFC";
}

TEST(NemotronVocabularyBias, PiecesStartAndContinueTermsAsTheyAreObserved) {
    auto bias = NemotronVocabularyBias::make(
        {CustomVocabularyTerm("apple"), CustomVocabularyTerm("\u6771\u4eac", 6.0f)}, pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // "▁a" covers one letter and never starts "apple"; "▁東" never matches the unmarked 東京.
    const std::vector<Candidate> fresh{{2, 4.5f}, {3, 4.5f}, {10, 6.0f}};
    EXPECT_EQ(bias->candidates(), fresh);

    bias->observe(2);  // "▁Ap", matched case-insensitively
    EXPECT_THAT(ids(bias->candidates()), ElementsAre(2, 3, 4, 5, 6, 10));
    bias->observe(7);  // a language tag: nothing changes
    bias->observe(8);
    EXPECT_EQ(bias->tail(), U"\u2581ap");
    bias->observe(5);  // "pl": "▁appl" is followed, "e" would finish it
    EXPECT_THAT(ids(bias->candidates()), ElementsAre(2, 3, 10));
    bias->observe(10);  // 東 continues with 京
    EXPECT_THAT(ids(bias->candidates()), ElementsAre(2, 3, 10, 12));

    bias->observe(3);
    bias->observe(3);
    EXPECT_EQ(bias->tail(), U"\u2581apple") << "the tail keeps the longest form's length";
    bias->resetMatchState();
    EXPECT_EQ(bias->candidates(), fresh);
}

}  // namespace
}  // namespace sonwright
