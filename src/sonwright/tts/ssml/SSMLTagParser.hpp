#pragma once
// Finds the three SSML tags the synthesis front end understands inside plain text:
//     <phoneme alphabet="ipa" ph="t ə m ɑ t oʊ">tomato</phoneme>
//     <sub alias="World Wide Web">WWW</sub>
//     <say-as interpret-as="date" format="dmy">15/03/2024</say-as>
// Tag and attribute names match in any case; a value stands in single or double quotes (the
// first quote mark of either kind ends it). A tag without its required attribute, without
// attributes, or with markup inside its content is not recognised and stays in the text, as
// does every other piece of markup. No document structure is checked. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonwright {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the tag has none
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // The whole tag, from the "<" of the opening tag to just after the ">" of the closing tag,
    // as byte offsets [begin, end) into the parsed text.
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const SSMLParsedTag&) const = default;
};

struct SSMLTagParser {
    SSMLTagParser() = delete;

    // Every recognised tag of `text` (valid UTF-8), latest first. A match whose span does not
    // fall on character boundaries is skipped.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace sonwright
