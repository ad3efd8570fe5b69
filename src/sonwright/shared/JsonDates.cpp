/*
 * Turns instants into UTC text inside a JSON object and parses such text back, working on 64-bit
 * counts from 1970. Writing splits a nanosecond count into days, second of day and fraction, then
 * formats them. Reading checks fixed character positions, rebuilds the whole seconds and joins the
 * fraction to them under overflow checks. Both directions treat instants before 1970 separately,
 * because integer division truncates toward zero and the earliest seconds no longer fit once
 * scaled.
 */
#include "sonwright/shared/JsonDates.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/JsonInput.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::ordered_json;
using Nanoseconds = std::chrono::duration<std::int64_t, std::nano>;

constexpr std::string_view expectedForm = "YYYY-MM-DDTHH:MM:SS.fffffffffZ";

// The value of `count` decimal digits at `position`, or nullopt when they are not all digits.
std::optional<std::int64_t> digitsAt(std::string_view text, std::size_t position, std::size_t count) {
    // A text that ends early gives nullopt here, so read can ask for its date and time fields
    // before it has checked the length.
    if (position + count > text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

[[noreturn]] void throwMalformed(const Json& value, const std::string& key) {
    throw Json::type_error::create(302,
                                   "type must be a date text (" + std::string(expectedForm) + "), but is " +
                                       platform::JsonInput::excerpt(value) + " for key \"" + key + "\"",
                                   &value);
}

}  // namespace

void JsonDates::write(Json& object, const std::string& key, TimePoint time) {
    // Split in whole units with floored division: near the ends of the range the start of the
    // day no longer fits in nanoseconds, so the time of day is never taken as a difference.
    const std::int64_t count = std::chrono::time_point_cast<Nanoseconds>(time).time_since_epoch().count();
    std::int64_t seconds = count / 1'000'000'000;
    std::int64_t fraction = count % 1'000'000'000;
    // Division truncates toward zero, so a negative count can leave a negative remainder;
    // borrowing one second makes it positive. A count of -1 gives second 0 and fraction -1, which
    // become second -1 and fraction 999999999.
    if (fraction < 0) {
        fraction += 1'000'000'000;
        seconds -= 1;
    }
    std::int64_t days = seconds / 86'400;
    std::int64_t secondOfDay = seconds % 86'400;
    // The same borrow for days: second -1 becomes second 86399 of day -1, printed as
    // 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86'400;
        days -= 1;
    }
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(secondOfDay / 3'600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60), static_cast<long long>(fraction));
    object[key] = text;
}

JsonDates::TimePoint JsonDates::read(const Json& object, const std::string& key) {
    const auto& value = object.at(key);
    if (!value.is_string()) throwMalformed(value, key);
    const std::string_view text = value.get_ref<const std::string&>();
    const auto year = digitsAt(text, 0, 4);
    const auto month = digitsAt(text, 5, 2);
    const auto day = digitsAt(text, 8, 2);
    const auto hours = digitsAt(text, 11, 2);
    const auto minutes = digitsAt(text, 14, 2);
    const auto seconds = digitsAt(text, 17, 2);
    // The length test stands before the indexed ones, so no separator is looked up past the end of
    // a short text.
    if (!year || !month || !day || !hours || !minutes || !seconds || text.size() < 20 || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
        throwMalformed(value, key);
    }
    // "...SSZ", or "...SS.fZ" with one to nine fraction digits.
    std::int64_t fraction = 0;
    if (text.size() > 20) {
        const std::size_t fractionDigits = text.size() - 21;
        const auto digits = digitsAt(text, 20, fractionDigits);
        // Zero digits parse as 0, so a text ending in "SS.Z" is caught by the count test and not
        // by digitsAt.
        if (text[19] != '.' || fractionDigits < 1 || fractionDigits > 9 || !digits) throwMalformed(value, key);
        fraction = *digits;
        // Scales to nanoseconds: ".5" is the value 5 with one digit, multiplied by ten eight times
        // to 500000000.
        for (std::size_t i = fractionDigits; i < 9; ++i) fraction *= 10;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days that the month lacks, such as 30 February. A leap second written as 60 is
    // refused too.
    if (!date.ok() || *hours > 23 || *minutes > 59 || *seconds > 59) throwMalformed(value, key);

    const std::int64_t daySeconds = std::chrono::sys_days(date).time_since_epoch().count() * 86'400;
    const std::int64_t wholeSeconds = daySeconds + *hours * 3'600 + *minutes * 60 + *seconds;
    // Before 1970 the fraction counts back from the next whole second, so that the earliest
    // instants do not overflow on the way.
    std::int64_t secondsPart = wholeSeconds;
    std::int64_t nanosecondsPart = fraction;
    // For the earliest instant, second -9223372037 with fraction 145224192 becomes -9223372036 and
    // -854775808, which together just fit 64 bits; -9223372037 times 10^9 would not.
    if (secondsPart < 0 && nanosecondsPart > 0) {
        secondsPart += 1;
        nanosecondsPart -= 1'000'000'000;
    }
    std::int64_t total = 0;
    // Four-digit years reach beyond a 64-bit nanosecond count, so a well-formed date in the year
    // 2300 ends here.
    if (__builtin_mul_overflow(secondsPart, std::int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, nanosecondsPart, &total)) {
        throw Json::out_of_range::create(
            406, "date " + platform::JsonInput::excerpt(value) + " for key \"" + key + "\" is out of range", &value);
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Nanoseconds(total)));
}

}  // namespace sonwright
