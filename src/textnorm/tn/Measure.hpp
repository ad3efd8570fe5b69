#pragma once
// Written quantities with a unit read aloud: «5 km» «five kilometers», «-5 °C» «minus five
// degrees Celsius», «10x20 ft2» «ten by twenty square feet», «5 million km» «five million
// kilometers», «5 mg/kg» «five milligrams per kilogram», «1.5-inch» «one point five inch».
//
// Four readings are tried in order: a decimal glued to a word by a hyphen or followed by
// "x", two sides and an area or volume unit, a number with a unit of `UNITS` after it, and a
// quantity per unit. A one-letter unit ("m", "s", "C") needs a space before it, so "5m" and
// «1990s» are left alone. Pure function over a table built once; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/WordTable.hpp"

namespace textnorm::tn::measure {

struct UnitInfo {
    std::string_view singular;
    std::string_view plural;
};

// The written units (56, compared byte for byte and case-sensitively) with their spoken
// forms. Built once on first use, read-only afterwards.
const WordTable<UnitInfo>& UNITS();

// The spoken form of the span, or nothing.
std::optional<std::string> parse(std::string_view text);

// Whether a span of a sentence ends on a unit that the word after it lets stand: a spaced
// "in" after a number is the preposition before a word or a number («at 8 in the morning»,
// «born in 1990 in Paris», «5 in 2010»), inches only at the end, before a mark or before a
// word of size («a 12 in long pipe», «6 in by 4 in», «2 in of snow»).
bool unit_fits_what_follows(std::string_view span, std::string_view after);

}  // namespace textnorm::tn::measure
