#include "textnorm/tn/Time.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::time {

namespace {

struct Suffix {
    std::string_view written;
    std::string_view word;
};

// In the order of trying: each dotted form before its plain one.
constexpr std::array<Suffix, 12> ZONES{{
    {"e.s.t", "EST"}, {"est", "EST"}, {"p.s.t", "PST"}, {"pst", "PST"}, {"c.s.t", "CST"}, {"cst", "CST"},
    {"m.s.t", "MST"}, {"mst", "MST"}, {"g.m.t", "GMT"}, {"gmt", "GMT"}, {"u.t.c", "UTC"}, {"utc", "UTC"},
}};

constexpr std::array<Suffix, 6> MERIDIEMS{{
    {"a.m.", "AM"}, {"p.m.", "PM"}, {"a.m", "AM"}, {"p.m", "PM"}, {"am", "AM"}, {"pm", "PM"},
}};

// Removes the first suffix of `table` that `text` ends with and gives its word.
std::optional<std::string_view> takeSuffix(std::string_view& text, const auto& table) {
    for (const Suffix& suffix : table) {
        if (!text.ends_with(suffix.written)) continue;
        text.remove_suffix(suffix.written.size());
        return suffix.word;
    }
    return std::nullopt;
}

std::string nw(std::uint32_t n) { return number_to_words(n); }

std::string_view unit(std::uint32_t n, std::string_view singular, std::string_view plural) {
    return n == 1 ? singular : plural;
}

// «3pm» «three», «3.30pm» «three thirty»: a time without a colon, read only before a meridiem.
std::optional<std::string> spellDottedTime(std::string_view text) {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        const auto hour = parse_u32(text);
        if (!hour || *hour > 23) return std::nullopt;
        return nw(*hour);
    }
    const auto hour = parse_u32(text.substr(0, point));
    const auto minute = parse_u32(text.substr(point + 1));
    if (!hour || *hour > 23 || !minute || *minute > 59) return std::nullopt;
    return spell_hour_minute(*hour, *minute, false);
}

}  // namespace

std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock) {
    if (minute == 0) return oclock ? nw(hour) + " o'clock" : nw(hour);
    return nw(hour) + (minute < 10 ? " oh " : " ") + nw(minute);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const std::string_view digits = trim(text);
    if (!isDigitRun(digits)) return std::nullopt;
    return parseUInt32(digits);
}

std::optional<std::string> spell_colon_time(std::string_view text, bool meridiem) {
    std::vector<std::uint32_t> values;
    for (const std::string_view piece : splitAt(text, ':')) {
        const auto value = parse_u32(piece);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    if (values.size() == 2) {
        if (values[0] > 23 || values[1] > 59) return std::nullopt;
        return spell_hour_minute(values[0], values[1], !meridiem);
    }
    if (values.size() == 3) {
        const std::uint32_t hours = values[0];
        const std::uint32_t minutes = values[1];
        const std::uint32_t seconds = values[2];
        if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
        std::string out = nw(hours);
        out.append(" ").append(unit(hours, "hour", "hours")).append(" ").append(nw(minutes)).append(" ");
        out.append(unit(minutes, "minute", "minutes")).append(" and ").append(nw(seconds)).append(" ");
        out.append(unit(seconds, "second", "seconds"));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Every time has an hour; most spans of a sentence have no digit to give one.
    if (std::none_of(trimmed.begin(), trimmed.end(), isAsciiDigit)) return std::nullopt;
    // And a colon, or a meridiem at its end perhaps before a zone («5 pm», «5 p.m. EST»): the
    // last byte of every such ending is one of these.
    if (trimmed.find(':') == std::string_view::npos) {
        switch (trimmed.back() | 0x20) {
            case 'm': case '.': case 't': case 'c':
                break;
            default:
                return std::nullopt;
        }
    }
    const std::string lower = lowercase(trimmed);
    std::string_view rest = lower;
    const auto zone = takeSuffix(rest, ZONES);
    rest = trimEnd(rest);
    const auto meridiem = takeSuffix(rest, MERIDIEMS);
    rest = trim(rest);

    std::optional<std::string> out;
    if (rest.find(':') != std::string_view::npos) {
        out = spell_colon_time(rest, meridiem.has_value());
    } else if (meridiem) {
        out = spellDottedTime(rest);
    }
    if (!out) return std::nullopt;
    if (meridiem) out->append(" ").append(*meridiem);
    if (zone) out->append(" ").append(*zone);
    return out;
}

}  // namespace textnorm::tn::time
