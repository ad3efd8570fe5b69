// Measures: a number and a unit, "5 kg", "2.5km", "50%", "-5 °C", "60 mph", "16 GB", "5 €",
// "50¢", and ranges "5-10 kg". The number keeps its own tokens (see Cardinals.cpp); the unit
// follows as a measure token, marked singular after exactly "1".
//
//   "1 kg"    tokens { cardinal { integer: "1" } } tokens { measure { units: "kg" singular: "true" } }
//                                                                   one kilogram
//   "2.5 km"  cardinal 2, decimal 5, tokens { measure { units: "km" } }
//                                                                   two point five kilometers

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

namespace {

// Units written only against their number ("5s", "5h", "30°"): apart from it, the letter is
// more likely a word or an initial.
bool attachedOnly(const std::string& unit) {
    return unit == "°" || (unit.size() == 1 && unit != "%" && unit != "m" && unit != "g" && unit != "$");
}

}  // namespace

ClassGrammar measures(const English& en) {
    std::vector<Fst> attached;
    std::vector<Fst> spaced;
    for (const auto& entry : en.context.entries("measure_units_singular.tsv")) {
        attached.push_back(kit::accep(entry.in));
        if (!attachedOnly(entry.in)) spaced.push_back(kit::accep(entry.in));
    }
    const Fst units = field("units", kit::unionOf(attached)) | (en.space + field("units", kit::unionOf(spaced)));
    const NumberTokens numbers = numberTokens(en);
    // A letter against a number of five or more digits is no unit but a suffix of a code or a
    // constant: "200112L".
    const Fst anyText = kit::closure(kit::anyChar());
    const Fst longNumberAndLetter = anyText + kit::repeat(en.digit, 5, 5) + kit::closure(en.digit) + en.letter;
    const Fst measure = kit::compose(kit::difference(anyText, longNumberAndLetter),
                                     (numbers.exactlyOne + token(group("measure", units + fixedField("singular", "true")))) |
                                         (numbers.notOne + token(group("measure", units))));
    const Fst dash = kit::remove("-") | kit::remove("–");
    const Fst range = cardinalToken(en, en.integerDigits) + dash + wordToken("to") + cardinalToken(en, en.integerDigits) +
                      token(group("measure", units));

    // "50%-60%": both ends with their sign.
    const Fst percent = cardinalToken(en, en.integerDigits) + token(group("measure", field("units", kit::accep("%"))));
    const Fst percentRange = percent + dash + wordToken("to") + percent;

    // A unit written with a stop that ends the sentence keeps it, before a capitalized word or at
    // the end of the text: "It weighs 12 oz. Then" twelve ounces. Then.
    std::vector<Fst> dotted;
    for (const auto& entry : en.context.entries("measure_units_singular.tsv")) {
        if (entry.in.size() > 1 && entry.in.back() == '.') dotted.push_back(kit::accep(entry.in));
    }
    const Fst dottedUnits = kit::optional(en.space) + field("units", kit::unionOf(dotted));
    const Fst dottedMeasure = ((numbers.exactlyOne + token(group("measure", dottedUnits + fixedField("singular", "true")))) |
                               (numbers.notOne + token(group("measure", dottedUnits)))) +
                              wordToken(".");
    const Fst nextSentence = kit::charRange(U'A', U'Z') + kit::plus(kit::charRange(U'a', U'z'));

    ClassGrammar grammar;
    grammar.classify = kit::weighted(measure, Weights::number) | kit::weighted(range | percentRange, Weights::number) |
                       kit::weighted(dottedMeasure + en.space + nameToken(nextSentence), Weights::number + Weights::word - 0.05F);
    grammar.textEnd = kit::weighted(dottedMeasure, Weights::number - 0.05F);
    grammar.verbalize = readToken(readGroup(
        "measure", (readField("units", en.context.table("measure_units_singular.tsv")) + readFixedField("singular", "true")) |
                       readField("units", en.context.table("measure_units_plural.tsv"))));
    return grammar;
}

}  // namespace textnorm::grammars::en
