// Plain words, words that mix letters and digits, and punctuation.
//
// A plain word is read as written: letters of any script and symbols, with single marks
// inside it ("don't", "rock-n-roll", "and/or") but none at its ends, which split off as
// punctuation tokens. A word of letters and digits is read piece by piece, never split from
// its neighbours: "COVID-19" is COVID nineteen, "3D" three D, "mp3" m p three (runs of one or
// two letters are spelled out), "x86-64" x eighty six sixty four.
//
//   tokens { name: "COVID" } tokens { cardinal { integer: "19" } }

#include "textnorm/fst/grammars/common/MixedWords.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar words(const English& en) {
    const Fst inside = kit::charsOf("'’-.&/_");
    const Fst word = en.wordChar + kit::closure(kit::optional(inside) + en.wordChar);

    const Fst shortRun = en.wordChar | (en.wordChar + kit::insert(" ") + en.wordChar);
    const Fst letters = nameToken(shortRun | (kit::repeat(en.wordChar, 3, 3) + kit::closure(en.wordChar)));
    const Fst digits = cardinalToken(en, kit::plus(en.digit));
    const Fst mixedWord = mixed::alternatingRuns(letters, digits, kit::optional(kit::remove("-")));

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(nameToken(word), Weights::word),
        kit::weighted(mixedWord, Weights::mixedWord),
    });
    grammar.verbalize = readNameToken();
    return grammar;
}

}  // namespace textnorm::grammars::en
