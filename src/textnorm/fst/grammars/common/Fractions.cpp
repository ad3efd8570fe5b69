/*
 * Builds the classify transducer that turns slash fractions and fraction characters, alone or
 * after a whole number, into the fields of a number token. A slash fraction has two readings:
 * alone, its numerator fills the number field, while after a whole number that field holds the
 * whole number and the numerator moves into the fraction group.
 */
#include "textnorm/fst/grammars/common/Fractions.hpp"

#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::fractions {

namespace kit = grammarkit;

namespace {

Fst vulgarFractions() {
    return kit::stringMap({{"½", "numerator: \"1\" denominator: \"2\" "},
                           {"⅓", "numerator: \"1\" denominator: \"3\" "},
                           {"⅔", "numerator: \"2\" denominator: \"3\" "},
                           {"¼", "numerator: \"1\" denominator: \"4\" "},
                           {"¾", "numerator: \"3\" denominator: \"4\" "},
                           {"⅕", "numerator: \"1\" denominator: \"5\" "},
                           {"⅛", "numerator: \"1\" denominator: \"8\" "},
                           {"⅜", "numerator: \"3\" denominator: \"8\" "},
                           {"⅝", "numerator: \"5\" denominator: \"8\" "},
                           {"⅞", "numerator: \"7\" denominator: \"8\" "}});
}

}  // namespace

Fst fractionFields(const Fst& writtenInteger, int denominatorDigits) {
    // Taking away 0 and 1 leaves 2 and up, and since integerDigits takes no leading zero, «1/02»
    // finds no path.
    const Fst denominator = kit::difference(numbers::integerDigits(denominatorDigits), kit::accep("0") | kit::accep("1"));
    const Fst slash = kit::remove(kit::charsOf("/⁄"));
    const Fst one = tags::field("number", kit::accep("1")) + slash + tags::group("fraction", tags::field("denominator", denominator));
    // A numerator of 0 goes this way too, so «0/4» is marked plural just as «3/4» is; only 1 takes
    // the other branch.
    const Fst several = tags::field("number", kit::difference(numbers::integerDigits(3), kit::accep("1"))) + slash +
                        tags::group("fraction", tags::field("denominator", denominator) + tags::fixedField("plural", "true"));
    const Fst number = one | several;
    const Fst written = tags::field("numerator", numbers::integerDigits(3)) + slash + tags::field("denominator", denominator);
    const Fst whole = tags::field("number", writtenInteger);
    // The white space is required before a written fraction because «21/3» would otherwise also
    // read as 2 and 1/3.
    return kit::optimize(kit::unionOf({number, tags::group("fraction", vulgarFractions()),
                                       whole + kit::remove(kit::plus(kit::accep(" "))) + tags::group("fraction", written),
                                       whole + tags::group("fraction", vulgarFractions())}));
}

}  // namespace textnorm::grammars::fractions
