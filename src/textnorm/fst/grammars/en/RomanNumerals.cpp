// Roman numerals where the words before them say so: after a word such as "Chapter", "Part" or
// "War" a numeral is a number ("World War II": world war two), after another capitalized name
// a numeral from II to XXXIX is a regnal ordinal ("Louis XIV": Louis the fourteenth). "I"
// alone is left to be the pronoun.
//
//   tokens { name: "Chapter" } tokens { cardinal { integer: "4" } }
//   tokens { name: "Louis" } tokens { name: "the" } tokens { ordinal { integer: "14" } }

#include <string>

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

namespace {

std::string roman(int value) {
    static const struct {
        int value;
        const char* letters;
    } steps[] = {{100, "C"}, {90, "XC"}, {50, "L"}, {40, "XL"}, {10, "X"}, {9, "IX"}, {5, "V"}, {4, "IV"}, {1, "I"}};
    std::string out;
    for (const auto& step : steps) {
        while (value >= step.value) {
            out += step.letters;
            value -= step.value;
        }
    }
    return out;
}

// Roman numerals from `first` to `last`, written as their digits.
Fst romanToDigits(int first, int last) {
    std::vector<kit::MapEntry> entries;
    for (int value = first; value <= last; ++value) entries.push_back({roman(value), std::to_string(value)});
    return kit::stringMap(entries);
}

}  // namespace

ClassGrammar romanNumerals(const English& en) {
    std::vector<Fst> cues;
    for (const auto& entry : en.context.entries("roman_cues.tsv")) cues.push_back(kit::accep(entry.in));
    const Fst numbered = nameToken(kit::unionOf(cues)) + en.space + cardinalToken(en, romanToDigits(1, 399));
    const Fst name = kit::charRange(U'A', U'Z') + kit::plus(kit::charRange(U'a', U'z'));
    const Fst regnal = nameToken(name) + en.space + wordToken("the") +
                       token(group("ordinal", field("integer", romanToDigits(2, 39))));

    ClassGrammar grammar;
    grammar.classify = kit::weighted(numbered, Weights::phrase - 0.1F) | kit::weighted(regnal, Weights::phrase);
    return grammar;
}

}  // namespace textnorm::grammars::en
