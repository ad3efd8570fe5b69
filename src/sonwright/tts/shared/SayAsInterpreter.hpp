#pragma once
// The words of an SSML say-as element: its content read as characters, a cardinal or ordinal
// number, a year, digits, a date, a clock time or duration, a telephone number or a fraction,
// in English. Month names are capitalised; every other word is lower case. Content that
// cannot be read comes back as text, never as an error:
//
//     SayAsInterpreter::interpret("12/25/2024", "date")   // "December twenty-fifth twenty twenty-four"
//     SayAsInterpreter::interpret("7:05", "time")         // "seven oh five"
//     SayAsInterpreter::interpret("3.5", "cardinal")      // "3.5": a decimal is no cardinal
//
// Integers are read locale-independently, an optional sign and ASCII digits within the
// signed 64-bit range. Cardinal words are ICU's English spell-out ("twenty-one", "one hundred
// five", "minus seven"; from 10^18 on it answers in digits). Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

struct SayAsInterpreter {
    SayAsInterpreter() = delete;

    // `interpretAs` is matched lower-cased and trimmed of spaces and tabs: "characters" or
    // "spell-out", "cardinal" or "number", "ordinal", "year", "digits", "date" (with `format`:
    // "mdy" when absent, "dmy", "ymd", "md", "dm", "y", "m" or "d", any case), "time",
    // "telephone", "fraction". Any other value gives `content` back untrimmed.
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    // ICU's English cardinal words of `value` («twenty-one», «minus seven»).
    static std::string cardinalWords(std::int64_t value);
    // The ordinal words of `value` («twenty-first», «one hundredth», «zeroth»).
    static std::string ordinalWord(std::int64_t value);
    // `value` read as a year («nineteen oh five», «two thousand five», «nineteen hundred»).
    static std::string interpretYear(std::int64_t value);
    // An optional "+" or "-" and ASCII digits, nothing else, within 64 bits.
    static std::optional<std::int64_t> readInteger(std::string_view text);
    // True when a scalar of `text` has a Unicode numeric type (digits, vulgar fractions,
    // superscripts, other scripts' digits). Invalid UTF-8 reads as U+FFFD.
    static bool containsNumeric(std::string_view text);
};

}  // namespace sonwright
