// Clock times: "10:30", "10:05", "10:00", "14:05", "24:00", "10:30 a.m.", "9am", "9 PM",
// "10:30:15", ranges of them: "10:00-12:00", and offsets from universal time: "GMT-8:00".
//
//   tokens { time { hours: "10" minutes: "30" suffix: "a m" } }   ten thirty a m
//   tokens { time { hours: "10" minutes: "00" } }                 ten o'clock
//   tokens { time { hours: "14" minutes: "00" } }                 fourteen hundred

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar times(const English& en) {
    const Fst& d = en.digit;
    const Fst hour12 = kit::optimize(kit::charRange(U'1', U'9') | (kit::remove("0") + kit::charRange(U'1', U'9')) |
                                     (kit::accep("1") + kit::charRange(U'0', U'2')));
    const Fst hour24 = kit::optimize(d | (kit::accep("0") + d) | (kit::accep("1") + d) | (kit::accep("2") + kit::charRange(U'0', U'3')));
    const Fst sixty = kit::charRange(U'0', U'5') + d;
    const Fst am = kit::stringMap({{"am", "a m"}, {"AM", "a m"}, {"a.m.", "a m"}, {"A.M.", "a m"}, {"a.m", "a m"}});
    const Fst pm = kit::stringMap({{"pm", "p m"}, {"PM", "p m"}, {"p.m.", "p m"}, {"P.M.", "p m"}, {"p.m", "p m"}});
    const Fst suffix = kit::optional(en.space) + field("suffix", am | pm);
    const Fst minutes = kit::remove(":") + field("minutes", sixty);
    const Fst seconds = kit::remove(":") + field("seconds", sixty);

    // The end of the day: "24:00" twenty four hundred.
    const Fst endOfDay = field("hours", kit::accep("24")) + kit::remove(":") + field("minutes", kit::accep("00"));
    const Fst clock = (field("hours", hour24) + minutes + kit::optional(seconds)) | endOfDay |
                      (field("hours", hour12) + minutes + kit::optional(seconds) + suffix) | (field("hours", hour12) + suffix);
    const Fst time = token(group("time", clock));
    // "10:00-12:00" ten o'clock to twelve o'clock.
    const Fst range = time + (kit::remove("-") | kit::remove("–")) + wordToken("to") + time;
    // A dotted suffix that ends a sentence keeps its period when a capitalized word follows:
    // "at 10 a.m. The room" ten a m. The room. Weekdays, months and time zones (capitals only)
    // are no new sentence: "10 a.m. Monday".
    const Fst dottedSuffix =
        kit::optional(en.space) +
        field("suffix", kit::stringMap({{"a.m.", "a m"}, {"A.M.", "a m"}, {"p.m.", "p m"}, {"P.M.", "p m"}}));
    const Fst dottedClock = token(group("time", (field("hours", hour12) + minutes + kit::optional(seconds) + dottedSuffix) |
                                                    (field("hours", hour12) + dottedSuffix)));
    std::vector<Fst> notSentenceStarts;
    for (const char* day : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}) {
        notSentenceStarts.push_back(kit::accep(day));
    }
    for (const auto& entry : en.context.entries("months.tsv")) {
        if (entry.in[0] < '0' || entry.in[0] > '9') notSentenceStarts.push_back(kit::accep(entry.in));
    }
    const Fst capitalized = kit::difference(kit::charRange(U'A', U'Z') + kit::plus(kit::charRange(U'a', U'z')),
                                            kit::projectInput(kit::unionOf(notSentenceStarts)));
    const Fst sentenceEnd = dottedClock + wordToken(".") + en.space + nameToken(capitalized);
    // An offset from universal time keeps its sign: "GMT-8:00" GMT minus eight, "UTC+05:30" UTC
    // plus five thirty.
    const Fst zone = nameToken(kit::accep("GMT") | kit::accep("UTC"));
    const Fst sign = (en.negativeSign + wordToken("minus")) | (kit::remove("+") + wordToken("plus"));
    const Fst offsetHours = cardinalToken(en, (kit::optional(kit::remove("0")) + d) | (kit::accep("1") + d));
    const Fst offsetMinutes = kit::optional(kit::remove(":")) + (kit::remove("00") | cardinalToken(en, (kit::charRange(U'1', U'5') + kit::accep("0")) | kit::accep("45")));
    const Fst offset = zone + sign + offsetHours + kit::optional(offsetMinutes);

    const Fst& n = en.numbers.cardinal;
    const Fst hours = kit::compose((kit::optional(kit::remove("0")) + d) | (kit::charRange(U'1', U'2') + d), n);
    const Fst dayHours = kit::compose((kit::optional(kit::remove("0")) + kit::charRange(U'1', U'9')) | kit::accep("10") |
                                          kit::accep("11") | kit::accep("12"),
                                      n);
    // Midnight and the hours after noon on the 24-hour clock: "00:00" zero hundred.
    const Fst nightHours = kit::compose(kit::accep("0") | kit::accep("00") | (kit::accep("1") + kit::charRange(U'3', U'9')) |
                                            (kit::accep("2") + kit::charRange(U'0', U'3')),
                                        hours);
    const Fst spokenMinutes = (kit::cross("0", "oh ") + kit::compose(kit::charRange(U'1', U'9'), n)) |
                              kit::compose(kit::charRange(U'1', U'5') + d, en.numbers.upTo99);
    const Fst readMinutes = readField("minutes", spokenMinutes);
    const Fst secondsWords = (kit::remove("0") + kit::compose(kit::charRange(U'2', U'9'), n)) |
                             kit::compose(kit::charRange(U'1', U'5') + d, en.numbers.upTo99);
    // Whole minutes say nothing of their seconds: "10:05:00" ten oh five.
    const Fst secondsField =
        (kit::insert(" and ") + readField("seconds", kit::cross("01", "one second") | (secondsWords + kit::insert(" seconds")))) |
        readField("seconds", kit::remove("00"));
    const Fst readSeconds = kit::optional(secondsField);
    const Fst readSuffix = kit::insert(" ") + readField("suffix", kit::accep("a m") | kit::accep("p m"));
    const Fst spoken =
        (readField("hours", hours) + kit::insert(" ") + readMinutes + readSeconds + kit::optional(readSuffix)) |
        (readField("hours", dayHours) + readField("minutes", kit::cross("00", " o'clock")) +
         kit::optional(secondsField + kit::optional(readSuffix))) |
        (readField("hours", nightHours | kit::compose(kit::accep("24"), hours)) +
         readField("minutes", kit::cross("00", " hundred")) + readSeconds) |
        (readField("hours", hours) + readField("minutes", kit::remove("00")) + readSuffix) |
        (readField("hours", hours) + readSuffix);

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(time, Weights::specific),
        kit::weighted(range, Weights::specific),
        kit::weighted(sentenceEnd, Weights::specific + Weights::word - 0.05F),
        kit::weighted(offset, Weights::specific),
    });
    // At the end of the text a dotted suffix keeps the period too: "It ended at 9 p.m." nine p m.
    grammar.textEnd = kit::weighted(dottedClock + wordToken("."), Weights::specific - 0.05F);
    grammar.verbalize = readToken(readGroup("time", spoken));
    return grammar;
}

}  // namespace textnorm::grammars::en
