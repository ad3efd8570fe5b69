// Abbreviations and titles ("Dr.", "Mr.", "e.g.", "etc.", "vs."), "St." as saint before a
// name, "No. 5" and "#5" as number five, and symbols standing alone between spaces ("&",
// "+", "="). They are read as words, written into plain word tokens. An abbreviation that
// ends the text keeps its period as the sentence's own: "etc." last is "et cetera.".

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar abbreviations(const English& en) {
    const Fst abbreviation = nameToken(en.context.table("abbreviations.tsv"));
    const Fst symbol = nameToken(en.context.table("standalone_symbols.tsv"));
    const Fst capitalized = kit::charRange(U'A', U'Z') + kit::plus(en.wordChar);
    const Fst saint = nameToken(kit::cross("St.", "saint")) + en.space + nameToken(capitalized);
    const Fst number = cardinalToken(en, en.integerDigits);
    const Fst numbered = (nameToken(kit::cross("No.", "number")) + en.space + number) |
                         (nameToken(kit::cross("#", "number")) + number);

    std::vector<kit::MapEntry> lastEntries;
    for (const auto& entry : en.context.entries("abbreviations.tsv")) {
        if (entry.in.size() > 1 && entry.in.back() == '.') lastEntries.push_back({entry.in.substr(0, entry.in.size() - 1), entry.out});
    }
    const Fst last = nameToken(kit::stringMap(lastEntries)) + nameToken(kit::accep("."));
    // The few abbreviations that often end a sentence keep its period before a capitalized
    // word: "paper, etc. Then" et cetera. Then; a title never ends one ("Dr. Smith").
    std::vector<kit::MapEntry> enders;
    for (const kit::MapEntry& entry : lastEntries) {
        for (const char* ender : {"etc", "Inc", "Ltd", "Corp", "Co", "Jr", "Sr"}) {
            if (entry.in == ender) enders.push_back(entry);
        }
    }
    const Fst nextSentence = kit::charRange(U'A', U'Z') + kit::plus(kit::charRange(U'a', U'z'));
    const Fst ender = nameToken(kit::stringMap(enders));
    // Before a capitalized word, and before the closing marks of a quotation it ends:
    // «"It is 5, etc." and left» et cetera." and left.
    const Fst sentenceEnd = (ender + nameToken(kit::accep(".")) + en.space + nameToken(nextSentence)) |
                            (ender + nameToken(kit::accep(".") + kit::plus(kit::charsOf("\"”’»"))));

    ClassGrammar grammar;
    grammar.textEnd = kit::weighted(last, Weights::specific - 0.05F);
    grammar.classify = kit::unionOf({
        kit::weighted(abbreviation, Weights::specific),
        kit::weighted(symbol, Weights::specific),
        kit::weighted(saint, Weights::phrase),
        kit::weighted(numbered, Weights::number),
        kit::weighted(sentenceEnd, Weights::specific + Weights::word - 0.05F),
    });
    return grammar;
}

}  // namespace textnorm::grammars::en
