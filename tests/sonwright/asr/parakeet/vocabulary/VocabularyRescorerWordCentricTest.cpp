/*
 * Exercises the search that starts from a transcript word and looks for terms that fit it alone or
 * together with the words after it, and then the full pass built on that search. The search tests
 * compare term, similarity and span in the order returned, so ranking is checked along with
 * membership. The same queries run with a linear scan and with a BK-tree, because the tree is
 * meant to change the speed and not the result. The last test adds audio and checks that the pass
 * joins a split word and corrects a misheard one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "RescorerTestSupport.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::CustomVocabularyTerm;
using sonwright::VocabularyRescorer;
using testsupport::TinyCtcBundles;

namespace {

// Reduces a search result to the three values compared here. Equality is exact, also for the
// float, so expected similarities have to be computed in the same way as the search does it.
struct Match {
    std::string term;
    float similarity;
    std::int64_t span;
    bool operator==(const Match&) const = default;
};

// Lets GoogleTest print a readable value when a comparison fails. It has to be in the same
// namespace as Match to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Match& match) {
    return out << match.term << "(" << match.similarity << ", " << match.span << ")";
}

// Keeps the order of the search results, so comparing two lists also compares their ranking.
std::vector<Match> matches(const VocabularyRescorer& rescorer, const std::string& word, const std::vector<std::string>& adjacent,
                           float minSimilarity, std::optional<float> floor = std::nullopt) {
    std::vector<Match> result;
    for (const auto& match : rescorer.findCandidateTermsForWord(word, adjacent, minSimilarity, floor)) {
        result.push_back({match.term.text(), match.similarity, match.spanLength});
    }
    return result;
}

}  // namespace

TEST(VocabularyRescorerCandidateSearch, CompoundsPhrasesAndThresholds) {
    testsupport::CharacterRescorers fixtures;
    for (const bool tree : {false, true}) {
        const auto rescorer = fixtures.rescorer({fixtures.term("sunflower"), fixtures.term("Port Arthur"),
                                                 fixtures.term("Heron", std::nullopt, 0.9F)},
                                                {}, {tree, 3, false});
        // The glued compound matches fully; "sun" alone (1 - 6/9) does not reach 0.5.
        EXPECT_EQ(matches(rescorer, "sun", {"flower"}, 0.5F), (std::vector<Match>{{"sunflower", 1.0F, 2}}));
        // A multi-word term is never compared with the single word alone.
        EXPECT_TRUE(matches(rescorer, "port", {}, 0.3F).empty());
        // "author" differs from "arthur" in two letters and the joined phrase has 11 characters,
        // so the similarity is 1 - 2/11 over a span of two words.
        EXPECT_EQ(matches(rescorer, "port", {"author"}, 0.5F).front(), (Match{"Port Arthur", 1.0F - 2.0F / 11.0F, 2}));
        // The term's own 0.9 applies even when the argument is 0.5.
        EXPECT_TRUE(matches(rescorer, "herin", {}, 0.5F).empty());
        EXPECT_EQ(matches(rescorer, "heron", {}, 0.5F), (std::vector<Match>{{"Heron", 1.0F, 1}}));
        EXPECT_TRUE(matches(rescorer, "", {"sunflower"}, 0.5F).empty());
        // Three glued words shorter than six characters are never tried (the multi-word term
        // still compares the three words joined).
        for (const auto& match : matches(rescorer, "a", {"b", "c"}, 0.0F)) {
            EXPECT_TRUE(match.span != 3 || match.term == "Port Arthur") << match;
        }
    }
}

TEST(VocabularyRescorerCandidateSearch, EqualSimilaritiesPutLongerSpansFirst) {
    testsupport::CharacterRescorers fixtures;
    // The longer match is listed second in the vocabulary, so its first place in the result cannot
    // come from insertion order. Its three glued words have exactly six characters, just enough to
    // be tried.
    const auto rescorer = fixtures.rescorer({fixtures.term("ab cd"), fixtures.term("abcdef")});
    // "ab cd" joined and "abcdef" glued both match fully: the three-word span ranks first.
    const auto found = matches(rescorer, "ab", {"cd", "ef"}, 0.5F);
    ASSERT_GE(found.size(), 2U);
    EXPECT_EQ(found[0], (Match{"abcdef", 1.0F, 3}));
    EXPECT_EQ(found[1], (Match{"ab cd", 1.0F, 2}));
}

TEST(VocabularyRescorerCandidateSearch, TreeAndLinearScanAdmitTheSameCandidates) {
    testsupport::CharacterRescorers fixtures;
    // A fixed seed makes the generator yield the same numbers on every run. Words of one to eight
    // letters drawn from only five lead to many near matches and ties, where two searches are most
    // likely to disagree.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> letter(0, 4);
    std::uniform_int_distribution<int> length(1, 8);
    std::uniform_int_distribution<int> coin(0, 9);
    const auto word = [&] {
        std::string text;
        for (int i = length(random); i > 0; --i) text += static_cast<char>('a' + letter(random));
        return text;
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<CustomVocabularyTerm> vocabulary;
        for (int i = 0; i < 120; ++i) {
            std::string text = word();
            if (coin(random) == 0) text += " " + word();  // some multi-word terms
            std::optional<float> own;
            // About one term in ten gets its own threshold, between 0.3 and 0.7 in steps of 0.1,
            // so that per-term limits are compared as well.
            if (coin(random) == 1) own = 0.3F + 0.1F * static_cast<float>(coin(random) % 5);
            vocabulary.push_back(CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1},
                                                      own));
        }
        // Both rescorers get the same vocabulary in the same order, which leaves the kind of
        // search as the only difference.
        const auto linear = fixtures.rescorer(vocabulary);
        const auto tree = fixtures.rescorer(vocabulary, {}, {true, 3, false});
        for (int q = 0; q < 60; ++q) {
            const std::string query = word();
            std::vector<std::string> adjacent;
            for (int a = coin(random) % 4; a > 0; --a) adjacent.push_back(word());
            // The six minimums take turns. At 0.3, eight-letter words may differ by five edits (1
            // - 5/8 = 0.375), more than the distance of 3 given to the tree, and the two lists
            // must still be equal.
            const float minimum = std::vector<float>{0.0F, 0.3F, 0.5F, 0.52F, 0.7F, 1.0F}[static_cast<std::size_t>(q % 6)];
            EXPECT_EQ(matches(tree, query, adjacent, minimum), matches(linear, query, adjacent, minimum))
                << query << " at " << minimum;
        }
    }
}

TEST(VocabularyRescorerWordCentric, PassReplacesSplitAndMisheardWords) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({fixtures.term("Thornbury"), fixtures.term("Port Arthur")}, {}, {true, 3, false});
    // "bury" sounds without a leading space, so it belongs to "thorn", and "author" is written
    // where the audio spells "arthur". The capital of "We" differs from its sound but must
    // survive.
    const auto said = TinyCtcBundles::characterUtterance(
        {{"We", " we"}, {"drove", " drove"}, {"to", " to"}, {"thorn", " thorn"}, {"bury", "bury"}, {"and", " and"},
         {"port", " port"}, {"author", " arthur"}});
    const auto rows = TinyCtcBundles::characterRows(said.frameTokens);
    const auto output = rescorer.ctcTokenRescore(said.text, said.tokenTimings, rows, TinyCtcBundles::characterFrameDuration,
                                                 4.5F, 0.5, 0.5F);
    EXPECT_EQ(output.text, "We drove to Thornbury and Port Arthur");
    ASSERT_EQ(output.replacements.size(), 2U);
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(said.text, said.tokenTimings, rows,
                                                              TinyCtcBundles::characterFrameDuration, 4.5F, 0.5, 0.5F);
    // The list has to be non-empty first, or the loop below would pass without checking a record.
    ASSERT_FALSE(evidence.candidates.empty());
    for (const auto& record : evidence.candidates) {
        EXPECT_EQ(record.origin, VocabularyRescorer::CandidateOrigin::wordCentric);
        EXPECT_FALSE(record.matchedAlias.has_value());
    }
}
