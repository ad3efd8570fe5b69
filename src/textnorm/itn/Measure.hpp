#pragma once
// Spoken measures: a quantity and a unit become digits, one space and the unit's symbol:
// «five kilometers» becomes «5 km», «minus ten degrees celsius» «-10 °C», «sixty miles per
// hour» «60 mph», «ten meters per second» «10 m/s», «three square feet» «3 sq ft». Units are
// recognised only as whole words at the end of a span or around "per". Pure functions over
// tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::itn::measure {

// The measure class parser: the written quantity, or nothing.
std::optional<std::string> parse(std::string_view text);

struct NumberAndUnit {
    // The written number, "-" in front for a leading "minus" («-10», «1.5 million»).
    std::string number;
    std::string symbol;
};

// «number unit» at the end of a lowercased, trimmed span; also «number square unit» and
// «number cubic unit».
std::optional<NumberAndUnit> parse_number_and_unit(std::string_view span);

// The symbol of one unit name («kilometers» or «kilometer» gives "km"; after "per" also
// "second", "minute", "litre", "decimeter"), or nothing.
std::optional<std::string> get_unit_symbol(std::string_view name);

// The unit table in the order it is searched, spoken form and symbol: where one spoken form
// ends with another, the longer one comes first. A new list on each call.
std::vector<std::pair<std::string, std::string>> get_unit_mappings();

}  // namespace textnorm::itn::measure
