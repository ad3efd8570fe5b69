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

// Decimal points that are versions, not dates: «5.0 bis 6.4.» is not the 6th of April, nor
// «Version 6.4.».
Fst versions() {
    const Fst version = tags::token(tags::group("decimal", pointDecimalFields()));
    const Fst word = tags::nameToken(kit::unionOf({kit::accep("bis"), kit::accep("und"), kit::accep("oder"), kit::accep("auf"),
                                                   kit::accep("zu")}));
    const Fst dash = tags::nameToken(kit::cross(kit::accep("-") | kit::accep("–"), kit::accep("bis")));
    const Fst between = (chars::dropSpaces() + word + chars::dropSpaces()) |
                        (chars::dropOptionalSpaces() + dash + chars::dropOptionalSpaces());
    std::vector<Fst> names;
    for (const char* name : {"Version", "Versionen", "Release", "Update", "Firmware", "Kernel", "Linux", "Debian", "Ubuntu",
                             "Python", "Perl", "Java", "Android", "Windows", "glibc", "Dpkg", "dpkg"}) {
        names.push_back(kit::accep(name));
    }
    const Fst announcing = tags::nameToken(kit::unionOf(names));
    // The full stop after it, which a date would take, as a mark of its own.
    const Fst stop = kit::optional(tags::nameToken(kit::accep(".")));
    return kit::optimize(kit::unionOf({version + between + version + stop,
                                       announcing + chars::dropSpaces() + ((version + stop) | classes::dottedNumbers("Punkt"))}));
}

}  // namespace

Fst readPointDecimalFields() { return classes::readPointDecimalFields("minus", "Punkt", numberWords(), digitWords()); }

Fst readDecimalFields() {
    const Fst negative = tags::readField("negative", kit::cross("true", "minus "));
    return kit::optimize(kit::optional(negative) + tags::readField("integer_part", numberWords()) +
                         kit::insert(" Komma ") + tags::readField("fractional_part", digitWords()));
}

ClassGrammar decimal(const GeneratorContext&) {
    const Fst plain = tags::token(tags::group("decimal", decimalFields()));
    const Fst withQuantity = tags::token(tags::group(
        "decimal", decimalFields() + chars::dropOptionalSpaces() + tags::field("quantity", quantity())));
    const Fst notOne = kit::difference(numbers::integerDigits(maxDigits), kit::accep("1"));
    const Fst integerQuantity = tags::token(tags::group(
        "decimal", kit::optional(tags::negativeSign()) + tags::field("integer_part", kit::compose(writtenInteger(), notOne)) +
                       chars::dropOptionalSpaces() + tags::field("quantity", quantity())));
    const Fst oneQuantity =
        tags::nameToken(kit::remove("1") + chars::dropOptionalSpaces() +
                        kit::stringMap({{"Mio.", "eine Million"}, {"Million", "eine Million"}, {"Mrd.", "eine Milliarde"},
                                        {"Milliarde", "eine Milliarde"}, {"Billion", "eine Billion"}}));
    const Fst point = kit::weighted(tags::token(tags::group("decimal", pointDecimalFields())), 0.5F);

    const Fst negative = tags::readField("negative", kit::cross("true", "minus "));
    const Fst verbalize = tags::readGroup("decimal", readDecimalFields() + kit::optional(kit::insert(" ") +
                                                                                         tags::readField("quantity", kit::plus(chars::letter())))) |
                          tags::readGroup("decimal", kit::optional(negative) + tags::readField("integer_part", numberWords()) +
                                                         tags::readField("quantity", kit::insert(" ") + kit::plus(chars::letter()))) |
                          tags::readGroup("decimal", readPointDecimalFields());
    return {{plain, withQuantity, integerQuantity, oneQuantity, point, versions()},
            verbalize,
            {classes::endingSentence(withQuantity | integerQuantity | oneQuantity)}};
}

}  // namespace textnorm::grammars::de
