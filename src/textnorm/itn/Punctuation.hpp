#pragma once
// Spoken punctuation names: "question mark" becomes "?", "period" and "dot" ".", "ellipsis"
// "...". Pure function over a table built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::punctuation {

// The symbol of a text that is exactly one punctuation name (any letter case, surrounding
// whitespace ignored), or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::punctuation
