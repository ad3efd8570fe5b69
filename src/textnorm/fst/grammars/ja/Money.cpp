// Money: a currency sign before an amount ("¥1,500", "$5", "$1.50", "€3"), read amount first
// with the currency as its counter: せんごひゃくえん, ごドル, いちドルごじゅっセント, さんユーロ.
// Amounts written after their number ("1500円", "5ドル") are counted units.
//
//   tokens { money { currency: "USD" integer_part: "1" fractional_part: "50" } }

#include <map>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar money(const Japanese& ja) {
    const Fst amount = field("integer_part", ja.integerDigits) +
                       kit::optional((kit::remove(".") | kit::remove("．")) + field("fractional_part", kit::plus(ja.digit)));
    const Fst classify = token(group("money", field("currency", ja.context.table("currency_symbols.tsv")) +
                                                  kit::closure(kit::remove(" ")) + amount));

    std::map<std::string, std::string> minor;
    for (const auto& entry : ja.context.entries("currencies_minor.tsv")) minor[entry.in] = entry.out;
    const Fst digit = chars::digit();
    const Fst twoDigits = digit + digit;
    const std::string mark(counterMark);
    std::vector<Fst> readings;
    for (const auto& entry : ja.context.entries("currencies.tsv")) {
        const std::string& code = entry.in;
        const std::string& unit = entry.out;
        const Fst whole = readField("integer_part", ja.numbers.integer) + kit::insert(mark + unit);
        // Decimals of a currency with hundredths: other than two places.
        const Fst places = minor.count(code) != 0 ? kit::difference(kit::plus(digit), twoDigits) : kit::plus(digit);
        const Fst decimal = readField("integer_part", ja.numbers.integer) + kit::insert("てん") +
                            readField("fractional_part", kit::compose(places, ja.numbers.digits)) + kit::insert(std::string(plainMark) + unit);
        Fst amounts = whole | decimal;
        if (minor.count(code) != 0) {
            // Two decimal places are hundredths: "00" reads nothing.
            const Fst cents =
                kit::compose(kit::difference(twoDigits, kit::accep("00")), ja.numbers.value) + kit::insert(mark + minor.at(code));
            amounts = amounts | (whole + readField("fractional_part", cents | kit::cross("00", ""))) |
                      kit::weighted(readField("integer_part", kit::remove("0")) + readField("fractional_part", cents), -1.0F);
        }
        readings.push_back(readField("currency", kit::remove(code)) + amounts);
    }
    ClassGrammar grammar;
    grammar.classify = kit::weighted(classify, Weights::money);
    grammar.verbalize = readToken(readGroup("money", kit::unionOf(readings)));
    return grammar;
}

}  // namespace textnorm::grammars::ja
