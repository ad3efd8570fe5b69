// A number and the measure word or unit after it ("2个", "2 个", "3000元", "5kg", "2.5 km", "-3℃"), and
// percentages ("50%", "12.5％", "100%" 百分之百). Before a measure word or unit a leading 二 is 两: 两个,
// 两千元, 两公斤; but 二摄氏度. Units in Latin letters are read in hanzi (data/units.tsv);
// measure words are copied. A percentage is read 百分之 first: 百分之五十, 负百分之三, 正百分之百.
//
//   tokens { cardinal { integer: "2" } units: "个" }          两个
//   tokens { cardinal { integer: "2" fractional_part: "5" } units: "km" }

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar counted(const Chinese& zh) {
    const Fst cardinal = group("cardinal", cardinalFields(zh));
    const Fst decimal = group("cardinal", decimalFields(zh));
    const Fst space = kit::closure(kit::remove(" ") | kit::remove("\u3000"));
    const Fst percent = kit::accep("%") | kit::cross("％", "%");
    const Fst classify = kit::unionOf({
        (cardinal | decimal) + space + field("units", zh.measureWords),
        (cardinal | decimal) + space + field("units", zh.units | zh.plainUnits | percent),
    });

    const Fst readCardinal = readGroup("cardinal", readCardinalFields(zh.numbers.counted));
    const Fst readPlainCardinal = readGroup("cardinal", readCardinalFields(zh.numbers.integer));
    const Fst readDecimal = readGroup("cardinal", readDecimalFields(zh));
    // 100% is 百分之百.
    const Fst percentCardinal =
        readGroup("cardinal", kit::optional(readSignField()) + kit::insert("百分之") +
                                  readField("integer", kit::weighted(kit::cross("100", "百"), -1.0F) | zh.numbers.integer));
    const Fst percentDecimal =
        readGroup("cardinal", kit::optional(readSignField()) + kit::insert("百分之") + readField("integer", zh.numbers.integer) +
                                 readField("fractional_part", kit::insert("点") + zh.numbers.digits));
    const Fst verbalize = kit::unionOf({
        (readCardinal | readDecimal) + readField("units", zh.measureWords | zh.unitWords),
        (readPlainCardinal | readDecimal) + readField("units", zh.plainUnitWords),
        // The sign is read before the number (the driver renders the fields in that order too,
        // as for a fraction's denominator), so that this reader leaves every other number at once.
        readField("units", kit::remove("%")) + (percentCardinal | percentDecimal),
    });
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(classify), Weights::counted);
    grammar.verbalize = readToken(verbalize);
    return grammar;
}

}  // namespace textnorm::grammars::zh
