/*
 * Trims, splits and joins front-end text, and wraps ICU for compiling patterns and decoding UTF-8.
 * The trimming and splitting results are views into the caller's text, which must outlive them,
 * while the other functions return objects of their own.
 */
#include "sonwright/tts/shared/FrontEndText.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "sonwright/shared/Error.hpp"

namespace sonwright::frontendtext {

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // With no separator left, find gives npos and min turns it into the text's end; start then
        // becomes size + 1, which ends the loop. For "a//b" split at '/', the pieces are "a" and
        // "b".
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string joinWithSpaces(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += ' ';
        out += pieces[i];
    }
    return out;
}

std::unique_ptr<icu::RegexPattern> compileBuiltInPattern(const char* pattern, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, where, status));
    if (U_FAILURE(status)) fatalError(std::string("a built-in pattern does not compile: ") + pattern);
    return compiled;
}

std::u32string scalarsOf(std::string_view text) {
    std::u32string scalars;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        scalars += static_cast<char32_t>(c);
        // A scalar above U+FFFF fills two UTF-16 units, so stepping by one would add it twice.
        i += U16_LENGTH(c);
    }
    return scalars;
}

}  // namespace sonwright::frontendtext
