// Money: a currency sign before an amount ("¥12.50", "$5", "€0.5", "RMB 100"), read amount
// first with the currency after it. Yuan are read in 元, 角 and 分: "¥12.50" 十二元五角,
// "¥3.05" 三元零五分, "¥0.5" 五角; other currencies with a decimal point: "$1.50" 一点五美元.
// Trailing zeros after the point are not read. Amounts written before their unit ("1500元")
// are counted numbers.
//
//   tokens { money { currency: "CNY" integer_part: "12" fractional_part: "50" } }

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar money(const Chinese& zh) {
    const Fst amount =
        field("integer_part", zh.integerDigits) + kit::optional(zh.point + field("fractional_part", kit::plus(zh.digit)));
    const Fst classify = token(group("money", field("currency", zh.context.table("currency_symbols.tsv")) +
                                                  kit::closure(kit::remove(" ")) + amount));

    const Fst digit = chars::digit();
    const Fst one = kit::compose(chars::nonZeroDigit(), zh.numbers.digits);
    const Fst drop = kit::cross("0", "");
    // The digits after the point without their trailing zeros (at least one digit is not zero).
    const Fst fraction = kit::compose(kit::closure(digit) + chars::nonZeroDigit(), zh.numbers.digits) + kit::closure(drop);
    const Fst noFraction = readField("fractional_part", kit::plus(drop));
    // 角 and 分: "50" 五角, "55" 五角五分, "05" 零五分 after 元 and 五分 alone.
    const Fst jiao = one + kit::insert("角");
    const Fst fen = one + kit::insert("分");
    const Fst centsAfterYuan = (jiao + kit::optional(drop | fen)) | (drop + kit::optional(drop | (kit::insert("零") + fen)));
    const Fst centsAlone = (jiao + kit::optional(drop | fen)) | (drop + fen);
    std::vector<Fst> readings;
    for (const auto& entry : zh.context.entries("currencies.tsv")) {
        const std::string& code = entry.in;
        const std::string& unit = entry.out;
        const Fst whole = readField("integer_part", zh.numbers.counted) + kit::insert(unit);
        const Fst decimal = readField("integer_part", zh.numbers.integer) + readField("fractional_part", kit::insert("点") + fraction) +
                            kit::insert(unit);
        Fst amounts = (whole + kit::optional(noFraction)) | decimal;
        if (code == "CNY") {
            // Cents take 角 and 分 instead of a decimal point; an amount of no 元 says none.
            amounts = (whole + kit::optional(readField("fractional_part", centsAfterYuan))) |
                      kit::weighted(readField("integer_part", kit::remove("0")) + readField("fractional_part", centsAlone), -1.0F) |
                      kit::weighted(decimal, 1.0F);
        }
        readings.push_back(readField("currency", kit::remove(code)) + amounts);
    }
    ClassGrammar grammar;
    grammar.classify = kit::weighted(classify, Weights::money);
    grammar.verbalize = readToken(readGroup("money", kit::unionOf(readings)));
    return grammar;
}

}  // namespace textnorm::grammars::zh
