// Clock times: "10:30", "9:05", "23:59:30", optionally with am or pm ("9:30 PM"), read with the
// counters 時, 分 and 秒: じゅうじさんじゅっぷん, くじごふん, ごごくじさんじゅっぷん; on the hour
// the minutes are left out ("10:00" じゅうじ), hour 0 is れいじ; past midnight the hours count
// on up to 29, as timetables write them: "24:00" にじゅうよじ, "25:30" にじゅうごじさんじゅっぷん.
//
//   tokens { time { hours: "10" minutes: "30" } }

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar times(const Japanese& ja) {
    const Fst digit = chars::digit();
    const Fst hours = ja.anyWidth(numbers::numberRange(0, 29, numbers::Padding::optional));
    const Fst sixty = ja.anyWidth(kit::charsOf("012345") + digit);
    const Fst colon = kit::remove(":") | kit::remove("：");
    const auto periods = [](std::initializer_list<const char*> written, const char* value) {
        std::vector<Fst> all;
        for (const char* form : written) all.push_back(kit::accep(form));
        return kit::cross(kit::unionOf(all), kit::accep(value));
    };
    const Fst period = kit::weighted(field("period", periods({"am", "AM", "a.m.", "A.M."}, "am") | periods({"pm", "PM", "p.m.", "P.M."}, "pm")),
                                     Weights::readOn);
    const Fst clock = field("hours", hours) + colon + field("minutes", sixty) + kit::optional(colon + field("seconds", sixty)) +
                      kit::optional(kit::closure(kit::remove(" ")) + period);

    const std::string mark(counterMark);
    const Fst value = kit::compose(kit::difference(kit::repeat(digit, 2, 2), kit::accep("00")), ja.numbers.value);
    const Fst hourReading = kit::weighted(kit::cross("0", "れい"), -1.0F) | ja.numbers.cardinal;
    const Fst reading = readField("hours", hourReading + kit::insert(mark + "時")) +
                        readField("minutes", kit::cross("00", "") | (value + kit::insert(mark + "分"))) +
                        kit::optional(readField("seconds", kit::cross("00", "") | (value + kit::insert(mark + "秒"))));
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("time", clock)), Weights::specific);
    grammar.verbalize = readToken(readGroup("time", reading | (kit::insert("ごぜん") + reading + readFixedField("period", "am")) |
                                                        (kit::insert("ごご") + reading + readFixedField("period", "pm"))));
    return grammar;
}

}  // namespace textnorm::grammars::ja
