#pragma once
// Spelled letters with a number («b twelve» becomes "b12", «X Y five» «XY5») and numbers with
// trailing punctuation («twenty,» becomes "20,"). The article before a scale word is no
// spelled letter: «a million» is left to the number parsers. Pure function, safe on any
// thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::word
