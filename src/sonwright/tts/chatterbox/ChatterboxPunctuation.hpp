#pragma once
// The punctuation clean-up both Chatterbox tokenizers run before encoding (internal to the
// family): a lower-case first character upper-cased, white space collapsed to single spaces,
// a table of replacements, trailing spaces dropped and a period added unless the text ends in
// one of the model's sentence enders. Pure functions; any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sonwright {

struct ChatterboxPunctuation {
    ChatterboxPunctuation() = delete;

    using Replacement = std::pair<std::string_view, std::string_view>;

    // `text` (not empty) normalised: the first character upper-cased when it is lower-case
    // (root-locale full case mapping), white space collapsed and trimmed, each replacement
    // applied in order to every non-overlapping occurrence from the left, trailing spaces
    // removed; a text left empty gives `whenBlank`; otherwise "." is appended unless the text
    // ends in one of `enders`.
    static std::string normalize(std::string_view text, std::span<const Replacement> replacements,
                                 std::span<const std::string_view> enders, std::string_view whenBlank);

    // Every non-overlapping occurrence of `find` (not empty) replaced, from the left.
    static void replaceAll(std::string& text, std::string_view find, std::string_view replacement);
};

}  // namespace sonwright
