/*
 * Cleans text up in fixed steps: capitalise, collapse white space, replace, trim, close with a
 * period. Each step works on what the one before left, so their order is part of the result. Case
 * and white space are judged character by character, replacements and sentence enders as plain
 * byte strings.
 */
#include "sonwright/tts/chatterbox/ChatterboxPunctuation.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

// A character is lower-case when its one scalar has the Lowercase property, or, for a
// cluster, when lower-casing leaves it as it is and upper-casing changes it.
bool isLowercaseCharacter(std::string_view character) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(character);
    if (text.countChar32() == 1) return u_hasBinaryProperty(text.char32At(0), UCHAR_LOWERCASE) != 0;
    return UnicodeCharacter::lowercased(character) == character && UnicodeCharacter::uppercased(character) != character;
}

}  // namespace

// The search runs over the unchanged input while the output grows in `result`, so inserted text is
// not searched again: "a" to "aa" turns "ba" into "baa". An empty `find` would leave `from` at 0
// and the loop would not end.
void ChatterboxPunctuation::replaceAll(std::string& text, std::string_view find, std::string_view replacement) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
        result.append(text, from, at - from).append(replacement);
        from = at + find.size();
    }
    if (from == 0) return;
    result.append(text, from);
    text = std::move(result);
}

std::string ChatterboxPunctuation::normalize(std::string_view text, std::span<const Replacement> replacements,
                                             std::span<const std::string_view> enders, std::string_view whenBlank) {
    const auto characters = StringUtils::characterViews(text);
    std::string capitalised;
    if (!characters.empty() && isLowercaseCharacter(characters.front())) {
        capitalised = UnicodeCharacter::uppercased(characters.front());
        capitalised.append(text.substr(characters.front().size()));
    } else {
        capitalised = text;
    }

    // White space collapsed to single spaces, both ends trimmed.
    std::string result;
    bool pendingSpace = false;
    for (const auto character : StringUtils::characterViews(capitalised)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            // The space is written only once another character follows, so "  a  b " gives "a b".
            pendingSpace = !result.empty();
            continue;
        }
        if (pendingSpace) result += ' ';
        pendingSpace = false;
        result.append(character);
    }

    // Later pairs see what earlier ones wrote. A pair may leave trailing spaces or nothing at all,
    // so the trim and the blank test come afterwards.
    for (const auto& [find, replacement] : replacements) replaceAll(result, find, replacement);

    while (!result.empty() && result.back() == ' ') result.pop_back();
    if (result.empty()) return std::string(whenBlank);
    const bool ended = std::any_of(enders.begin(), enders.end(),
                                   [&](std::string_view ender) { return result.ends_with(ender); });
    if (!ended) result += '.';
    return result;
}

}  // namespace sonwright
