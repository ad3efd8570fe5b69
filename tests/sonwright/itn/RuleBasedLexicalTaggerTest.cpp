/*
 * Checks how the tagger tells a symbol word used as an ordinary word, which it calls a noun, from
 * one spoken for its symbol, which it calls other. A table gives a text, a word in it and the
 * expected class; the test finds the word's byte offset and asks one const tagger about it, so
 * rows do not influence each other. A second test goes through a TextNormalizer built without a
 * tagger, where the class shows in the output: nouns stay words and the rest may become symbols.
 */
#include "sonwright/itn/RuleBasedLexicalTagger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sonwright/itn/TextNormalizer.hpp"

using sonwright::RuleBasedLexicalTagger;
using LexicalClass = sonwright::LexicalTagger::LexicalClass;

TEST(RuleBasedLexicalTagger, TellsSymbolNamesFromOrdinaryWords) {
    struct Case { std::string text; std::string word; LexicalClass expected; };
    // Many rows differ from another in one detail, and that detail decides. "five percent" is a
    // symbol, but a comma after "five" makes the word a noun; "it ended period" is a mark, but
    // with a typed full stop behind it "period" is a noun; "polka dot dress" keeps its word, while
    // "a dot com" does not. A rule changed for one row should be checked against its counterpart.
    const Case cases[] = {
        {"the trial period ended", "period", LexicalClass::noun},
        {"period", "period", LexicalClass::noun},
        {"Period.", "Period", LexicalClass::noun},
        {"a dot b", "dot", LexicalClass::noun},
        {"five percent", "percent", LexicalClass::other},
        {"twenty five percent", "percent", LexicalClass::other},
        {"10 dash 20", "dash", LexicalClass::other},
        {"the percent 5", "percent", LexicalClass::other},
        {"3.5 percent", "percent", LexicalClass::other},
        {"five, percent", "percent", LexicalClass::noun},  // a comma stands between
        {"the end", "the", LexicalClass::other},
        {"and so on", "so", LexicalClass::other},
        {"twenty", "twenty", LexicalClass::other},
        {"call 911", "911", LexicalClass::other},
        {"hello, world", ",", LexicalClass::other},
        {"hello world", " ", LexicalClass::other},
        {"caf\u00E9 plus", "plus", LexicalClass::noun},
        // "period" and "colon" spoken as the marks that end a clause.
        {"it ended period", "period", LexicalClass::other},
        {"hello world period how are you", "period", LexicalClass::other},
        {"the deck is attached period let me know", "period", LexicalClass::other},
        {"it's done period i'll call you", "period", LexicalClass::other},
        {"a six month period is required", "period", LexicalClass::noun},
        {"dear sir colon", "colon", LexicalClass::other},
        {"we have a grace period", "period", LexicalClass::noun},
        {"the period is over", "period", LexicalClass::noun},
        {"a trial period you said", "period", LexicalClass::noun},
        {"my colon hurts", "colon", LexicalClass::noun},
        {"ended period.", "period", LexicalClass::noun},
        // A colon opens a list or a note after any word but a determiner.
        {"the agenda colon budget comma hiring", "colon", LexicalClass::other},
        {"note to self colon buy milk", "colon", LexicalClass::other},
        {"he has colon cancer", "colon", LexicalClass::noun},
        {"the colon is an organ", "colon", LexicalClass::noun},
        // The symbols of a dictated address reach a top-level domain or a file extension.
        {"my email is john dot smith at gmail dot com", "dot", LexicalClass::other},
        {"check example dot com slash pricing", "slash", LexicalClass::other},
        {"go to h t t p s colon slash slash example dot com", "colon", LexicalClass::other},
        {"go to h t t p s colon slash slash example dot com", "slash", LexicalClass::other},
        {"the file is report dash final dot PDF", "dash", LexicalClass::other},
        {"she wore a polka dot dress", "dot", LexicalClass::noun},
        {"use a slash between them", "slash", LexicalClass::noun},
        {"and slash or", "slash", LexicalClass::noun},
        {"a dot com", "dot", LexicalClass::other},
    };
    const RuleBasedLexicalTagger tagger;
    for (const auto& c : cases) {
        // Finds the first occurrence, so a row with a repeated word tests the earliest one. In "my
        // email is john dot smith at gmail dot com" that is byte 17, the dot before "smith", which
        // has to be recognised although "com" comes several words later.
        const std::size_t at = c.text.find(c.word);
        // Ends the test on a row whose word is not in its text, since npos is no position to ask
        // about.
        ASSERT_NE(at, std::string::npos) << c.text;
        EXPECT_EQ(tagger.lexicalClass(c.text, at), c.expected) << c.text << " / " << c.word;
    }
    // Offset 6 equals the length of "period", whose last byte is at 5. The empty text meets the
    // same edge at 0, and both answer other instead of failing.
    EXPECT_EQ(tagger.lexicalClass("period", 6), LexicalClass::other);  // past the end
    EXPECT_EQ(tagger.lexicalClass("", 0), LexicalClass::other);
}

TEST(RuleBasedLexicalTagger, IsTheNormalizersDefault) {
    const sonwright::TextNormalizer normalizer;
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended"), "the trial period ended");
    // Between two number words "dash" is tagged other, so it reaches the engine and becomes a
    // sign.
    EXPECT_EQ(normalizer.normalizeSentence("ten dash twenty"), "10 - 20");
    // A symbol word beside a number word stays visible to the measure reading.
    EXPECT_EQ(normalizer.normalizeSentence("fifty percent"), "50 %");
    // Both outcomes in one sentence: "percent" follows a number and turns into a sign, while
    // "period" after "the" is kept as a word.
    EXPECT_EQ(normalizer.normalizeSentence("about fifty percent of the period"), "about 50 % of the period");
}
