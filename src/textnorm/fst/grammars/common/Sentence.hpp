#pragma once
// The classify grammar of a whole text, from the pieces a language's classes read.
//
// A piece reads a stretch of text (a word, a number, a date, «am 3. Mai») and writes its
// tokens. The text is read as pieces one after the other, white space between them dropped;
// among competing readings the weights decide (lower wins). The languages that put spaces
// between words differ in one thing, which pieces may touch with no white space between them
// (`Touching`), and what follows from it: how a reading of every text is ensured and what a
// piece costs. (Japanese and Chinese, written without spaces, have chunks::unspacedText.)
//
// The opening quotation marks right before a piece and the closing ones right after it (the
// marks of tags::openingQuotes and tags::closingQuotes, one or more stacked) are written into
// the piece's first and last token as the fields open and close, half a piece each, so that the
// spoken words keep them tight: «„5“» fünf between them, not «„ fünf “», and «“‘5’”» five.
// Every piece writes "tokens { " first.

#include <optional>
#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::sentence {

using grammarkit::Fst;

enum class Touching {
    // Any two pieces, unless the first ends and the second begins with a letter, or both with
    // a digit: words and numbers are never split, while a word and a number or a mark written
    // together are read apart («A4», «3.», «(5»). So every text has a reading as long as the
    // pieces include one per word, one per run of digits and one per mark (chars::letter,
    // chars::digit, chars::mark). A piece that begins with a sign («-», «−», «+») and goes on
    // after it stands apart: only at the start of the text, after white space or after a mark,
    // so «COVID-19» has no minus in it. Each piece costs 1 plus its own weights: a reading in
    // fewer pieces wins, and a piece that writes several tokens («am» and a date) beats the
    // same tokens read as separate pieces. A piece writes its tags once its first byte is read,
    // and what it writes between two bytes it reads once the second is read (writeOnRead), so
    // the engine builds the start of a piece, or of the part where two readings of the same
    // text part, only where that byte fits: while several readings could still follow (a
    // number that may turn out a measure, an amount or a date) one path carries them all.
    // (de, es, fr)
    unlessWordsOrNumbersRunOn,
    // Only through `marks` (punctuation tokens, one mark each): two pieces never touch, so
    // "(5 kg)," is a parenthesis, a measure, a parenthesis and a comma, but "abc123" must be
    // read by one piece, for classes that read words of letters and digits whole. A last
    // resort, any run of non-space characters copied as a name at `lastResortWeight` per
    // character, makes every text readable; costing per character, it never wins over marks
    // that cost less each. Pieces cost their own weights alone. What a piece writes between
    // two bytes it reads (the end of one field and the start of the next) is written once the
    // second byte is read (writeOnRead), and its tags once its first whole character is
    // (chunks::writeAfterFirstChar), so the engine builds them only where those bytes come.
    // (en, hi)
    onlyThroughMarks,
};

// With Touching::unlessWordsOrNumbersRunOn, what a piece that reads its number together with
// the word after it (a noun the count agrees with: «21 años», «1 Frau») costs beyond its
// number: a little less than the word read apart, so the piece wins over the number and the
// word apart, but never over a better reading of the number itself (a telephone number before
// a word, a measure).
inline constexpr float followingWordWeight = 0.9F;

struct Parts {
    std::vector<Fst> pieces;
    Touching touching = Touching::unlessWordsOrNumbersRunOn;
    // The rest only with Touching::onlyThroughMarks: the punctuation tokens, the last resort's
    // weight per character (no last resort without it), and pieces that may only end the text,
    // white space aside, such as an abbreviation whose period ends the sentence.
    Fst marks = Fst();
    std::optional<float> lastResortWeight = std::nullopt;
    Fst lastPieces = Fst();
    // Only with Touching::unlessWordsOrNumbersRunOn: pieces whose last full stop ends the
    // sentence as well («usw. Dann», «etc. Luego»), writing it as a token of its own. Such a
    // piece may only end the text or stand before white space and a piece of
    // `sentenceOpenings` (a word that begins a sentence) or an opening quotation mark; each costs
    // what its pieces cost.
    std::vector<Fst> stopPieces = {};
    std::vector<Fst> sentenceOpenings = {};
    // Only with Touching::unlessWordsOrNumbersRunOn: pieces that may only begin the text (a
    // list number, «1. Viren sind …»).
    std::vector<Fst> firstPieces = {};
};

// Throws GrammarKitError when `parts` gives marks, a last resort or text-end pieces with
// Touching::unlessWordsOrNumbersRunOn.
Fst sentence(const Parts& parts);

}  // namespace textnorm::grammars::sentence
