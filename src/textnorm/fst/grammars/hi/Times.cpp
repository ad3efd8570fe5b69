// Clock times: "10:30", "9:05", "14:05:30", "10.30 बजे" (a dot only before बजे), optionally
// followed by बजे (read once) and by am/pm.
//
//   tokens { time { hours: "10" minutes: "30" } }
//
// The hours of a clock face take the quarter words: 10:15 सवा दस बजे, 10:30 साढ़े दस बजे
// (1:30 डेढ़ बजे, 2:30 ढाई बजे), 10:45 पौने ग्यारह बजे, 10:00 दस बजे; other minutes, and
// hours past twelve, are read with बजकर: 10:05 दस बजकर पाँच मिनट, 14:30 चौदह बजकर तीस मिनट.
// Midnight's hour 0 is read as बारह, the end of the day "24:00" as चौबीस बजे. With am or pm
// the part of the day comes first: 9:00 am सुबह नौ बजे, 7:30 pm रात साढ़े सात बजे.

#include <map>
#include <string>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

namespace {

// The part of the day that am or pm names at an hour of the clock face (1 to 12).
std::string dayPart(int hour, bool pm) {
    if (!pm) return hour >= 4 && hour <= 11 ? "सुबह" : "रात";
    if (hour == 12 || hour <= 3) return "दोपहर";
    return hour <= 6 ? "शाम" : "रात";
}

}  // namespace

ClassGrammar times(const Hindi& hi) {
    const Fst digit = chars::digit();
    const Fst hours = hi.anyScript(numbers::numberRange(0, 23, numbers::Padding::optional));
    const Fst sixty = hi.anyScript(kit::charsOf("012345") + digit);
    const Fst bajeWord = kit::optional(hi.optionalSpace + kit::remove("बजे"));
    const Fst period = field("period", kit::cross(kit::accep("am") | kit::accep("AM") | kit::accep("a.m.") | kit::accep("A.M."),
                                                  kit::accep("am")) |
                                           kit::cross(kit::accep("pm") | kit::accep("PM") | kit::accep("p.m.") | kit::accep("P.M."),
                                                      kit::accep("pm")));
    const Fst clock = field("hours", hours) + kit::remove(":") + field("minutes", sixty) +
                      kit::optional(kit::remove(":") + field("seconds", sixty)) + bajeWord +
                      kit::optional(hi.optionalSpace + period);
    const Fst zeros = hi.anyScript(kit::accep("00"));
    const Fst endOfDay = field("hours", hi.anyScript(kit::accep("24"))) + kit::remove(":") + field("minutes", zeros) +
                         kit::optional(kit::remove(":") + field("seconds", zeros)) + bajeWord;
    const Fst dotted = field("hours", hours) + kit::remove(".") + field("minutes", sixty) + hi.optionalSpace + kit::remove("बजे");

    std::map<int, std::string> words;
    for (const auto& entry : hi.context.entries("numbers.tsv")) words[std::stoi(entry.in)] = entry.out;
    const auto hourWord = [&](int hour) { return words.at(hour == 0 ? 12 : hour); };
    // Minutes and seconds as two digits, "00" to "59".
    const Fst value = kit::cross("00", "शून्य") |
                      kit::compose((kit::remove("0") + chars::nonZeroDigit()) | (kit::charsOf("12345") + digit), hi.numbers.upTo99);
    const Fst seconds = readField("seconds", value) + kit::insert(" सेकंड");
    const Fst withBajkar = kit::insert(" बजकर ") + readField("minutes", value) + kit::insert(" मिनट") +
                           kit::optional(kit::insert(" ") + seconds);
    const Fst onTheHour = readField("minutes", kit::cross("00", " बजे"));

    std::vector<Fst> readings;
    for (int hour = 0; hour <= 23; ++hour) {
        const Fst hourField = readField("hours", kit::cross(std::to_string(hour), hourWord(hour)));
        std::vector<Fst> forms{hourField + withBajkar, kit::weighted(hourField + onTheHour, -1.0F)};
        if (hour >= 1 && hour <= 12) {
            const auto minutes = [&](const char* written) { return readField("hours", kit::remove(std::to_string(hour))) +
                                                                   readField("minutes", kit::remove(written)); };
            const std::string half = hour == 1 ? "डेढ़" : hour == 2 ? "ढाई" : "साढ़े " + hourWord(hour);
            forms.push_back(kit::weighted(kit::insert("सवा " + hourWord(hour) + " बजे") + minutes("15"), -1.0F));
            forms.push_back(kit::weighted(kit::insert(half + " बजे") + minutes("30"), -1.0F));
            forms.push_back(kit::weighted(kit::insert("पौने " + hourWord(hour % 12 + 1) + " बजे") + minutes("45"), -1.0F));
        }
        const Fst reading = kit::unionOf(forms);
        readings.push_back(reading);
        if (hour >= 1 && hour <= 12) {
            for (const bool pm : {false, true}) {
                readings.push_back(kit::insert(dayPart(hour, pm) + " ") + reading +
                                   readFixedField("period", pm ? "pm" : "am"));
            }
        } else {
            readings.push_back(reading + readField("period", kit::remove("am") | kit::remove("pm")));
        }
    }

    readings.push_back(readField("hours", kit::cross("24", words.at(24))) + onTheHour +
                       kit::optional(readField("seconds", kit::remove("00"))));

    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("time", clock | dotted | endOfDay)), Weights::specific);
    grammar.verbalize = readToken(readGroup("time", kit::unionOf(readings)));
    return grammar;
}

}  // namespace textnorm::grammars::hi
