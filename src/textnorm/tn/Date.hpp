#pragma once
// Written dates and years read aloud: «Jan 5, 2024» «january fifth, twenty twenty four»,
// «13/01/2024» «the thirteenth of january twenty twenty four», «2024-01-05», «1990s»
// «nineteen nineties», «'90s» "nineties", «3Q 2024» «the third quarter of twenty twenty
// four», «500 B.C.» «five hundred BC» and bare years from 1001 to 2099 ("1984").
//
// A numeric date is read month first whenever its first number is 12 or less («4/5/2024» is
// April fifth); only a first number from 13 to 31 makes it day first. No calendar check is
// made («Feb 31» reads as written). Pure functions over constant tables; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::date {

// A year read aloud: 1066 «ten sixty six», 1905 «nineteen oh five», 2005 «two thousand
// five», 2010 «twenty ten», 2100 «twenty one hundred», 12345 «one hundred twenty three forty
// five». Every value has a reading.
std::string verbalize_year(std::uint32_t year);

// The month name of a written month ("Jan", «Sept.», "JANUARY"; trailing dots dropped, any
// letter case), or nothing.
std::optional<std::string_view> parse_month(std::string_view text);

// The day 1 to 31 of digits with any run of "st", "nd", "rd" and "th" after them ("5th",
// "1th"), or nothing.
std::optional<std::uint32_t> parse_day(std::string_view text);

// "first" to «thirty first» for 1 to 31; other numbers their cardinal words and "th".
std::string ordinal_word(std::uint32_t n);

// "january" to "december" for 1 to 12, else nothing.
std::optional<std::string_view> month_num_name(std::uint32_t index);

// A date with a month name: «Jan 5», «5 January», each with an optional four-digit year
// after it («Jan 5, 2024» keeps its comma). Commas and hyphens separate the words.
std::optional<std::string> parse_word_date(std::string_view text);

// The year field of a numeric date: two digits ("24" «twenty four», "05" «zero five») or
// four (a year); anything else gives nothing.
std::optional<std::string> parse_year_field(std::string_view text);

// "nineties" for "ninety", "hundreds" for "hundred", "thousands" for "thousand" and so on for
// the decade words; nothing for any other word.
std::optional<std::string_view> pluralize_decade_word(std::string_view word);

// `date`, then the year after ", " (with `comma`) or " "; `date` alone without a year.
std::string with_year(std::string_view date, const std::optional<std::string>& year, bool comma);

// Three numbers or a month and two numbers cut by two "/", two "-" or two ".", read as a
// date, or nothing.
std::optional<std::string> parse_numeric_date(std::string_view text);

// The date class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::date
