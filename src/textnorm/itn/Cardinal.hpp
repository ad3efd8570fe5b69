#pragma once
// Spoken cardinal numbers: English number words read as signed 128-bit integers.
//
// `words_to_number` is the plain reading most spoken-to-written parsers lean on: a number as
// English says it («twelve hundred thirty four» is 1234, «two thousand and five» 2005) or a
// run of digit words («five six» is 56). Words that no one says as one number («twenty
// twenty», «five ten», «forty four two») read as nothing rather than as a sum.
// `words_to_number_aviation` reads digit groups («two fifty five» is 255, «twenty twenty»
// 2020); `parse_with_reading` is the cardinal class parser that wraps either with a sign word
// and writes digits. Every reading that leaves the signed 128-bit range gives nothing. Pure
// functions over tables built once, safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "textnorm/Int128.hpp"
#include "textnorm/WordTable.hpp"

namespace textnorm::itn::cardinal {

// "zero" to "nineteen".
const WordTable<std::int64_t>& ONES();
// "twenty" to "ninety".
const WordTable<std::int64_t>& TENS();
// "hundred", "thousand" … "sextillion", "lakh" (10^5) and "crore" (10^7).
const WordTable<Int128>& SCALES();

// The plain reading of a text of number words in any letter case. A run of digit words ("o",
// "oh", "zero", "one" … "nine") reads as their digits, leading zeros dropped; anything else
// must be one well-formed number (see `grammatical_words_to_number`).
std::optional<Int128> words_to_number(std::string_view text);
// The plain reading when it fits 64 bits.
std::optional<std::int64_t> words_to_int64(std::string_view text);

// The digit-group reading: a run of number words without scale words reads as the digits of
// its groups one after another (a tens word followed by a unit word is one group); "a" and
// "and" are taken only around a scale word, as the plain reading takes them («a hundred and
// five»; «five thirty and six thirty», «two and four» are no number).
std::optional<Int128> words_to_number_aviation(std::string_view text);

// The reading of a list of lowercase words as one well-formed number: groups of 1 to 99,
// optionally times "hundred" and plus 1 to 99 («nineteen hundred and five» is 1905, «twelve
// hundred thirty four» 1234), each before a scale word larger than what follows it («two
// lakh fifty thousand»), the last group alone. "a" may open it before a scale word («a
// hundred»), "and" may follow "hundred" or a scale word before more of the number. One word
// reads as its value ("zero", "thousand"); «five ten», «twenty twenty», «hundred hundred» and
// «two hundred and» give nothing.
std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> words);

// '0' for "o", "oh" and "zero", '1' to '9' for "one" to "nine", compared byte for byte.
std::optional<char> single_digit_char(std::string_view word);

using Reading = std::optional<Int128> (*)(std::string_view);

// The cardinal class parser: the text read by `reading` (`words_to_number` or
// `words_to_number_aviation`) and written in digits, with "-" for a leading "minus " or
// "negative ". With the plain reading, words after a sign word that are said as a year read as
// one («minus nineteen eighty four» "-1984"). A lone "zero" and a capitalised one-word «Twelve»
// come back as typed.
std::optional<std::string> parse_with_reading(std::string_view text, Reading reading);

// The chain rows: `parse_with_reading` with the plain and with the aviation reading.
std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_aviation(std::string_view text);

}  // namespace textnorm::itn::cardinal
