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

// A code spelled in a sentence, letters and numbers written together as typed: «apartment
// four b» gives "4b", «gate b twelve» "b12", «x y z one two three» "xyz123", «u a eight nine
// two» "ua892". Every word is a spelled letter or a number word, at least one of each and a
// letter beside a number; "a" and "i" count as letters only beside another letter («two a
// day», «i have two») and "o" as the digit zero. Nothing for any other span.
std::optional<std::string> parse_spelled_code(std::string_view text);

}  // namespace textnorm::itn::word
