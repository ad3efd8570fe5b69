#pragma once
// Written ranges read aloud, each side by the parser that reads it: «$5-$10» «five dollars to
// ten dollars», «5-10 km» «five to ten kilometers», «3pm-5pm», «1980s-1990s», «1990-95»
// «nineteen ninety to ninety five», «10-20» «ten - twenty», «mid-1990s» «mid nineteen
// nineties», and the pairs «3+4» «three plus four» and «3x4» «three x four».
//
// The first "+", "x" or "-" splits the text; once a "+" has two sides, both must be numbers
// («5+x» gives nothing). Pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::range {

// The spoken form of the range, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::range
