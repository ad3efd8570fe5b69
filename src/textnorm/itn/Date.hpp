#pragma once
// Spoken dates: quarters («first quarter of twenty twenty four» becomes «Q1 2024»), years
// with an era («five hundred b c» «500BC»), decades («nineteen eighties» «1980s»), «the
// fifth of January» «5 January», «June twenty twenty four» «June 2024», «January twenty
// first twenty twenty four» «January 21 2024» and years alone («nineteen eighty four»
// "1984"). Months stay words as typed; days and years become digits. Pure functions over
// tables built once, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::date {

// The date class parser: the written date, or nothing.
std::optional<std::string> parse(std::string_view text);

// A year said in two words that are also two numbers, read where the words before it announce
// a year («in twenty twenty», «by the year twenty thirty», «in ten sixty six»): "twenty" and
// a tens word, or "ten" and the years of the century. Nothing for any other words.
std::optional<std::string> parse_announced_year(std::string_view text);

// A spoken year from lowercase words: «nineteen oh five» is 1905, «two thousand and five»
// 2005, «twenty twenty four» 2024; otherwise a plain number from 100 to 9999.
std::optional<std::int64_t> parse_year_number(std::string_view lower);

// The month name that one lowercase word is ("january" … "december"), or nothing.
std::optional<std::string_view> find_month(std::string_view word);

}  // namespace textnorm::itn::date
