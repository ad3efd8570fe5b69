#pragma once
// Single written tokens that mix letters with symbols or digits, read aloud: «Q&A» «Q and
// A», "mp3" «mp three», «user_name» «user underscore name», «100%» «one zero zero percent».
// Letters stay as written, digits are read one by one and each of 23 symbols by its name. A
// token of capitals and digits without a symbol ("B2B") is left to other readings. Pure
// function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::word {

// The spoken form of a span that is one token of ASCII letters, ASCII digits and word
// symbols, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::word
