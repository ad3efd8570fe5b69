#include "textnorm/itn/Time.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::time {

namespace {

using cardinal::words_to_int64;

bool isAmong(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool isClockHour(std::int64_t hour) { return hour >= 1 && hour <= 24; }

// The hour before `hour` on the clock face: «ten to one» is 12:50.
std::int64_t hourBefore(std::int64_t hour) { return hour == 1 ? 12 : hour - 1; }

struct Qualifiers {
    std::string marker;
    std::string zone;
    // What is left of the lowercased text without them.
    std::string_view body;

    bool any() const { return !marker.empty() || !zone.empty(); }
};

// The time zone at the very end («e s t» or «est», no space needed before it), then the day
// period before it. The zone is written as typed without its spaces; a period of letters
// typed without a lowercase one is written in capitals.
Qualifiers readQualifiers(std::string_view typed, std::string_view lower) {
    Qualifiers qualifiers;
    std::string_view work = lower;
    static constexpr std::array<std::string_view, 10> zones{"g m t", "e s t", "p s t", "c s t", "m s t",
                                                            "gmt",   "est",   "pst",   "cst",   "mst"};
    for (const std::string_view zone : zones) {
        if (!lower.ends_with(zone)) continue;
        const auto [begin, end] = typedRangeOfLowercase(typed, lower.size() - zone.size(), lower.size());
        for (const char c : typed.substr(begin, end - begin)) {
            if (c != ' ') qualifiers.zone += c;
        }
        work = trim(lower.substr(0, lower.size() - zone.size()));
        break;
    }

    struct Period {
        std::string_view spoken;
        std::string_view marker;
        // Whether the typed letters decide between "a.m." and "A.M.".
        bool spelled;
    };
    static constexpr std::array<Period, 7> periods{{
        {" a m", "a.m.", true},
        {" am", "a.m.", true},
        {" p m", "p.m.", true},
        {" pm", "p.m.", true},
        {" in the morning", "a.m.", false},
        {" in the afternoon", "p.m.", false},
        {" in the evening", "p.m.", false},
    }};
    qualifiers.body = work;
    for (const Period& period : periods) {
        if (!work.ends_with(period.spoken)) continue;
        qualifiers.marker = period.marker;
        if (period.spelled) {
            // The work text starts where the lowercased text does, so its offsets are the same.
            const auto [begin, end] = typedRangeOfLowercase(typed, work.size() - period.spoken.size(), work.size());
            const std::string_view letters = typed.substr(begin, end - begin);
            if (std::none_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
                std::transform(qualifiers.marker.begin(), qualifiers.marker.end(), qualifiers.marker.begin(),
                               [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
            }
        }
        qualifiers.body = trim(work.substr(0, work.size() - period.spoken.size()));
        break;
    }
    return qualifiers;
}

// «quarter past seven», «half past seven», «twelve o'clock»: no hour limit.
std::optional<std::pair<std::int64_t, std::int64_t>> phraseTime(std::string_view body) {
    if (body.size() >= 13 && body.starts_with("quarter past ")) {
        if (const auto hour = words_to_int64(withoutLeading(body, "quarter past ")))
            return std::pair{*hour, std::int64_t{15}};
    } else if (body.size() >= 10 && body.starts_with("half past ")) {
        if (const auto hour = words_to_int64(withoutLeading(body, "half past ")))
            return std::pair{*hour, std::int64_t{30}};
    }
    if (body.ends_with(" o'clock") || body.ends_with(" oclock")) {
        if (const auto hour = words_to_int64(withoutTrailing(withoutTrailing(body, " o'clock"), " oclock"))) {
            return std::pair{*hour, std::int64_t{0}};
        }
    }
    return std::nullopt;
}

// «hour minutes»: «five thirty», «five oh five», «six forty five»; a lone hour only with a
// period or a zone («five p m»), hours ten to twelve with ten minutes or more only when
// something says it is a time.
std::optional<std::pair<std::int64_t, std::int64_t>> plainTime(std::string_view body, bool qualified,
                                                                bool saidAsTime) {
    static const std::array<std::string_view, 12> hourWords{"one", "two",   "three", "four",   "five",  "six",
                                                            "seven", "eight", "nine",  "ten", "eleven", "twelve"};
    const auto words = splitWhitespace(body);
    if (words.size() == 1) {
        const auto hour = qualified ? words_to_int64(words[0]) : std::nullopt;
        if (!hour || !isClockHour(*hour)) return std::nullopt;
        return std::pair{*hour, std::int64_t{0}};
    }
    if (words.size() < 2) return std::nullopt;
    const auto hourWord = std::find(hourWords.begin(), hourWords.end(), words[0]);
    if (hourWord == hourWords.end()) return std::nullopt;
    const std::int64_t hour = hourWord - hourWords.begin() + 1;

    std::optional<std::int64_t> minute;
    if (words.size() == 2) {
        minute = words_to_int64(words[1]);
        if (minute && *minute >= 60) return std::nullopt;
    } else if (words.size() == 3 && (words[1] == "o" || words[1] == "oh")) {
        minute = words_to_int64(words[2]);
        if (minute && *minute >= 10) return std::nullopt;
    } else if (words.size() == 3) {
        // «forty five»: "twenty" to "fifty" and a unit word.
        const auto tens = cardinal::TENS().find(words[1]);
        const auto unit = cardinal::ONES().find(words[2]);
        if (tens && *tens <= 50 && unit && *unit >= 1 && *unit <= 9) minute = *tens + *unit;
    }
    if (!minute || *minute < 0) return std::nullopt;
    // Unless something says it is a time, «ten thirty» is more likely a count or a year.
    if (!saidAsTime && hour >= 10 && *minute >= 10) return std::nullopt;
    return std::pair{hour, *minute};
}

}  // namespace

std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone) {
    std::string written = toDecimal(hour, 2) + ":" + toDecimal(minute, 2);
    if (!marker.empty()) written.append(" ").append(marker);
    if (!zone.empty()) written.append(" ").append(zone);
    return written;
}

namespace {

// Which bare forms a reading takes, beyond those whose own words say they are times.
struct BareForms {
    bool hourMinutes;       // «five ten»
    bool tensHourMinutes;   // «ten thirty», «eleven fifteen»: hours ten to twelve, minutes from ten
    bool minutesToHour;     // «ten to five» with no minute word, period or zone
    bool wordsBefore = false;  // words before a time with a period or zone, kept as typed
    // Whether a period or a zone makes «ten to five p m» a time; after «from» it is a range.
    bool qualifiedMinutesToHour = true;
};

std::optional<std::string> readTime(std::string_view text, BareForms bare) {
    const std::string_view typed = trim(text);
    const std::string lowerText = lowercase(typed);
    const Qualifiers qualifiers = readQualifiers(typed, lowerText);
    std::string_view body = qualifiers.body;
    const auto written = [&](std::int64_t hour, std::int64_t minute) {
        return format_time(hour, minute, qualifiers.marker, qualifiers.zone);
    };
    // «a quarter to six» is «quarter to six».
    if (body.starts_with("a quarter ")) body.remove_prefix(2);

    if (const auto time = phraseTime(body)) return written(time->first, time->second);

    // «quarter to six» is 05:45, «ten to five» 04:50. A reading that would leave the clock
    // («quarter to zero», «zero to five») is no time of this form.
    if (body.size() >= 11 && body.starts_with("quarter to ")) {
        const auto hour = words_to_int64(withoutLeading(body, "quarter to "));
        if (hour && isClockHour(*hour)) return written(hourBefore(*hour), 45);
    } else if (const std::size_t to = body.find(" to ");
               to != std::string_view::npos && body.find(" to ", to + 4) == std::string_view::npos) {
        const std::string_view said = body.substr(0, to);
        std::string_view minuteWords = said;
        for (const std::string_view unit : {" min", " mins", " minute", " minutes"}) {
            minuteWords = withoutTrailing(minuteWords, unit);
        }
        // «five to ten» is as often a range or a score as a time: only a minute word, a period
        // or a zone, or words before it that name a time of day, make it one.
        const bool saidAsTime = minuteWords.size() != said.size() || (qualifiers.any() && bare.qualifiedMinutesToHour) ||
                                bare.minutesToHour;
        const auto hour = words_to_int64(body.substr(to + 4));
        if (hour && isClockHour(*hour)) {
            if (const auto minutes = words_to_int64(minuteWords)) {
                if (saidAsTime && *minutes >= 1 && *minutes <= 59) return written(hourBefore(*hour), 60 - *minutes);
            } else if (qualifiers.any()) {
                // «leave at ten to five p m»: the words before the minutes stay as typed. After
                // «from» or «between» the words name a range: «from nine to five p m».
                const auto words = splitWhitespace(minuteWords);
                const bool range = words.size() >= 2 && isAmong(words[words.size() - 2], {"from", "between"});
                const auto minutesBefore = words.size() >= 2 && !range ? words_to_int64(words.back()) : std::nullopt;
                if (minutesBefore && *minutesBefore >= 1 && *minutesBefore <= 59) {
                    const auto typedWords = splitWhitespace(typed);
                    return joinWords(std::span(typedWords).first(words.size() - 1)) + " " +
                           written(hourBefore(*hour), 60 - *minutesBefore);
                }
            }
        }
    }

    if (!bare.hourMinutes && !qualifiers.any()) return std::nullopt;
    if (const auto time = plainTime(body, qualifiers.any(), qualifiers.any() || bare.tensHourMinutes)) {
        return written(time->first, time->second);
    }
    // A whole text «meet at seven fifteen a m»: with a period or a zone, the words up to the
    // last "at", "by", "until" … before the time stay as typed, as they do before «ten to
    // five p m». (In a sentence the span that starts at the hour reads it.)
    if (bare.wordsBefore && qualifiers.any()) {
        const auto words = splitWhitespace(body);
        const auto typedWords = splitWhitespace(typed);
        for (std::size_t cue = words.size() - std::min(words.size(), std::size_t{1}); cue-- > 0;) {
            if (!isAmong(words[cue], {"at", "by", "until", "till", "before", "after", "around", "about", "since"})) {
                continue;
            }
            const std::string_view rest = typed.substr(static_cast<std::size_t>(typedWords[cue + 1].data() - typed.data()));
            auto time = readTime(rest, {.hourMinutes = true, .tensHourMinutes = true, .minutesToHour = true});
            if (!time) break;
            return joinWords(std::span(typedWords).first(cue + 1)) + " " + *time;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    return readTime(text, {.hourMinutes = true, .tensHourMinutes = false, .minutesToHour = false, .wordsBefore = true});
}

std::optional<std::string> parse_after(std::string_view text, Cue cue) {
    return readTime(text, {.hourMinutes = cue != Cue::none,
                           .tensHourMinutes = cue != Cue::none,
                           .minutesToHour = cue == Cue::timeOfDay,
                           .qualifiedMinutesToHour = cue != Cue::time});
}

std::optional<std::string> parse_unannounced(std::string_view text) { return parse_after(text, Cue::none); }

}  // namespace textnorm::itn::time
