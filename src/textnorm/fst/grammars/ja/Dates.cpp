// Dates: "2024年3月4日", "2024年3月", "3月4日", "2024/3/4", "2024-03-04", "2024.3.4", the year
// last ("12/25/2024", "25/12/2024", "1/1/99": the month first where either could be), read
// with the counters 年, 月 and 日: にせんにじゅうよねんさんがつよっか; the first of a month is
// ついたち. A year alone ("2024年") is a counted unit. An ISO date may sign its year
// ("-0001-12-31").
//
//   tokens { date { year: "2024" month: "3" day: "4" } }

#include <utility>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar dates(const Japanese& ja) {
    const Fst digit = chars::digit();
    const Fst nonZero = chars::nonZeroDigit();
    // Months and days lose a leading zero.
    const Fst month = ja.anyWidth(numbers::numberRange(1, 12, numbers::Padding::optional));
    const Fst day = ja.anyWidth(numbers::numberRange(1, 31, numbers::Padding::optional));
    const Fst year = ja.anyWidth(nonZero + kit::repeat(digit, 0, 3));
    const Fst fullYear = ja.anyWidth(nonZero + kit::repeat(digit, 3, 3));
    const Fst yearField = field("year", year) + kit::remove("年");
    const Fst monthField = field("month", month) + kit::remove("月");
    const Fst dayField = field("day", day) + (kit::remove("日") | kit::remove("号"));

    std::vector<Fst> forms{yearField + monthField + dayField, yearField + monthField, monthField + dayField};
    for (const char* separator : {"/", "-", ".", "／", "－", "．"}) {
        const Fst apart = kit::remove(separator);
        forms.push_back(field("year", fullYear) + apart + field("month", month) + apart + field("day", day));
    }
    // A year before the common era or past 9999, signed, in the ISO form: "-0001-12-31".
    const Fst sign = field("negative", kit::cross(kit::projectInput(ja.negativeSign), kit::accep("true"))) |
                     field("positive", kit::cross(kit::projectInput(ja.plusSign), kit::accep("true")));
    const Fst signedYear = sign + field("year", ja.anyWidth(kit::repeat(digit, 4, 4) + kit::closure(digit))) + kit::remove("-") +
                           field("month", month) + kit::remove("-") + field("day", day);

    // The year last, of four digits, or of two after slashes; the driver finds the order the
    // reading takes.
    const Fst lateDay = ja.anyWidth(numbers::numberRange(13, 31));
    const Fst twoDigits = ja.anyWidth(kit::repeat(digit, 2, 2));
    const Fst slashes = kit::remove("/") | kit::remove("／");
    const Fst dashes = kit::remove("-") | kit::remove("－");
    for (const auto& [apart, lastYear] :
         {std::pair{slashes, field("year", fullYear | twoDigits)}, std::pair{dashes, field("year", fullYear)}}) {
        forms.push_back(field("month", month) + apart + field("day", day) + apart + lastYear);
        forms.push_back(field("day", lateDay) + apart + field("month", month) + apart + lastYear);
    }

    const std::string mark(counterMark);
    const Fst readDay = readField("day", kit::weighted(kit::cross("1", "ついたち"), -2.0F) | (ja.numbers.cardinal + kit::insert(mark + "日")));
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("date", kit::unionOf(forms) | signedYear)), Weights::date);
    grammar.verbalize = readToken(readGroup(
        "date", kit::unionOf({
                    readField("year", ja.numbers.cardinal + kit::insert(mark + "年")) +
                        readField("month", ja.numbers.cardinal + kit::insert(mark + "月")) + kit::optional(readDay),
                    readField("month", ja.numbers.cardinal + kit::insert(mark + "月")) + readDay,
                    (readField("negative", kit::cross("true", "マイナス")) | readField("positive", kit::cross("true", "プラス"))) +
                        readField("year", ja.numbers.value + kit::insert(mark + "年")) +
                        readField("month", ja.numbers.cardinal + kit::insert(mark + "月")) + readDay,
                })));
    return grammar;
}

}  // namespace textnorm::grammars::ja
