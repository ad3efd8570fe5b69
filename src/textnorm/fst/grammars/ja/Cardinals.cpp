// Cardinals ("1,500", "3億5000万", "-5", "+5"), decimals ("3.14", "0.5", "13,333.33"), fractions
// ("3/4"), three or more numbers joined by points, as sections and versions are written
// ("3.1.2"), or by slashes ("1/2/3", neither a fraction nor a date: いち/に/さん), English
// ordinals ("1st" だいいち) and powers of ten ("6.5E-5").
//
//   tokens { cardinal { negative: "true" integer: "5" } }                 マイナスご
//   tokens { cardinal { positive: "true" integer: "5" } }                 プラスご
//   tokens { decimal { integer_part: "0" fractional_part: "5" } }         れいてんご
//   tokens { fraction { numerator: "3" denominator: "4" } }               よんぶんのさん
//   tokens { cardinal { integer: "3" } } tokens { name: "てん" } …          さんてんいちてんに

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

namespace {

// A minus or a plus sign before the number, each said.
Fst signField(const Japanese& ja) {
    return field("negative", kit::cross(kit::projectInput(ja.negativeSign), kit::accep("true"))) |
           field("positive", kit::cross(kit::projectInput(ja.plusSign), kit::accep("true")));
}

Fst readSignField() { return readField("negative", kit::cross("true", "マイナス")) | readField("positive", kit::cross("true", "プラス")); }

}  // namespace

Fst cardinalFields(const Japanese& ja) { return kit::optional(signField(ja)) + field("integer", ja.integerDigits); }

Fst decimalFields(const Japanese& ja) {
    return kit::optional(signField(ja)) + field("integer_part", ja.wholeDigits) + (kit::remove(".") | kit::remove("．")) +
           field("fractional_part", kit::plus(ja.digit));
}

Fst readCardinalFields(const Japanese& ja) { return kit::optional(readSignField()) + readField("integer", ja.numbers.integer); }

Fst readDecimalFields(const Japanese& ja) {
    const Fst whole = kit::weighted(kit::cross("0", "れい"), -1.0F) | ja.numbers.integer;
    return kit::optional(readSignField()) + readField("integer_part", whole) + kit::insert("てん") +
           readField("fractional_part", ja.numbers.digits);
}

ClassGrammar cardinals(const Japanese& ja) {
    const Fst slash = kit::remove("/") | kit::remove("／");
    const Fst fraction = field("numerator", kit::plus(ja.digit)) + slash + field("denominator", ja.anyWidth(kit::plus(kit::charRange(U'0', U'9'))));
    // Numbers joined by points (read てん) or slashes (kept), three or more.
    const Fst part = token(group("cardinal", field("integer", kit::plus(ja.digit))));
    const auto joined = [&](const Fst& mark, const Fst& spoken) {
        const Fst next = mark + nameToken(spoken) + part;
        return part + next + kit::plus(next);
    };
    const Fst dotted = joined(kit::remove(".") | kit::remove("．"), kit::insert("てん"));
    const Fst slashed = joined(slash, kit::insert("/"));
    // An English ordinal ending is said as 第: "1st" だいいち.
    const Fst ordinal = token(group("ordinal", field("integer", ja.integerDigits))) +
                        (kit::remove("st") | kit::remove("nd") | kit::remove("rd") | kit::remove("th"));
    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(token(group("cardinal", field("integer", ja.integerDigits))), Weights::number),
        kit::weighted(token(group("cardinal", signField(ja) + field("integer", ja.integerDigits))), Weights::negative),
        kit::weighted(token(group("decimal", decimalFields(ja))), Weights::specific),
        kit::weighted(token(group("fraction", fraction)), Weights::specific),
        kit::weighted(dotted | slashed | ordinal, Weights::specific),
    });
    grammar.verbalize = kit::unionOf({
        readToken(readGroup("cardinal", readCardinalFields(ja))),
        readToken(readGroup("decimal", readDecimalFields(ja))),
        // The denominator is said first; the driver renders the fields in that order too.
        readToken(readGroup("fraction", readField("denominator", ja.numbers.integer) + kit::insert("ぶんの") +
                                            readField("numerator", ja.numbers.integer))),
        readToken(readGroup("ordinal", kit::insert("だい") + readField("integer", ja.numbers.integer))),
    });
    return grammar;
}

Fst powersOfTen(const Japanese& ja) {
    // A point in the number or a sign in the exponent tells it from a word of hexadecimal digits
    // ("13e1").
    const Fst e = kit::remove("e") | kit::remove("E");
    const Fst integer = token(group("cardinal", kit::optional(signField(ja)) + field("integer", ja.wholeDigits)));
    const Fst decimal = token(group("decimal", decimalFields(ja)));
    const Fst exponent = token(group("cardinal", kit::optional(signField(ja)) + field("integer", kit::plus(ja.digit))));
    const Fst signedExponent = token(group("cardinal", signField(ja) + field("integer", kit::plus(ja.digit))));
    const Fst times = nameToken(kit::insert("かけるじゅうの"));
    const Fst power = nameToken(kit::insert("じょう"));
    return kit::weighted((decimal + e + times + exponent + power) | (integer + e + times + signedExponent + power), Weights::specific);
}

}  // namespace textnorm::grammars::ja
