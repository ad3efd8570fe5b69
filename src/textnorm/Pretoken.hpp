#pragma once
// The tokenizer and joiner the sentence drivers of both directions share.
//
// `pretokenize` cuts a trimmed text into words at White_Space, then cuts edge punctuation
// off each word's ends and splits it at brackets, apostrophes, "!", "?", "§" and the en
// dash; `push_detokenized` joins pieces back, so that text no parser rewrites comes back
// with each whitespace run reduced to one space. Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

struct Pretoken {
    // The token's characters: never empty, never whitespace.
    std::string text;
    // What stood between this token and the one before: "" or one space (static storage).
    std::string_view space_before;
};

// The tokens of `text`, which the caller has trimmed of surrounding whitespace.
std::vector<Pretoken> pretokenize(std::string_view text);

// Appends `piece` to `out`: after `space_before` when that is a space; otherwise after one
// space when `out` ends in "!", ")", "?", "]", "}" or an en dash and `piece` begins with an
// ASCII letter or digit; otherwise directly.
void push_detokenized(std::string& out, std::string_view space_before, std::string_view piece);

}  // namespace textnorm
