/*
 * Checks fuzzy lookup of vocabulary terms by edit distance, first on an empty and a hand-made
 * tree, then against a brute-force scan. Plain strings pass through terms into the tree, and found
 * turns the hits back into sorted strings. The expectations on several hits therefore say nothing
 * about the order in which search returns them.
 */
#include "sonwright/asr/parakeet/vocabulary/BKTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sonwright/shared/StringUtils.hpp"

using sonwright::BKTree;
using sonwright::CustomVocabularyTerm;

namespace {

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> result;
    for (const auto& text : texts) result.emplace_back(text);
    return result;
}

// Equal texts stay in the result as often as the tree returns them, so a lost or doubled duplicate
// fails the comparison. The sort is by byte, which puts "Kestrels" before "kestrel".
std::vector<std::string> found(const BKTree& tree, const std::string& query, std::int64_t distance) {
    std::vector<std::string> texts;
    for (const auto& hit : tree.search(query, distance)) texts.push_back(hit.term.text());
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace

TEST(BKTree, EmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("anything", 10).empty());
}

TEST(BKTree, FindsTermsWithinTheDistanceIgnoringCase) {
    const BKTree tree(terms({"Kestrel", "kestrel", "Nightjar", "Kestrels", "Osprey"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 5);
    EXPECT_EQ(found(tree, "KESTREL", 0), (std::vector<std::string>{"Kestrel", "kestrel"}));
    // "kestral" is one substitution away from "kestrel", but "Kestrels" also needs an insertion
    // and so appears at distance 2.
    EXPECT_EQ(found(tree, "kestral", 1), (std::vector<std::string>{"Kestrel", "kestrel"}));
    EXPECT_EQ(found(tree, "kestral", 2), (std::vector<std::string>{"Kestrel", "Kestrels", "kestrel"}));
    EXPECT_TRUE(tree.search("kestrel", -1).empty());
    const auto hits = tree.search("osprey", 0);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].normalizedText, "osprey");
    EXPECT_EQ(hits[0].distance, 0);
    // The index is the term's position in the list given to the constructor: "Osprey" is the
    // fifth, so 4.
    EXPECT_EQ(hits[0].index, 4);
}

TEST(BKTree, AgreesWithAFullScanOnRandomTerms) {
    std::mt19937 random(7);
    // Six letters and at most nine per word make near matches and repeated words likely. Being
    // lower case already, the words compare the same in the plain Levenshtein scan as in the tree,
    // which ignores case.
    std::uniform_int_distribution<int> letter(0, 5);
    std::uniform_int_distribution<int> length(1, 9);
    const auto word = [&] {
        std::string text;
        for (int i = length(random); i > 0; --i) text += static_cast<char>('a' + letter(random));
        return text;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(word());
    const BKTree tree(terms(texts));
    for (int q = 0; q < 200; ++q) {
        const std::string query = word();
        const std::int64_t distance = q % 4;
        std::vector<std::string> expected;
        for (const auto& text : texts) {
            if (static_cast<std::int64_t>(sonwright::StringUtils::levenshteinDistance(query, text)) <= distance) {
                expected.push_back(text);
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found(tree, query, distance), expected) << query;
    }
}
