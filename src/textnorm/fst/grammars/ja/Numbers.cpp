// The readings of numbers, from ASCII digits to hiragana.
//
// Digits group in fours: まん, おく and ちょう; inside a group せん, ひゃく and じゅう with the
// sound changes of data/hundreds.tsv and data/thousands.tsv. 十, 百 and 千 take no いち before
// them, 万, 億 and 兆 do: 10000 いちまん, 11000 いちまんせん, 10000000 せんまん, 10^12 いっちょう.

#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;

NumberReadings readNumbers(const GeneratorContext& context) {
    const Fst digit = chars::digit();
    const Fst zero = kit::cross("0", "");

    std::vector<kit::MapEntry> oneToNine;
    std::vector<kit::MapEntry> tens;
    std::vector<kit::MapEntry> digitWords;
    for (const auto& entry : context.entries("digits.tsv")) {
        digitWords.push_back(entry);
        if (entry.in == "0") continue;
        oneToNine.push_back(entry);
        tens.push_back({entry.in, entry.in == "1" ? "じゅう" : entry.out + "じゅう"});
    }
    const Fst ones = kit::stringMap(oneToNine);
    const Fst tensWord = kit::stringMap(tens);
    const Fst hundredsWord = context.table("hundreds.tsv");
    const Fst thousandsWord = context.table("thousands.tsv");

    // Exactly four digits, "0000" reading nothing; and the first group of a number, one to
    // four digits without a leading zero.
    const Fst below100 = (zero | tensWord) + (zero | ones);
    const Fst below1000 = (zero | hundredsWord) + below100;
    const Fst group = (zero | thousandsWord) + below1000;
    const Fst leading = kit::unionOf({ones, tensWord + (zero | ones), hundredsWord + below100, thousandsWord + below1000});
    const auto withUnit = [&](const char* unit) {
        return kit::cross("0000", "") | (kit::compose(kit::difference(kit::repeat(digit, 4, 4), kit::accep("0000")), group) +
                                         kit::insert(unit));
    };
    // ちょう doubles the consonant after いち, はち and じゅう: いっちょう, はっちょう, じゅっちょう.
    const Fst doubled = kit::closure(kit::anyChar()) +
                        (kit::weighted(kit::cross("いち", "いっ") | kit::cross("はち", "はっ") | kit::cross("じゅう", "じゅっ"), -1.0F) |
                         kit::accep(""));
    const Fst positive = kit::unionOf({
        leading,
        leading + kit::insert("まん") + group,
        leading + kit::insert("おく") + withUnit("まん") + group,
        kit::compose(leading, doubled) + kit::insert("ちょう") + withUnit("おく") + withUnit("まん") + group,
    });

    NumberReadings numbers;
    numbers.cardinal = kit::optimize(kit::cross("0", "ゼロ") | positive);
    const Fst digitWord = kit::stringMap(digitWords);
    numbers.digits = kit::optimize(kit::plus(digitWord));
    numbers.integer = kit::optimize(numbers.cardinal | kit::weighted(numbers.digits, 1.0F));
    numbers.value = kit::optimize(kit::closure(kit::remove("0")) + numbers.cardinal);
    return numbers;
}

}  // namespace textnorm::grammars::ja
