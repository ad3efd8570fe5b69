// Decimal numbers: «3,14» → «drei Komma eins vier», «-0,5», «1.234,5»; a quantity after them
// («1,5 Mio.» → «eins Komma fünf Millionen»); and a decimal point where the number cannot be
// a thousands group or a time («Version 2.0» → «zwei Punkt null»).

#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

Fst quantity() {
    return kit::stringMap({{"Mio.", "Millionen"},
                           {"Millionen", "Millionen"},
                           {"Mrd.", "Milliarden"},
                           {"Milliarden", "Milliarden"},
                           {"Billionen", "Billionen"},
                           {"Tsd.", "tausend"}});
}

// Two versions joined by «bis», «und» or a dash are no dates: «5.0 bis 6.4.» is not the 6th of
// April. (A number below one is a decimal: «0.123 und 2.5 Punkte».)
Fst versions() {
    const Fst fromOne = chars::nonZeroDigit() + kit::closure(kit::anyChar());
    const Fst version = kit::compose(fromOne, tags::token(classes::versionFields()));
    const Fst word = tags::nameToken(kit::unionOf({kit::accep("bis"), kit::accep("und"), kit::accep("oder"), kit::accep("auf"),
                                                   kit::accep("zu")}));
    const Fst dash = tags::nameToken(kit::cross(kit::accep("-") | kit::accep("–"), kit::accep("bis")));
    const Fst between = (chars::dropSpaces() + word + chars::dropSpaces()) |
                        (chars::dropOptionalSpaces() + dash + chars::dropOptionalSpaces());
    // The full stop after it, which a date would take, as a mark of its own.
    const Fst stop = kit::optional(tags::nameToken(kit::accep(".")));
    return kit::optimize(version + between + version + stop);
}

}  // namespace

Fst readCommaFraction() { return kit::insert(" Komma ") + tags::readField("fractional_part", digitWords()); }

Fst readPointFraction() { return classes::readPointFraction("Punkt", digitWords()); }

ClassGrammar decimal(const GeneratorContext&) {
    ClassGrammar decimals = classes::decimals({.reading = "number",
                                               .readComma = readCommaFraction(),
                                               .readPoint = readPointFraction(),
                                               .numberWords = numberWords(),
                                               .outOf = "von",
                                               .timesTenToThe = "mal zehn hoch",
                                               .minus = "minus"});
    const Fst withQuantity =
        tags::token(classes::commaDecimalFields("decimal", chars::dropOptionalSpaces() + tags::field("quantity", quantity())));
    const Fst notOne = kit::difference(numbers::integerDigits(maxDigits), kit::accep("1"));
    const Fst integerQuantity = tags::token(kit::optional(tags::negativeSign()) +
                                            classes::numberField(kit::compose(writtenInteger(), notOne)) +
                                            tags::group("decimal", chars::dropOptionalSpaces() + tags::field("quantity", quantity())));
    // «1 Mio.» eine Million: the count agrees with the feminine quantity.
    const Fst oneQuantity = tags::token(
        classes::numberField(kit::accep("1")) +
        tags::group("decimal", tags::fixedField("gender", "feminine") + chars::dropOptionalSpaces() +
                                   tags::field("quantity", kit::stringMap({{"Mio.", "Million"}, {"Million", "Million"},
                                                                           {"Mrd.", "Milliarde"}, {"Milliarde", "Milliarde"},
                                                                           {"Billion", "Billion"}}))));
    decimals.pieces.insert(decimals.pieces.end(), {withQuantity, integerQuantity, oneQuantity, versions()});
    decimals.stops.push_back(classes::endingSentence(withQuantity | integerQuantity | oneQuantity));
    const Fst readQuantity = kit::insert(" ") + tags::readField("quantity", kit::plus(chars::letter()));
    decimals.tails.push_back({"number", tags::readGroup("decimal", readCommaFraction() + readQuantity)});
    decimals.tails.push_back({"number", tags::readGroup("decimal", kit::optional(readGender()) + readQuantity)});
    return decimals;
}

}  // namespace textnorm::grammars::de
