// Clock times: "10:30", "8:05", "08:05:09", read with 点, 分 and 秒: 十点三十分, 八点零五分,
// 八点零五分九秒; on the hour the minutes are left out ("12:00" 十二点), 2 o'clock is 两点,
// hour 0 零点 and the end of the day "24:00" 二十四点.
//
//   tokens { time { hours: "10" minutes: "30" } }

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar times(const Chinese& zh) {
    const Fst digit = chars::digit();
    const Fst hours = zh.anyWidth(numbers::numberRange(0, 23, numbers::Padding::optional));
    const Fst sixty = zh.anyWidth(kit::charsOf("012345") + digit);
    const Fst colon = kit::remove(":") | kit::remove("：");
    const Fst zeros = zh.anyWidth(kit::accep("00"));
    const Fst endOfDay = field("hours", zh.anyWidth(kit::accep("24"))) + colon + field("minutes", zeros) +
                         kit::optional(colon + field("seconds", zeros));
    const Fst clock =
        (field("hours", hours) + colon + field("minutes", sixty) + kit::optional(colon + field("seconds", sixty))) | endOfDay;

    // "05" 零五, "30" 三十; "00" 零 where it is read.
    const Fst minutes = kit::compose(kit::accep("0") + chars::nonZeroDigit(), zh.numbers.digits) |
                        kit::compose(chars::nonZeroDigit() + digit, zh.numbers.cardinal);
    const Fst seconds = kit::compose(kit::remove("0") + digit, zh.numbers.cardinal) | kit::compose(chars::nonZeroDigit() + digit, zh.numbers.cardinal);
    const Fst hour = readField("hours", zh.numbers.counted + kit::insert("点"));
    const Fst reading = (hour + readField("minutes", (minutes + kit::insert("分")) | kit::cross("00", ""))) |
                        (hour + readField("minutes", (minutes | kit::cross("00", "零")) + kit::insert("分")) +
                         readField("seconds", seconds + kit::insert("秒")));
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("time", clock)), Weights::specific);
    grammar.verbalize = readToken(readGroup("time", reading));
    return grammar;
}

}  // namespace textnorm::grammars::zh
