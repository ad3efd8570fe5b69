/*
 * Builds small grammars with the kit's combinators, loads them as the engine would a stored
 * grammar, and compares what the engine writes for given texts. Table-driven cases go through
 * kitRun and expectCases, where an empty optional stands for a refused text. The tests of
 * optimizing and of moved writing load a grammar before and after the transformation and require
 * equal results, then compare state counts or the engine's statistics to show that the
 * transformation had an effect. The last tests follow tags from classify through the driver to
 * verbalize, and check what storing a grammar refuses.
 */
#include "textnorm/fst/kit/GrammarKit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.hpp"
#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
using kit::Fst;

namespace {

// What the real engine makes of `text` with `fst` as a stored grammar.
std::optional<std::string> kitRun(const Fst& fst, std::string_view text) {
    // The grammar is loaded again on each call and lives only until the call returns. Tests that
    // run many texts through one grammar load it once themselves.
    return textnorm::fst::engine::apply(*testsupport::loadGrammar(fst), text);
}

struct KitCase {
    const char* what;
    Fst grammar;
    std::string text;
    // An empty optional means the grammar must refuse the text, which differs from accepting it
    // and writing an empty string.
    std::optional<std::string> expected;
};

void expectCases(const std::vector<KitCase>& cases) {
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run reports each failing row; the
        // label and the text tell which row it was.
        EXPECT_EQ(kitRun(c.grammar, c.text), c.expected) << c.what << " on «" << c.text << "»";
    }
}

}  // namespace

TEST(GrammarKit, StringsTablesAndCombinators) {
    const Fst ab = kit::accep("a") | kit::accep("b");
    // The table holds a comment line, a blank line, a row without an output and two rows for the
    // same input. The third column is a weight and the lower one wins, so "2" gives "deux" at 0.25
    // rather than "two" at 0.5.
    const Fst table = kit::tsvMap("# digits\n1\tone\n2\ttwo\t0.5\n2\tdeux\t0.25\n\nx\n", "digits.tsv");
    // Weights are costs here too: "a" gives "2" at cost 1, not "1" at cost 2. Difference takes
    // away whole strings, so removing "ab" from the runs of a and b still leaves "ba".
    expectCases({
        {"accep", kit::accep("héllo"), "héllo", "héllo"},
        {"cross pads the shorter side", kit::cross("ab", "wxyz"), "ab", "wxyz"},
        {"cross of languages", kit::cross(ab, kit::accep("!")), "b", "!"},
        {"insert and remove", kit::remove("<") + kit::accep("a") + kit::insert(">"), "<a", "a>"},
        {"table: the cheaper of two outputs", table, "2", "deux"},
        {"table: an input alone maps to itself", table, "x", "x"},
        {"table: not listed", table, "3", std::nullopt},
        {"closure", kit::closure(ab), "abba", "abba"},
        {"closure takes the empty text", kit::closure(ab) + kit::insert("!"), "", "!"},
        {"plus needs one", kit::plus(ab) + kit::insert("!"), "", std::nullopt},
        {"optional", kit::optional(kit::accep("x")) + kit::accep("y"), "y", "y"},
        {"repeat within bounds", kit::repeat(kit::accep("a"), 2, 3), "aaa", "aaa"},
        {"repeat below", kit::repeat(kit::accep("a"), 2, 3), "a", std::nullopt},
        {"repeat above", kit::repeat(kit::accep("a"), 2, 3), "aaaa", std::nullopt},
        {"weights pick", kit::weighted(kit::cross("a", "1"), 2) | kit::weighted(kit::cross("a", "2"), 1), "a", "2"},
        {"compose", kit::compose(kit::cross("a", "b"), kit::cross("b", "c")), "a", "c"},
        {"invert", kit::invert(kit::cross("one", "1")), "1", "one"},
        {"project input", kit::projectInput(kit::cross("a", "b")), "a", "a"},
        {"project output", kit::projectOutput(kit::cross("a", "b")), "b", "b"},
        {"difference keeps", kit::difference(kit::plus(ab), kit::accep("ab")), "ba", "ba"},
        {"difference drops", kit::difference(kit::plus(ab), kit::accep("ab")), "ab", std::nullopt},
        {"the empty language accepts nothing", Fst() | kit::accep("a"), "a", "a"},
    });
    // A third column that is not a number is an error rather than a row without weight.
    EXPECT_THROW(kit::tsvMap("1\tone\tlots\n", "bad.tsv"), kit::GrammarKitError);
    // Bounds in the wrong order throw when the grammar is built, instead of giving one that
    // accepts nothing.
    EXPECT_THROW(kit::repeat(ab, 3, 2), kit::GrammarKitError);
}

TEST(GrammarKit, Utf8CharacterClassesReadWholeCharacters) {
    // The ranges straddle the points where UTF-8 grows by a byte: 7F to 80, 7FF to 800 and FFFF to
    // 10000. The range from D000 to E001 also spans the surrogates, which must stay refused
    // although their numbers lie inside it. The outside texts sit mostly right next to a bound, to
    // catch a range that is one too wide.
    const struct {
        char32_t first;
        char32_t last;
        std::vector<const char*> inside;
        std::vector<const char*> outside;
    } cases[] = {
        {U'a', U'z', {"a", "m", "z"}, {"A", "{", "é"}},
        {0x7F, 0x80, {"\x7F", "\u0080"}, {"~", "\u0081"}},
        {0xE9, 0x20AC, {"é", "ÿ", "\u07FF", "\u0800", "€"}, {"ç" /* U+E7 */, "\u20AD", "a"}},
        {0xD000, 0xE001, {"\uD7FF", "\uE000", "\uE001"}, {"\xED\xA0\x80" /* a surrogate */, "\uE002"}},
        {0xFFFF, 0x10FFFF, {"\uFFFF", "\U00010000", "😀", "\U0010FFFF"}, {"\uFFFE"}},
    };
    for (const auto& c : cases) {
        const Fst range = kit::charRange(c.first, c.last);
        for (const char* text : c.inside) EXPECT_EQ(kitRun(range, text), text) << static_cast<unsigned>(c.first);
        for (const char* text : c.outside) EXPECT_EQ(kitRun(range, text), std::nullopt) << static_cast<unsigned>(c.first);
    }
    // The exclusion works on whole characters, so the two-byte í of "día" passes while the comma
    // of "a,b" makes the whole text fail.
    const Fst word = kit::plus(kit::charsExcept(" ,"));
    expectCases({
        {"any character", kit::plus(kit::anyChar()), "a€😀", "a€😀"},
        {"no half characters", kit::anyChar(), "\xE2\x82", std::nullopt},
        {"a listed character", kit::charsOf("äö,"), "ö", "ö"},
        {"all but the listed", word, "día", "día"},
        {"a listed one is refused", word, "a,b", std::nullopt},
        {"white space of the driver", kit::plus(textnorm::grammars::chars::whiteSpace()), "\t\u00A0\u3000", "\t\u00A0\u3000"},
        {"Devanagari digits as ASCII", kit::plus(textnorm::grammars::chars::asciiDigitFrom(U'\u0966')), "१९४७", "1947"},
        {"full-width digits as ASCII", kit::plus(textnorm::grammars::chars::asciiDigitFrom(U'\uFF10')), "０９", "09"},
        {"a script's digits only", textnorm::grammars::chars::asciiDigitFrom(U'\uFF10'), "5", std::nullopt},
    });
}

TEST(GrammarKit, ContextDependentRewrites) {
    const Fst space = kit::accep(" ");
    const Fst before = kit::textStart() | space;
    const Fst after = kit::textEnd() | space;
    const Fst vowelNumber = kit::accep("eight") | kit::accep("eleven");
    // The contexts are tested but not consumed: the number after the article is copied unchanged,
    // and a later article in the same text is still rewritten.
    const Fst article = kit::cdrewrite(kit::cross("a", "an"), before, space + vowelNumber);
    // Neighbouring matches may share a context. In "a a a" each space is the right context of one
    // match and the left context of the next, and all three letters change.
    const Fst wordA = kit::cdrewrite(kit::cross("a", "A"), before, after);
    // With empty contexts the matches are taken from the left without overlapping: "aaaaa" is two
    // pairs and a leftover, hence "bba".
    const Fst everywhere = kit::cdrewrite(kit::cross("aa", "b"), kit::accep(""), kit::accep(""));
    expectCases({
        {"rewritten in context", article, "a eight hour day", "an eight hour day"},
        {"every match", article, "a eleven and a eight", "an eleven and an eight"},
        {"left context fails", article, "ba eight", "ba eight"},
        {"right context fails", article, "a nine", "a nine"},
        {"contexts at the text's ends", wordA, "a cat a", "A cat A"},
        {"overlapping contexts", wordA, "a a a", "A A A"},
        {"no context: all it can", everywhere, "aaaaa", "bba"},
        {"nothing to rewrite copies", everywhere, "xyz", "xyz"},
        {"the empty text", wordA + kit::insert("."), "", "."},
    });
}

TEST(GrammarKit, OptimizingKeepsWhatAGrammarDoes) {
    // A tangled grammar of unions, closures and weights, optimized or not, on random texts.
    const Fst digit = kit::charRange(U'0', U'9');
    // Spaces are dropped only in front of a piece, so a text that ends in a space is refused. That
    // gives the random texts below both accepted and refused cases.
    const Fst spaced = kit::closure(kit::remove(" "));
    // Weights chosen so that no two readings of a text tie.
    const Fst tangled = kit::closure(
        spaced + (kit::weighted(kit::plus(digit) + kit::insert("#"), 0.1F) | kit::weighted(kit::plus(kit::charRange(U'a', U'c')), 0.5F) |
                  kit::weighted(kit::cross("ab", "X"), 0.25F) | kit::cross("1", "one", 0.3F)));
    const Fst optimized = kit::optimize(tangled);
    // The added "<" is written before any byte is read, which gives writeAfterFirstByte something
    // to move. It also changes the output, so the delayed grammar is compared with this one and
    // not with the plain one.
    const Fst marked = kit::insert("<") + tangled;
    const Fst delayed = kit::writeAfterFirstByte(marked);
    const auto plain = testsupport::loadGrammar(tangled);
    const auto small = testsupport::loadGrammar(optimized);
    const auto late = testsupport::loadGrammar(delayed);
    const auto early = testsupport::loadGrammar(marked);
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(84);
    const std::string alphabet = "01abc  ";
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // Lengths run from 0 to 8. The empty text matters because it has no first byte on which
        // delayed writing could be placed.
        for (int k = static_cast<int>(random() % 9); k > 0; --k) text += alphabet[random() % alphabet.size()];
        const auto expected = textnorm::fst::engine::apply(*plain, text);
        accepted += expected ? 1 : 0;
        EXPECT_EQ(textnorm::fst::engine::apply(*small, text), expected) << text;
        EXPECT_EQ(textnorm::fst::engine::apply(*late, text), textnorm::fst::engine::apply(*early, text)) << text;
        // Here a refusal and an empty output count as the same, unlike in the engine comparisons
        // above.
        EXPECT_EQ(kit::shortestPathOutput(tangled, text).value_or(""), expected.value_or("")) << text;
    }
    // Without this the test could pass on refusals alone.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(optimized.stateCount(), tangled.stateCount());
}

TEST(GrammarKit, WritingAfterTheFirstByteBuildsInsertionsOnlyWhereTheyMatch) {
    namespace tags = textnorm::grammars::tags;
    // Both alternatives write their opening tags before reading anything, so an engine that
    // follows them eagerly builds the states of both before the first byte decides between them.
    const Fst classes = tags::token(tags::group("cardinal", tags::field("integer", kit::plus(kit::charRange(U'0', U'9'))))) |
                        tags::nameToken(kit::plus(kit::charRange(U'a', U'z')));
    const auto eager = testsupport::loadGrammar(kit::optimize(classes));
    const auto late = testsupport::loadGrammar(kit::optimize(kit::writeAfterFirstByte(classes)));
    textnorm::fst::engine::ApplyStats eagerStats;
    textnorm::fst::engine::ApplyStats lateStats;
    EXPECT_EQ(textnorm::fst::engine::apply(*eager, "7", &eagerStats), "tokens { cardinal { integer: \"7\" } } ");
    EXPECT_EQ(textnorm::fst::engine::apply(*late, "7", &lateStats), "tokens { cardinal { integer: \"7\" } } ");
    // For "7" the delayed grammar must reach the same output with fewer composed states, as the
    // name branch is ruled out before its tags are written.
    EXPECT_LT(lateStats.composedStates, eagerStats.composedStates);
}

// Writing on the next byte read keeps what a grammar does; where many bytes may come next it
// can leave the writing before them instead of copying it onto each.
TEST(GrammarKit, WritingOnReadCopiesTheWritingOnlyWhereFewBytesMayFollow) {
    const Fst letters = kit::plus(kit::charRange(U'a', U'z'));
    const Fst digits = kit::plus(kit::charRange(U'0', U'9'));
    // After the inserted mark only two bytes can follow, "@" or "."; in the next grammar any of
    // ten digits can. The limit of 4 used below lies between the two.
    const Fst fewAfter = letters + kit::insert("<mark>") + ((kit::accep("@") + letters) | (kit::accep(".") + letters));
    const Fst manyAfter = letters + kit::insert("<number>") + digits;
    for (const Fst& grammar : {fewAfter, manyAfter}) {
        const auto plain = testsupport::loadGrammar(grammar);
        for (const Fst& written : {kit::writeOnRead(grammar), kit::writeOnRead(grammar, 4)}) {
            const auto late = testsupport::loadGrammar(written);
            for (const char* text : {"ab@cd", "ab.cd", "ab123", "x0", "ab", "@"}) {
                // Each grammar gets the texts of the other as well, so refusals have to survive
                // the rewriting too.
                EXPECT_EQ(textnorm::fst::engine::apply(*late, text), textnorm::fst::engine::apply(*plain, text)) << text;
            }
        }
    }
    // Two possible next bytes are within the limit of 4, so the limit changes nothing; ten digits
    // exceed it, and leaving the insertion in front of them must save states.
    EXPECT_EQ(kit::writeOnRead(fewAfter, 4).stateCount(), kit::writeOnRead(fewAfter).stateCount());
    EXPECT_LT(kit::writeOnRead(manyAfter, 4).stateCount(), kit::writeOnRead(manyAfter).stateCount());
}

TEST(GrammarKit, TagsWrittenByClassifyAreReadBackFromTheDriversRendering) {
    namespace tags = textnorm::grammars::tags;
    namespace driver = textnorm::fst::driver;
    const Fst digits = kit::plus(kit::charRange(U'0', U'9'));
    const Fst classify = tags::token(tags::group(
        "money", tags::field("integer", digits) + tags::group("currency", tags::fixedField("name", "dollars")) + tags::preserveOrder()));
    // This mirrors classify field by field. The space before "dollars" is inserted here, since the
    // tags carry only the bare values.
    const Fst verbalize = tags::readToken(tags::readGroup(
        "money", tags::readField("integer", digits) +
                     tags::readGroup("currency", tags::readField("name", kit::insert(" ") + kit::accep("dollars"))) +
                     tags::readPreserveOrder()));
    const auto classified = kitRun(classify, "12");
    ASSERT_EQ(classified, R"(tokens { money { integer: "12" currency { name: "dollars" } preserve_order: true } } )");
    const auto forest = driver::TagParser(*classified).fields();
    // ASSERT stops the test here, because the next line indexes the first group and would read out
    // of bounds if there were none.
    ASSERT_EQ(forest.groups[0].size(), 1U);
    driver::Renderings renderings(forest, forest.groups[0][0]);
    EXPECT_EQ(kitRun(verbalize, *renderings.next()), "12 dollars");
    // Quotes inside a name are not escaped, so the reader must take only the last one as the end
    // of the value.
    EXPECT_EQ(kitRun(tags::readNameToken(), R"( tokens { name: "say "hi""  } )"), "say \"hi\"");
}

TEST(GrammarKit, StoredGrammarsHoldOnlyBytes) {
    // textStart marks a position for rewrite contexts and is not a byte of text, so a grammar that
    // still contains it cannot be stored.
    EXPECT_THROW(kit::member(kit::textStart(), "x.fst"), kit::GrammarKitError);
    const testsupport::TemporaryDirectory folder;
    const std::string path = (folder.path() / "x.fst.gz").string();
    EXPECT_GT(kit::writeMember(path, kit::accep("a"), "x.fst"), 20U);
    // The folder "missing" is never created; writing there must throw rather than fail silently.
    EXPECT_THROW(kit::writeMember((folder.path() / "missing" / "x.fst.gz").string(), kit::accep("a"), "x.fst"),
                 kit::GrammarKitError);
}
