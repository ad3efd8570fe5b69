#pragma once
// Rewrites the numbers of Mandarin text as hanzi number words, so that the later stages of
// the Mandarin front end only meet characters with readings: dates, clock times, currency
// amounts, percentages, fractions, decimals and plain integers written with digits.
//
//     MandarinNumberNormalizer::normalize("2024年3月5号 8:30 ¥12.50");
//     // "二零二四年三月五日 八点三十分 十二点五元"
//
// Fourteen rules run in a fixed order, each over the output of the one before; "\d" is any
// Unicode decimal digit, so full-width digits match the rules too. The rules' patterns are
// compiled once per process. Stateless; every function is pure and safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonwright {

struct MandarinNumberNormalizer {
    MandarinNumberNormalizer() = delete;

    // The text with every rule applied in table order; never fails. Text without a decimal
    // digit comes back unchanged.
    static std::string normalize(std::string_view text);

    // `normalize` with the fourteen patterns compiled anew on every call instead of once per
    // process; the same result. Kept for measuring what the compiled-pattern cache saves.
    static std::string normalizeCompilingEachCall(std::string_view text);

    // The number in words: 0 → 零, −5 → 负五, 12000 → 一万二千. From 10^16 on, digit by digit.
    static std::string cardinal(std::int64_t value);

    // A digit string with at most one decimal point in words: 3.05 → 三点零五, 3.0 → 三,
    // 12.50 → 十二点五. An integer part that is not ASCII digits reads digit by digit.
    static std::string decimal(std::string_view text);

    // Digit by digit: every character whose Unicode numeric value is a whole number from 0 to
    // 9 (in any script) becomes its digit word, "-" becomes 负, "." becomes 点; every other
    // character is dropped.
    static std::string digitString(std::string_view text);

    // `cardinal` of an optional "+" or "-" followed by ASCII digits whose value fits a signed
    // 64-bit integer; any other text (empty, other digit scripts, too large) unchanged.
    static std::string intToHanzi(std::string_view text);

    // One group of four digits, 0 to 9999, with 千, 百 and 十 (empty for 0 and for a value
    // outside that range). `isHighest` is
    // true for the first group of a number, where 10 to 19 read 十 … 十九 instead of 一十 … .
    static std::string fourDigitChunk(int value, bool isHighest);
};

}  // namespace sonwright
