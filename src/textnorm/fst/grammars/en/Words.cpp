// Plain words, words that mix letters and digits, and punctuation.
//
// A plain word is read as written: letters of any script and symbols, with single marks
// inside it ("don't", "rock-n-roll", "and/or") but none at its ends, which split off as
// punctuation tokens. A word of letters and digits is read piece by piece, never split from
// its neighbours: "COVID-19" is COVID nineteen, "3D" three D, "mp3" m p three (runs of one or
// two letters are spelled out), "x86-64" x eighty six sixty four, "iso-8859-1" iso eight eight
// five nine one, "V4.4" V four point four, "POSIX.1" POSIX dot one, "mid-1990s" mid nineteen
// nineties.
//
//   tokens { name: "COVID" } tokens { cardinal { integer: "19" } }

#include "textnorm/fst/grammars/common/MixedWords.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar words(const English& en) {
    // An em or en dash between two words is written without spaces and read so ("read—that").
    const Fst inside = kit::charsOf("'’-.&/_—–");
    const Fst word = en.wordChar + kit::closure(kit::optional(inside) + en.wordChar);
    // A dash against the word after it, after a mark: "(see below)—that is" stays tight.
    const Fst dashedWord = (kit::accep("—") | kit::accep("–")) + word;

    // The letters of a word with digits are Latin ones, with or without accents: a run of any
    // script would make every letter a place where a run of digits may begin, and the grammar
    // several times larger.
    const Fst latin = kit::optimize(en.letter | kit::charRange(U'\u00C0', U'\u024F'));
    const Fst shortRun = latin | (latin + kit::insert(" ") + latin);
    // Letters with hyphens inside stay one run: "no-ip6" no-ip six, "IPv4-on-IPv6".
    const Fst hyphenated = kit::plus(latin) + kit::plus(kit::accep("-") + kit::plus(latin));
    // Short words between numbers are said, not spelled: "9-to-5" nine to five.
    const Fst shortWord = kit::accep("to") | kit::accep("of") | kit::accep("or") | kit::accep("by") | kit::accep("in");
    const Fst letters = nameToken(shortRun | (kit::repeat(latin, 3, 3) + kit::closure(latin)) | hyphenated) |
                        kit::weighted(nameToken(shortWord), -0.1F);
    const Fst number = cardinalToken(en, kit::plus(en.digit));
    // A version after letters or before them: "V4.4" V four point four, "4.2BSD".
    // Parts after the point of one or two digits as numbers, longer ones digit by digit ("3.159").
    const Fst shortPart = kit::accep("0") | (kit::charRange(U'1', U'9') + kit::optional(en.digit));
    const Fst part = cardinalToken(en, shortPart) |
                     token(group("telephone", field("number_part", kit::difference(kit::plus(en.digit), shortPart))));
    const Fst version = number + kit::plus(kit::remove(".") + wordToken("point") + part);
    // A decade after a word: "mid-1990s" mid nineteen nineties, cheaper than "1990" and "s".
    const Fst decadeDigits = kit::charRange(U'1', U'2') + en.digit + en.digit + kit::accep("0");
    const Fst decade = kit::weighted(token(group("date", field("decade", decadeDigits) + kit::remove("s"))), -0.5F);
    // A version or a number with a year or part after a hyphen or colon: "X3.159-1989",
    // "ECMA-118:1986".
    const Fst year = token(group("date", field("year", kit::charRange(U'1', U'2') + kit::repeat(en.digit, 3, 3))));
    const Fst versionAndYear = version + kit::remove("-") + (year | number);
    const Fst digits = number | version | versionAndYear | numberChain(en, 2) | numbersAroundColon(en) | decade;
    // A point between letters and digits is said: "POSIX.1" POSIX dot one, "X.25".
    const Fst join = kit::optional(kit::remove("-")) | (kit::remove(".") + wordToken("dot"));
    // A word that begins with digits begins with a number or a version ("4G", "4.2BSD"): its
    // digits are read along with every number's, not as one more way through them. It costs a
    // little more than a word that begins with letters, which wins where a mark could split
    // either way ("Unicode/UTF-8-capable").
    const Fst mixedWord =
        mixed::alternatingRuns(letters, digits, join, kit::weighted(number | version | versionAndYear, 0.01F));

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(nameToken(word), Weights::word),
        kit::weighted(nameToken(dashedWord), Weights::word + Weights::punctuation - 0.05F),
        kit::weighted(mixedWord, Weights::mixedWord),
    });
    grammar.verbalize = readNameToken();
    return grammar;
}

}  // namespace textnorm::grammars::en
