#pragma once
// Roman numerals after a word read aloud: after a section word as a cardinal («Chapter XIV»
// «Chapter fourteen», «Part I» «Part one»), after a capitalised name as an ordinal («Henry
// VIII» «Henry eighth», «Louis xiv» «Louis fourteenth»). A one-letter numeral after a name
// is not read («Henry V», «I» as a pronoun is too common). The value is the letters summed
// from the right, each smaller than the largest seen so far subtracted; no form check is
// made («IIII» is 4). Pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::roman {

// The spoken form of «word numeral», or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::roman
