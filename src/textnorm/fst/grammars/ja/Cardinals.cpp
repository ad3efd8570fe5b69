// Cardinals ("1,500", "3億5000万", "-5"), decimals ("3.14", "0.5") and fractions ("3/4").
//
//   tokens { cardinal { negative: "true" integer: "5" } }                 マイナスご
//   tokens { decimal { integer_part: "0" fractional_part: "5" } }         れいてんご
//   tokens { fraction { numerator: "3" denominator: "4" } }               よんぶんのさん

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

namespace {

Fst negativeField(const Japanese& ja) { return field("negative", kit::cross(kit::projectInput(ja.negativeSign), kit::accep("true"))); }

Fst readNegativeField() { return readField("negative", kit::cross("true", "マイナス")); }

}  // namespace

Fst cardinalFields(const Japanese& ja) { return kit::optional(negativeField(ja)) + field("integer", ja.integerDigits); }

Fst decimalFields(const Japanese& ja) {
    return kit::optional(negativeField(ja)) + field("integer_part", kit::plus(ja.digit)) + (kit::remove(".") | kit::remove("．")) +
           field("fractional_part", kit::plus(ja.digit));
}

Fst readCardinalFields(const Japanese& ja) { return kit::optional(readNegativeField()) + readField("integer", ja.numbers.integer); }

Fst readDecimalFields(const Japanese& ja) {
    const Fst whole = kit::weighted(kit::cross("0", "れい"), -1.0F) | ja.numbers.integer;
    return kit::optional(readNegativeField()) + readField("integer_part", whole) + kit::insert("てん") +
           readField("fractional_part", ja.numbers.digits);
}

ClassGrammar cardinals(const Japanese& ja) {
    const Fst slash = kit::remove("/") | kit::remove("／");
    const Fst fraction = field("numerator", kit::plus(ja.digit)) + slash + field("denominator", ja.anyWidth(kit::plus(kit::charRange(U'0', U'9'))));
    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(token(group("cardinal", field("integer", ja.integerDigits))), Weights::number),
        kit::weighted(token(group("cardinal", negativeField(ja) + field("integer", ja.integerDigits))), Weights::negative),
        kit::weighted(token(group("decimal", decimalFields(ja))), Weights::specific),
        kit::weighted(token(group("fraction", fraction)), Weights::specific),
    });
    grammar.verbalize = kit::unionOf({
        readToken(readGroup("cardinal", readCardinalFields(ja))),
        readToken(readGroup("decimal", readDecimalFields(ja))),
        // The denominator is said first; the driver renders the fields in that order too.
        readToken(readGroup("fraction", readField("denominator", ja.numbers.integer) + kit::insert("ぶんの") +
                                            readField("numerator", ja.numbers.integer))),
    });
    return grammar;
}

}  // namespace textnorm::grammars::ja
