// Money: a currency sign or abbreviation before an amount ("₹450", "Rs. 1,500/-", "₹12.50",
// "₹5 लाख", "$1.25"), read amount first: चार सौ पचास रुपये, एक हज़ार पाँच सौ रुपये, बारह
// रुपये पचास पैसे, पाँच लाख रुपये, एक डॉलर पच्चीस सेंट.
//
//   tokens { money { currency: "INR" integer_part: "12" fractional_part: "50" } }
//   tokens { money { currency: "INR" integer_part: "5" quantity: "लाख" } }
//
// Two decimal places are the hundredths of the currency (पैसे, सेंट, पेंस); other decimals and
// amounts with a scale word read as decimals of the main unit. "एक" takes the singular where
// Hindi has one: एक रुपया, एक पैसा.

#include <map>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

namespace {

std::map<std::string, std::string> tableOf(const Hindi& hi, const std::string& name) {
    std::map<std::string, std::string> table;
    for (const auto& entry : hi.context.entries(name)) table[entry.in] = entry.out;
    return table;
}

}  // namespace

ClassGrammar money(const Hindi& hi) {
    const Fst amount =
        field("integer_part", hi.integerDigits) + kit::optional(kit::remove(".") + field("fractional_part", kit::plus(hi.digit)));
    const Fst scale = kit::optional(hi.space + field("quantity", hi.context.table("scales.tsv")));
    const Fst money = token(group("money", field("currency", hi.context.table("currency_symbols.tsv")) + hi.optionalSpace + amount +
                                              scale + kit::optional(kit::remove("/-"))));

    const auto major = tableOf(hi, "currencies.tsv");
    const auto majorOne = tableOf(hi, "currencies_one.tsv");
    const auto minor = tableOf(hi, "currencies_minor.tsv");
    const auto minorOne = tableOf(hi, "currencies_minor_one.tsv");
    const NumberReadings& numbers = hi.numbers;
    const Fst digit = chars::digit();
    const Fst twoDigits = digit + digit;
    const Fst notTwoDigits = kit::difference(kit::plus(digit), twoDigits);
    // "01" to "99" as their value.
    const Fst hundredths = kit::compose((kit::remove("0") + chars::nonZeroDigit()) | (chars::nonZeroDigit() + digit), numbers.upTo99);
    const Fst notOne = kit::difference(kit::plus(digit), kit::accep("1"));

    std::vector<Fst> readings;
    for (const auto& [code, plural] : major) {
        const auto one = majorOne.count(code) != 0 ? majorOne.at(code) : plural;
        const Fst integer = readField("integer_part", kit::cross("1", "एक") + kit::insert(" " + one)) |
                            readField("integer_part", kit::compose(notOne, numbers.integer) + kit::insert(" " + plural));
        const Fst decimal = readField("integer_part", numbers.integer) + kit::insert(" दशमलव ") +
                            readField("fractional_part", kit::compose(notTwoDigits, numbers.digits)) + kit::insert(" " + plural);
        const Fst scaled = readField("integer_part", numbers.integer) +
                           kit::optional(kit::insert(" दशमलव ") + readField("fractional_part", numbers.digits)) +
                           kit::insert(" ") + readField("quantity", kit::closure(kit::anyChar())) + kit::insert(" " + plural);
        Fst amounts = kit::unionOf({integer + kit::optional(readField("fractional_part", kit::cross("00", ""))), decimal, scaled});
        if (minor.count(code) != 0) {
            const auto cents = minor.at(code);
            const auto cent = minorOne.count(code) != 0 ? minorOne.at(code) : cents;
            const Fst fraction = kit::cross("01", "एक " + cent) |
                                 (kit::compose(kit::difference(twoDigits, kit::accep("01") | kit::accep("00")), hundredths) +
                                  kit::insert(" " + cents));
            amounts = amounts | (integer + kit::insert(" ") + readField("fractional_part", fraction)) |
                      kit::weighted(readField("integer_part", kit::remove("0")) + readField("fractional_part", fraction), -1.0F);
        }
        readings.push_back(readField("currency", kit::remove(code)) + amounts);
    }

    ClassGrammar grammar;
    grammar.classify = kit::weighted(money, Weights::specific);
    grammar.verbalize = readToken(readGroup("money", kit::unionOf(readings)));
    return grammar;
}

}  // namespace textnorm::grammars::hi
