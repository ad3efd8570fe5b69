// Dates: "2024年3月4日" (or 4号), "2024年3月", "3月4日", "3月", "2024/3/4", "2024-03-04", "2024.3.4", the year
// last ("12/25/2024", "25/12/2024", "1/1/99": the month first where either could be) and a year
// alone ("2024年") or two years apart by a dash ("2023-2024年"), read with the year digit by
// digit and month and day as numbers: 二零二四年三月四日, 九九年一月一日.
// A day written with 号 is read 日, as the Mandarin front end's own number normalizer reads it.
// Between points the year may come last ("15.6.2001"), and an ISO date may sign its year
// ("-0001-12-31" 负零零零一年十二月三十一日).
//
//   tokens { date { year: "2024" month: "3" day: "4" } }

#include <utility>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar dates(const Chinese& zh) {
    const Fst digit = chars::digit();
    const Fst nonZero = chars::nonZeroDigit();
    // Months and days lose a leading zero.
    const Fst month = zh.anyWidth(numbers::numberRange(1, 12, numbers::Padding::optional));
    const Fst day = zh.anyWidth(numbers::numberRange(1, 31, numbers::Padding::optional));
    const Fst year = zh.anyWidth(nonZero + kit::repeat(digit, 3, 3));
    // Text that mixes scripts may space the digits: "2024 年 3 月 4 日".
    const Fst spaces = kit::closure(kit::remove(" ") | kit::remove("\u3000"));
    const Fst yearField = field("year", year) + spaces + kit::remove("年");
    const Fst monthField = field("month", month) + spaces + kit::remove("月");
    const Fst dayField = field("day", day) + spaces + (kit::remove("日") | kit::remove("号"));

    std::vector<Fst> forms{yearField + spaces + monthField + spaces + dayField, yearField + spaces + monthField, yearField,
                           monthField + spaces + dayField, monthField};
    for (const char* separator : {"/", "-", ".", "／", "－", "．"}) {
        const Fst apart = kit::remove(separator);
        forms.push_back(field("year", year) + apart + field("month", month) + apart + field("day", day));
    }
    // The year last, of four digits, or of two after slashes; the driver finds the order the
    // reading takes.
    const Fst lateDay = zh.anyWidth(numbers::numberRange(13, 31));
    const Fst twoDigits = zh.anyWidth(kit::repeat(digit, 2, 2));
    const Fst slashes = kit::remove("/") | kit::remove("／");
    const Fst dashes = kit::remove("-") | kit::remove("－");
    for (const auto& [apart, lastYear] :
         {std::pair{slashes, field("year", year | twoDigits)}, std::pair{dashes, field("year", year)}}) {
        forms.push_back(field("month", month) + apart + field("day", day) + apart + lastYear);
        forms.push_back(field("day", lateDay) + apart + field("month", month) + apart + lastYear);
    }

    // Between points the day comes first, as Europe writes it: "15.6.2001".
    const Fst points = kit::remove(".") | kit::remove("．");
    forms.push_back(field("day", day) + points + field("month", month) + points + field("year", year));

    // Years from and to: "2023-2024年" 二零二三年到二零二四年.
    const Fst dash = kit::remove("-") | kit::remove("~") | kit::remove("〜") | kit::remove("～") | kit::remove("–");
    const Fst years = token(group("date", field("year", year))) + dash + nameToken(kit::insert("到")) + token(group("date", yearField));
    // A year before the common era or past 9999, signed, in the ISO form: "-0001-12-31".
    const Fst sign = field("negative", kit::cross(kit::projectInput(zh.negativeSign), kit::accep("true"))) |
                     field("positive", kit::cross(kit::projectInput(zh.plusSign), kit::accep("true")));
    const Fst signedYear = sign + field("year", zh.anyWidth(kit::repeat(digit, 4, 4) + kit::closure(digit))) + kit::remove("-") +
                           field("month", month) + kit::remove("-") + field("day", day);
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("date", kit::unionOf(forms) | signedYear)) | years, Weights::date);
    const Fst readMonthAndDay = readField("month", zh.numbers.cardinal + kit::insert("月")) +
                                kit::optional(readField("day", zh.numbers.cardinal + kit::insert("日")));
    grammar.verbalize = readToken(readGroup(
        "date", (kit::optional(readSignField()) + readField("year", zh.numbers.digits + kit::insert("年")) + kit::optional(readMonthAndDay)) |
                    readMonthAndDay));
    return grammar;
}

}  // namespace textnorm::grammars::zh
