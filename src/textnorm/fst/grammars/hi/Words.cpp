// Plain words, words that mix letters and digits, and punctuation.
//
// A plain word is read as written: letters of any script and symbols, with single marks inside
// it ("डॉ.-राव", "and/or") but none at its ends, which split off as punctuation tokens. A word of
// letters and digits is read piece by piece, never split from its neighbours: "4G" चार G,
// "COVID-19" COVID उन्नीस, "3डी" तीन डी.
//
//   tokens { name: "COVID" } tokens { cardinal { integer: "19" } }

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/common/MixedWords.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar words(const Hindi& hi) {
    const Fst inside = kit::charsOf("'’-.&/_");
    const Fst word = hi.wordChar + kit::closure(kit::optional(inside) + hi.wordChar);

    // The letters of a word with digits are Latin or Devanagari ones ("3डी", "विन95"): a run of
    // any script would make every letter a place where a run of digits may begin, and the grammar
    // many times larger. The digits are ASCII ones: a Devanagari digit begins like a Devanagari
    // letter, and a run of either would keep both ways alive through every Devanagari word. The
    // dandas (U+0964, U+0965) are marks, not letters: «9876543210।» is a number and a danda.
    const Fst letter = kit::optimize(chars::asciiLetter() | kit::charRange(U'\u00C0', U'\u024F') |
                                     kit::charRange(U'\u0900', U'\u0963') | kit::charRange(U'\u0970', U'\u097F'));
    const Fst digits = cardinalToken(kit::plus(chars::digit()));
    const Fst lettersAndDigits = mixed::alternatingRuns(nameToken(kit::plus(letter)), digits, kit::optional(kit::remove("-")));

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(nameToken(word), Weights::word),
        kit::weighted(lettersAndDigits, Weights::mixedWord),
    });
    grammar.verbalize = readNameToken();
    return grammar;
}

}  // namespace textnorm::grammars::hi
