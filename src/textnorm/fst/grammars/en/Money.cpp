// Amounts of money written after their currency: "$5", "$1.50", "€10", "$1.5 million", "$5M", and
// the first part of a compound, "$90-per-share" ninety dollar per-share.
// (An amount before its symbol, "5 €" or "50¢", is read as a measure.)
//
//   tokens { money { currency: "$" integer_part: "1" fractional_part: "50" } }   one dollar fifty cents
//   tokens { money { currency: "$" integer_part: "1" fractional_part: "5" quantity: "million" } }
//                                                           one point five million dollars
//
// The currency field comes first, so the verbalize grammar knows the unit's name before it
// reads the amount.

#include <map>

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

namespace {

std::map<std::string, std::string> tableOf(const English& en, const std::string& name) {
    std::map<std::string, std::string> table;
    for (const auto& entry : en.context.entries(name)) table[entry.in] = entry.out;
    return table;
}

// What one currency's amounts say: "one dollar", "two dollars fifty cents", "one point five
// dollars", "five million dollars".
Fst readAmounts(const English& en, const std::string& major, const std::string& majors, const std::string* minor,
                const std::string* minors) {
    const auto& n = en.numbers;
    const Fst notOne = kit::difference(kit::plus(en.digit), kit::accep("1"));
    const Fst whole = readField("integer_part", kit::cross("1", "one") + kit::insert(" " + major)) |
                      readField("integer_part", kit::compose(notOne, n.integer) + kit::insert(" " + majors));
    const Fst point = kit::optional(readField("integer_part", n.integer) + kit::insert(" ")) + kit::insert("point ") +
                      readField("fractional_part", n.digits);
    const Fst quantity = kit::insert(" ") + readField("quantity", kit::plus(en.letter));
    std::vector<Fst> forms{
        whole,
        kit::weighted(point + kit::insert(" " + majors), 0.5F),
        (readField("integer_part", n.integer) | point) + quantity + kit::insert(" " + majors),
    };
    if (minor != nullptr) {
        const Fst notZeroOne = kit::difference(en.digit + en.digit, kit::accep("00") | kit::accep("01"));
        const Fst cents = readField("fractional_part", kit::cross("01", "one") + kit::insert(" " + *minor)) |
                          readField("fractional_part", kit::compose(notZeroOne, n.twoDigits) + kit::insert(" " + *minors));
        const Fst notZero = kit::difference(kit::plus(en.digit), kit::accep("0"));
        const Fst wholeNotZero = kit::compose(kit::accep("integer_part: \"") + notZero + kit::accep("\" "), whole);
        forms.push_back(wholeNotZero + kit::insert(" ") + (cents | readField("fractional_part", kit::remove("00"))));
        forms.push_back(readField("integer_part", kit::remove("0")) + cents);
    }
    return kit::unionOf(forms);
}

}  // namespace

ClassGrammar money(const English& en) {
    const auto majors = tableOf(en, "currencies_major.tsv");
    const auto majorsPlural = tableOf(en, "currencies_major_plural.tsv");
    const auto minors = tableOf(en, "currencies_minor.tsv");
    const auto minorsPlural = tableOf(en, "currencies_minor_plural.tsv");

    const Fst amount = (field("integer_part", en.integerDigits) +
                        kit::optional(kit::remove(".") + field("fractional_part", kit::plus(en.digit)))) |
                       (kit::remove(".") + field("fractional_part", kit::plus(en.digit)));
    const Fst quantityWord = kit::stringMap({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
                                            {"trillion", "trillion"}});
    const Fst quantityLetter = kit::stringMap({{"K", "thousand"}, {"k", "thousand"}, {"M", "million"}, {"m", "million"},
                                              {"B", "billion"}, {"bn", "billion"}, {"T", "trillion"}});
    const Fst quantity = kit::optional((en.space + field("quantity", quantityWord)) | field("quantity", quantityLetter));

    std::vector<Fst> classify;
    std::vector<Fst> ranges;
    std::vector<Fst> verbalize;
    const Fst dash = kit::remove("-") | kit::remove("–");
    for (const auto& [symbol, major] : majors) {
        const Fst currency = fixedField("currency", symbol);
        classify.push_back(currency + kit::remove(symbol) + amount + quantity);
        // "$5-10" five to ten dollars: the currency is said once, after the range.
        ranges.push_back(kit::remove(symbol) + cardinalToken(en, en.integerDigits) + dash + wordToken("to") +
                         token(group("money", currency + kit::optional(kit::remove(symbol)) + amount + quantity)));
        const auto minor = minors.find(symbol);
        const bool hasMinor = minor != minors.end();
        verbalize.push_back(readFixedField("currency", symbol) +
                            readAmounts(en, major, majorsPlural.at(symbol), hasMinor ? &minor->second : nullptr,
                                        hasMinor ? &minorsPlural.at(symbol) : nullptr));
    }

    // An amount before a hyphen and a word is the first part of a compound, the currency in the
    // singular: "the $90-per-share bid" the ninety dollar per-share bid.
    std::vector<Fst> compounds;
    const Fst letters = kit::plus(en.letter);
    const Fst compoundWord = letters + kit::closure(kit::accep("-") + letters);
    for (const auto& [symbol, major] : majors) {
        compounds.push_back(kit::remove(symbol) + cardinalToken(en, en.integerDigits) + wordToken(major) + kit::remove("-") +
                            nameToken(compoundWord));
    }

    ClassGrammar grammar;
    const Fst amountToken = token(group("money", kit::unionOf(classify)));
    // A minus sign before the currency is said: "-$5" minus five dollars.
    grammar.classify = kit::weighted(amountToken | (en.negativeSign + wordToken("minus") + amountToken) | kit::unionOf(ranges) |
                                         kit::unionOf(compounds),
                                     Weights::number);
    grammar.verbalize = readToken(readGroup("money", kit::unionOf(verbalize)));
    return grammar;
}

}  // namespace textnorm::grammars::en
