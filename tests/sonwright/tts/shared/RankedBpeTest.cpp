/*
 * Checks byte-pair merging against hand-worked cases and against a slow reference that rescans the
 * whole list after each join, and checks the table that gives every byte a character. The fixed
 * cases settle rank order, ties and replaced ranks. The random rounds give the same ranks and
 * symbols to both mergers, so a change in join order that alters a result shows up.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sonwright/tts/shared/RankedBpe.hpp"

namespace sonwright {
namespace {

using Symbols = std::vector<std::string>;

TEST(BpeMergeRanks, JoinsThePairOfLowestRankOnePerScan) {
    BpeMergeRanks ranks;
    // The key is the two symbols with one space between. For l o w e r the joins run lo (0), low
    // (1), er (2), lower (3); the last needs both of its halves built first.
    ranks.setRank("l o", 0);
    ranks.setRank("lo w", 1);
    ranks.setRank("e r", 2);
    ranks.setRank("low er", 3);
    const struct {
        Symbols in;
        Symbols out;
    } cases[] = {
        {{"l", "o", "w", "e", "r"}, {"lower"}},
        {{"l", "o", "w", "e", "s", "t"}, {"low", "e", "s", "t"}},
        {{"x"}, {"x"}},
        {{}, {}},
        {{"e", "r", "l", "o"}, {"er", "lo"}},
    };
    for (const auto& c : cases) {
        Symbols symbols = c.in;
        ranks.merge(symbols);
        EXPECT_EQ(symbols, c.out);
    }
}

TEST(BpeMergeRanks, TiesGoToTheLeftmostPairAndALaterRankReplaces) {
    BpeMergeRanks ranks;
    ranks.setRank("a a", 0);
    Symbols symbols = {"a", "a", "a"};
    // Both pairs have rank 0. Taking the left one gives aa, a, and that pair has no rank, so
    // merging stops.
    ranks.merge(symbols);
    EXPECT_EQ(symbols, (Symbols{"aa", "a"}));

    // "b c" is listed before "a b" at first, after it once listed again.
    BpeMergeRanks relisted;
    relisted.setRank("b c", 0);
    relisted.setRank("a b", 1);
    // Had the first rank of 0 been kept, b c would join first and the result would be a, bc.
    relisted.setRank("b c", 2);
    Symbols abc = {"a", "b", "c"};
    relisted.merge(abc);
    EXPECT_EQ(abc, (Symbols{"ab", "c"}));
    EXPECT_EQ(relisted.rank("b", "c"), 2);
    EXPECT_EQ(relisted.rank("c", "b"), std::nullopt);
}

// The rule written plainly: scan every pair, join the one of lowest rank (leftmost among
// equals), scan again.
Symbols scanMerge(const BpeMergeRanks& ranks, Symbols symbols) {
    while (symbols.size() > 1) {
        std::optional<int> best;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = ranks.rank(symbols[i], symbols[i + 1]);
            // The strict comparison keeps the earlier index on equal ranks, which makes ties go
            // left.
            if (rank && (!best || *rank < *best)) best = rank, at = i;
        }
        if (!best) break;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    return symbols;
}

TEST(BpeMergeRanks, MergesLikeRepeatedScansOnRandomInput) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // Merges over "a", "b", "c" and the pieces they make, with colliding and repeated ranks.
        BpeMergeRanks ranks;
        std::vector<std::string> pieces = {"a", "b", "c"};
        for (int m = 0; m < 12; ++m) {
            const auto& left = pieces[random() % pieces.size()];
            const auto& right = pieces[random() % pieces.size()];
            ranks.setRank(left + " " + right, static_cast<int>(random() % 8));
            // left and right refer into pieces; their sum is a finished temporary before push_back
            // can move the elements.
            pieces.push_back(left + right);
        }
        Symbols symbols;
        const auto length = random() % 40;
        for (std::size_t i = 0; i < length; ++i) symbols.push_back(std::string(1, static_cast<char>('a' + random() % 3)));
        // Must come before merge, which changes symbols in place; scanMerge works on its own copy.
        const auto expected = scanMerge(ranks, symbols);
        ranks.merge(symbols);
        ASSERT_EQ(symbols, expected) << "round " << round;
    }
}

TEST(Gpt2ByteCharacters, PrintableBytesStayAndTheOthersMoveToU0100Onwards) {
    const auto& table = gpt2ByteCharacters();
    char32_t next = 0x100;
    for (int byte = 0; byte < 256; ++byte) {
        const bool remapped = byte <= 32 || (byte >= 127 && byte <= 160) || byte == 173;
        const char32_t expected = remapped ? next++ : static_cast<char32_t>(byte);
        // Every code point here is below U+0800: one or two UTF-8 bytes.
        std::string utf8;
        if (expected < 0x80) {
            utf8 = std::string(1, static_cast<char>(expected));
        } else {
            utf8 = {static_cast<char>(0xC0 | (expected >> 6)), static_cast<char>(0x80 | (expected & 0x3F))};
        }
        EXPECT_EQ(table[static_cast<std::size_t>(byte)], utf8) << "byte " << byte;
    }
    EXPECT_EQ(next, 0x144);  // 68 bytes remapped, the last to U+0143
    // Bytes 0 to 32 are all remapped in order, so space gets 0x100 + 32 = 0x120, stored as the
    // bytes C4 A0.
    EXPECT_EQ(table[' '], "\u0120");
}

}  // namespace
}  // namespace sonwright
