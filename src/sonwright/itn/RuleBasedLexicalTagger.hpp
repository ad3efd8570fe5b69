#pragma once
// The default lexical tagger: a few fixed rules, enough to tell a spoken symbol name from an
// ordinary noun. It is no part-of-speech tagger and does not try to match one.
//
// Rules, for the word unit (ICU word boundaries) at the position asked:
// - no word there (spaces, punctuation), a number («12», «3.5») or a number word ("five",
//   "twenty", "hundred"): other;
// - a function word (articles, pronouns, prepositions, conjunctions, forms of "be"): other;
// - a word standing next to a number or a number word, with only spaces between
//   («five percent», «10 dash 20»): other;
// - "period" or "colon" after some words, no determiner among the last two, and at the end
//   of the text or before a word that opens a clause («it ended period», «world period how
//   are you»): other, as the mark it names; so is a "colon" after any word but a
//   determiner, where it opens a list or a note («the agenda colon budget»), unless the
//   word after it names the body part («colon cancer»);
// - "dot", "slash", "colon", "dash" between the labels of a dictated e-mail or web address
//   or file name, which reaches a top-level domain or a file extension («john dot smith at
//   gmail dot com», «example dot com slash pricing»): other, as the symbol it names;
// - any other word: noun.
// Stateless; safe on any thread.

#include "sonwright/itn/LexicalTagger.hpp"

namespace sonwright {

class RuleBasedLexicalTagger final : public LexicalTagger {
public:
    LexicalClass lexicalClass(std::string_view text, std::size_t position) const override;
};

}  // namespace sonwright
