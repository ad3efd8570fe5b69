/*
 * Covers the steps around the acoustic comparison, using handmade input and no audio. Tokens are
 * first grouped into timed words, and spans of words are mapped back to token ranges. Replacements
 * that want the same words are then ranked and the losers set aside, and the accepted ones are
 * written into the final text. Word and token indices start at 0, and ranges are half-open.
 */
#include <gtest/gtest.h>

#include "RescorerTestSupport.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::TokenTiming;
using sonwright::VocabularyRescorer;
using IndexRange = VocabularyRescorer::IndexRange;
using WordTiming = VocabularyRescorer::WordTiming;

namespace {

// Token i starts at second i and lasts half a second, so the times in the expected words reveal
// which tokens were used: 0.0 to 1.5 means tokens 0 and 1.
std::vector<TokenTiming> tokens(const std::vector<std::string>& texts) {
    std::vector<TokenTiming> result;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        result.push_back({texts[i], static_cast<std::int64_t>(i), static_cast<double>(i), static_cast<double>(i) + 0.5, 1.0F});
    }
    return result;
}

// The similarity goes on the replacement itself, which is where these tests expect arbitration to
// read it. The length is taken before span is moved.
VocabularyRescorer::PendingReplacement pending(std::vector<std::int64_t> span, float similarity, std::int64_t id) {
    VocabularyRescorer::PendingReplacement replacement;
    replacement.candidateID = id;
    replacement.candidate.spanLength = static_cast<std::int64_t>(span.size());
    replacement.candidate.spanIndices = std::move(span);
    replacement.similarity = similarity;
    return replacement;
}

}  // namespace

TEST(VocabularyRescorerWordTimings, GroupsTokensIntoWords) {
    struct Case {
        std::vector<std::string> tokens;
        std::vector<WordTiming> words;
    };
    // The fields are text, start, end and token range. A blank inside a word breaks the run of
    // tokens, so "ab" keeps its times but loses its range; a blank before a word does no harm. A
    // lone boundary mark adds no text, and its token is left out of the word. "<unk>" stays as
    // text, while "<pad>" and an empty token after it neither extend the word nor cost it its
    // range.
    const std::vector<Case> cases{
        {{"\u2581Hel", "lo", "\u2581world"}, {{"Hello", 0.0, 1.5, IndexRange{0, 2}}, {"world", 2.0, 2.5, IndexRange{2, 3}}}},
        {{"\u2581a", "<blank>", "b"}, {{"ab", 0.0, 2.5, std::nullopt}}},
        {{"<blank>", "\u2581a"}, {{"a", 1.0, 1.5, IndexRange{1, 2}}}},
        {{"\u2581", "x"}, {{"x", 1.0, 1.5, IndexRange{1, 2}}}},
        {{" the", "<unk>", "<pad>", ""}, {{"the<unk>", 0.0, 1.5, IndexRange{0, 2}}}},
        {{"\u2581 \t", "\u2581b"}, {{"b", 1.0, 1.5, IndexRange{1, 2}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VocabularyRescorer::buildWordTimings(tokens(c.tokens)), c.words) << c.tokens.front();
    }
    EXPECT_TRUE(VocabularyRescorer::buildWordTimings({}).empty());
}

TEST(VocabularyRescorerWordTimings, TokenRangesJoinOnlyAdjoiningWords) {
    const std::vector<WordTiming> words{{"a", 0, 1, IndexRange{0, 2}},
                                        {"b", 1, 2, IndexRange{2, 3}},
                                        {"c", 2, 3, std::nullopt},
                                        {"d", 3, 4, IndexRange{5, 6}}};
    // The first word ends at token 2, where the second begins, so the two ranges join into 0 to 3.
    EXPECT_EQ(VocabularyRescorer::tokenRange({0, 1}, words), (IndexRange{0, 3}));
    EXPECT_EQ(VocabularyRescorer::tokenRange({1}, words), (IndexRange{2, 3}));
    EXPECT_EQ(VocabularyRescorer::tokenRange({1, 2}, words), std::nullopt);
    // Word 0 ends at token 2 and word 3 starts at 5; a joined range would claim tokens that belong
    // to neither.
    EXPECT_EQ(VocabularyRescorer::tokenRange({0, 3}, words), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::tokenRange({}, words), std::nullopt);
    // There are four words, so index 4 is past the end and must give no range instead of an
    // invalid read.
    EXPECT_EQ(VocabularyRescorer::tokenRange({4}, words), std::nullopt);
}

TEST(VocabularyRescorerArbitration, BucketThenFewerWordsThenSimilarity) {
    // 0.86 and 0.87 share bucket 17: the one-word replacement wins.
    auto result = VocabularyRescorer::arbitratePendingReplacements({pending({3, 4}, 0.87F, 1), pending({3}, 0.86F, 0)}, {});
    ASSERT_EQ(result.accepted.size(), 1U);
    EXPECT_EQ(result.accepted[0].candidateID, 0);
    EXPECT_EQ(result.superseded, (std::set<std::int64_t>{1}));
    // 0.88 is bucket 18: the two-word replacement wins.
    result = VocabularyRescorer::arbitratePendingReplacements({pending({3}, 0.86F, 0), pending({3, 4}, 0.88F, 1)}, {});
    ASSERT_EQ(result.accepted.size(), 1U);
    EXPECT_EQ(result.accepted[0].candidateID, 1);
    // Halves round away from zero (0.625 is bucket 13, above 0.62's 12); occupied words block.
    result = VocabularyRescorer::arbitratePendingReplacements({pending({1}, 0.62F, 0), pending({1}, 0.625F, 1),
                                                               pending({5}, 0.9F, 2), pending({7}, 0.9F, 3)},
                                                              {5});
    ASSERT_EQ(result.accepted.size(), 2U);
    // Accepted replacements come out by rank and not by position in the text: word 7 with bucket
    // 18 precedes word 1 with bucket 13.
    EXPECT_EQ(result.accepted[0].candidateID, 3);
    EXPECT_EQ(result.accepted[1].candidateID, 1);
    // Id 2 has no rival among the pending ones, but its word 5 was already taken, so it too is
    // reported as superseded.
    EXPECT_EQ(result.superseded, (std::set<std::int64_t>{0, 2}));
}

TEST(VocabularyRescorerArbitration, FinalTextDropsEmptiedWords) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({});
    auto replacement = pending({1, 2}, 1.0F, 0);
    // No evidence was collected for this replacement, which matches the null collector passed to
    // finalizeReplacements.
    replacement.candidateID.reset();
    replacement.candidate.originalPhrase = "thorn bury";
    replacement.result.replacement = "Thornbury";
    replacement.result.boostedVocabScore = -0.5F;
    replacement.result.originalScore = -9.0F;
    replacement.result.reason = "why";
    std::vector<VocabularyRescorer::ModifiedWord> words{{"to", 0, 1}, {"thorn", 1, 2}, {"bury", 2, 3}, {"today", 3, 4}};
    std::set<std::int64_t> replaced;
    std::vector<VocabularyRescorer::RescoringResult> results;
    const auto output = rescorer.finalizeReplacements({replacement}, words, replaced, results, nullptr);
    // Two words become one, so one of the slots is left empty. It has to be dropped before
    // joining, or the text would contain a double space.
    EXPECT_EQ(output.text, "to Thornbury today");
    EXPECT_TRUE(output.wasModified);
    // Both words of the span are marked, not just the one holding the new text, so a later choice
    // can treat them as occupied.
    EXPECT_EQ(replaced, (std::set<std::int64_t>{1, 2}));
    ASSERT_EQ(output.replacements.size(), 1U);
    EXPECT_EQ(output.replacements[0],
              (VocabularyRescorer::RescoringResult{"thorn bury", -9.0F, "Thornbury", -0.5F, true, "why"}));
}
