#pragma once
// What any right spoken reading of a written sentence keeps, whatever the words it says for the
// numbers: no digit is left; the sentence's end (its last marks) stays; every word without a
// digit stays, in order (save the few that a reading may rightly change: a unit after a
// number, an abbreviation, a roman numeral, an address, the article before a number); the
// marks around the words stay, with the same spacing; no sign is left bare; no word of the
// sentence is said twice where it was written once; and, in German, Spanish and French, a
// minus sign before a number (or before the exponent of «6.5E-5») is said.

#include <string>
#include <string_view>
#include <vector>

#include "tests/textnorm/fst/grammars/realtext/RealTextSources.hpp"

namespace realtext {

struct Finding {
    std::string check;   // "digit left", "sentence end lost", "word lost", "mark lost",
                         // "mark spacing", "mark glued", "bare sign", "word doubled", "sign lost"
    std::string detail;  // what shows it, short
};

// The checks that `spoken`, the reading of `written` in `language`, fails; empty when it keeps
// them all.
std::vector<Finding> checkReading(std::string_view written, std::string_view spoken, Script script,
                                  std::string_view language = {});

}  // namespace realtext
