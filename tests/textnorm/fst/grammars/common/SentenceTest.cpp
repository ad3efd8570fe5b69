/*
 * Checks how a sentence grammar joins pieces into a run of tokens. Each test hands sentence() its
 * pieces and options, runs written text through the engine and compares the tokens as one string.
 * Two ways of joining are covered: by default letters, digits and marks may touch, while
 * onlyThroughMarks wants white space or marks between pieces and can fall back on a last resort.
 * Quotation marks against a piece are written into its first and last tokens as open and close
 * fields. Options that do not belong to the chosen way must throw when the grammar is built.
 */
#include "textnorm/fst/grammars/common/Sentence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
namespace chars = textnorm::grammars::chars;

namespace {

// Words, runs of digits, marks, a signed number and a piece of two words.
textnorm::fst::GrammarRef sentenceOfToyPieces() {
    const kit::Fst digits = tags::field("integer", kit::plus(chars::digit()));
    // Marks are ordinary pieces here, so a hyphen can be read as a mark or as the start of the
    // signed number. The name of two words gives a single token, which shows whether the sentence
    // took it whole or word by word.
    return testsupport::loadGrammar(textnorm::grammars::sentence::sentence({.pieces = {
        tags::nameToken(kit::plus(chars::letter())),
        tags::nameToken(chars::mark()),
        tags::token(tags::group("cardinal", digits)),
        tags::token(tags::group("cardinal", kit::remove("-") + tags::fixedField("negative", "true") + digits)),
        tags::nameToken(kit::cross("New York", "NY")),
    }}));
}

std::string named(const std::string& text) { return "tokens { name: \"" + text + "\" } "; }
std::string cardinal(const std::string& digits) { return "tokens { cardinal { integer: \"" + digits + "\" } } "; }

}  // namespace

TEST(Sentence, PiecesFollowOneAnotherWithoutSplittingWordsOrNumbers) {
    const auto grammar = sentenceOfToyPieces();
    // The signed piece is used only where no letter or digit stands right before the hyphen: -19
    // is negative, but in 5-3 the hyphen is a mark. «New Yorker» stays two words, because a piece
    // may not end inside a word. In «¿-19?» the final mark remains a token, while the 。 after
    // closing quotes goes into the close field with them.
    const struct {
        const char* text;
        std::string tokens;
    } cases[] = {
        {"ab cd", named("ab") + named("cd")},
        {"  ab \t cd  ", named("ab") + named("cd")},
        {"A4", named("A") + cardinal("4")},
        {"3D", cardinal("3") + named("D")},
        {"(12),", named("(") + cardinal("12") + named(")") + named(",")},
        {"12 34", cardinal("12") + cardinal("34")},
        {"COVID-19", named("COVID") + named("-") + cardinal("19")},
        {"5-3", cardinal("5") + named("-") + cardinal("3")},
        {"-19", "tokens { cardinal { negative: \"true\" integer: \"19\" } } "},
        {"x (-1)", named("x") + named("(") + "tokens { cardinal { negative: \"true\" integer: \"1\" } } " + named(")")},
        {"in New York", named("in") + named("NY")},
        {"New Yorker", named("New") + named("Yorker")},
        // Quotation marks against a piece go into its tokens; apart from it they are marks.
        {"„12“", "tokens { open: \"„\" cardinal { integer: \"12\" } close: \"“\" } "},
        {"«in New York»", "tokens { open: \"«\" name: \"in\" } tokens { name: \"NY\" close: \"»\" } "},
        {"« 12 »", named("«") + cardinal("12") + named("»")},
        // A quotation mark between a bracket and a piece opens the piece.
        {"(«12»)", named("(") + "tokens { open: \"«\" cardinal { integer: \"12\" } close: \"»\" } " + named(")")},
        // Stacked marks all go in.
        {"“‘12’”。", "tokens { open: \"“‘\" cardinal { integer: \"12\" } close: \"’”。\" } "},
        {"¿-19?", "tokens { open: \"¿\" cardinal { negative: \"true\" integer: \"19\" } } " + named("?")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textnorm::fst::engine::apply(*grammar, c.text), c.tokens) << "«" << c.text << "»";
    }
}

TEST(Sentence, OnlyThroughMarksPiecesNeverTouchAndTheLastResortReadsAnyWord) {
    namespace sentence = textnorm::grammars::sentence;
    const kit::Fst letters = kit::plus(kit::charRange(U'a', U'z'));
    const kit::Fst digits = kit::plus(kit::charRange(U'0', U'9'));
    // The weights of a path add up and the lowest total wins. At 1.0 a plain word stays far below
    // the last resort at 100, which is left for text that nothing else can read, such as ab12.
    const kit::Fst word = kit::weighted(tags::nameToken(letters), 1.0F);
    const kit::Fst number = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", digits))), 1.0F);
    // This piece writes two tokens at 0.5, against 1.0 + 1.0 for the number and the word read
    // apart, so «5 kg» ends in kilograms. When quoted, the opening mark goes to its cardinal and
    // the closing one to its name.
    const kit::Fst measure = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", digits))) +
                                               kit::remove(" ") + tags::nameToken(kit::cross("kg", "kilograms")),
                                           0.5F);
    const kit::Fst mark = kit::weighted(tags::nameToken(kit::charsOf("(),.")), 1.0F);
    // An abbreviation whose period ends the text.
    const kit::Fst etc = kit::weighted(tags::nameToken(kit::cross("etc.", "et cetera")), 0.5F);
    // The abbreviation is given as a last piece, so it is tried only at the end of the text, where
    // its 0.5 beats 2.0 for the word and the full stop. White space may still follow it, but in
    // «etc. ab» the period is a mark.
    const auto grammar = testsupport::loadGrammar(sentence::sentence({.pieces = {word, number, measure},
                                                                      .touching = sentence::Touching::onlyThroughMarks,
                                                                      .marks = mark,
                                                                      .lastResortWeight = 100.0F,
                                                                      .lastPieces = etc}));
    const struct {
        const char* text;
        std::string tokens;
    } cases[] = {
        {"  ab  12\t", named("ab") + cardinal("12")},
        {"(5 kg),", named("(") + cardinal("5") + named("kilograms") + named(")") + named(",")},
        {"5 kgs", cardinal("5") + named("kgs")},  // a piece does not end inside a word
        {"ab12", named("ab12")},                  // nor do two pieces touch: the last resort
        {"((", named("(") + named("(")},
        {"", ""},
        {"ab, etc. ", named("ab") + named(",") + named("et cetera")},
        {"etc. ab", named("etc") + named(".") + named("ab")},  // only at the end
        {"“ab” (“5 kg”)", "tokens { open: \"“\" name: \"ab\" close: \"”\" } " + named("(") +
                               "tokens { open: \"“\" cardinal { integer: \"5\" } } tokens { name: \"kilograms\" close: \"”\" } " +
                               named(")")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textnorm::fst::engine::apply(*grammar, c.text).value_or(""), c.tokens) << "«" << c.text << "»";
    }
}

// A stop (here «etc.» writing its full stop as a mark) ends the text or comes before a
// sentence opening (a capitalized word) or an opening quotation mark; elsewhere the plain
// abbreviation reads it. Quotation marks stack, an opening bracket takes no closing one, and a
// no-break space before «:» stays in the token.
TEST(Sentence, StopsEndASentenceAndMarksStayTight) {
    namespace sentence = textnorm::grammars::sentence;
    const kit::Fst etc = tags::nameToken(kit::cross("etc.", "et cetera"));
    // The piece reads the full stop as part of the abbreviation and writes it again as a token of
    // its own. Its weight of -0.05 puts it just ahead of the plain form at 0 where both are
    // allowed.
    const kit::Fst stop = kit::weighted(etc + tags::nameToken(kit::insert(".")), -0.05F);
    // A single capital is enough to open a sentence, since the letters after it may be missing.
    const kit::Fst capitalized = tags::nameToken(kit::charRange(U'A', U'Z') + kit::closure(chars::letter()));
    const auto grammar = testsupport::loadGrammar(sentence::sentence({.pieces = {
        tags::nameToken(kit::plus(chars::letter())),
        tags::nameToken(chars::mark()),
        tags::token(tags::group("cardinal", tags::field("integer", kit::plus(chars::digit())))),
        etc,
    }, .stopPieces = {stop}, .sentenceOpenings = {capitalized}}));
    const std::string etCetera = named("et cetera");
    // The same abbreviation gives a full stop before Then and before «Then», but not before then.
    // In «etc., Then» the comma comes next, so the capital further on does not count. In ««¿12?»»
    // the question mark is a token, and that token takes the closing quotation mark.
    const struct {
        const char* text;
        std::string tokens;
    } cases[] = {
        {"ab etc. Then", named("ab") + etCetera + named(".") + named("Then")},
        {"ab etc.", named("ab") + etCetera + named(".")},
        {"ab etc.  ", named("ab") + etCetera + named(".")},
        {"etc. «Then»", etCetera + named(".") + "tokens { open: \"«\" name: \"Then\" close: \"»\" } "},
        {"etc. then", etCetera + named("then")},
        {"etc., Then", etCetera + named(",") + named("Then")},
        {"(«12»)", named("(") + "tokens { open: \"«\" cardinal { integer: \"12\" } close: \"»\" } " + named(")")},
        {"«¿12?»", "tokens { open: \"«¿\" cardinal { integer: \"12\" } } tokens { name: \"?\" close: \"»\" } "},
        {"ab\u00A0: 12", "tokens { name: \"ab\" close: \"\u00A0:\" } " + cardinal("12")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textnorm::fst::engine::apply(*grammar, c.text).value_or(""), c.tokens) << "«" << c.text << "»";
    }
    // Stop pieces work only with the default way of joining; asking for both must fail while the
    // grammar is built, before any text is read.
    EXPECT_THROW(sentence::sentence({.pieces = {etc}, .touching = sentence::Touching::onlyThroughMarks, .stopPieces = {stop}}),
                 kit::GrammarKitError);
}

// Marks and the last resort belong to onlyThroughMarks. By default marks are passed among the
// pieces, as the toy grammar above does, so setting either option must be refused.
TEST(Sentence, PiecesThatTouchTakeNoMarksOrLastResortOfTheirOwn) {
    namespace sentence = textnorm::grammars::sentence;
    const kit::Fst word = tags::nameToken(kit::plus(chars::letter()));
    // Each call sets just one of the two options, so each must be refused by itself and not only
    // in combination.
    EXPECT_THROW(sentence::sentence({.pieces = {word}, .marks = tags::nameToken(chars::mark())}), kit::GrammarKitError);
    EXPECT_THROW(sentence::sentence({.pieces = {word}, .lastResortWeight = 100.0F}), kit::GrammarKitError);
}
