/*
 * Turns marked-up text into plain text plus pronunciation overrides. The parser delivers tags
 * latest first; process turns them into a list of replacements, then walks that list backwards to
 * build the result from left to right. Word indices are counted on the text built so far, so a
 * replacement that adds or removes words shifts the overrides after it. The helpers above process
 * decide what counts as a word and split phoneme strings into tokens.
 */
#include "sonwright/tts/ssml/SSMLProcessor.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <variant>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/shared/FrontEndText.hpp"
#include "sonwright/tts/shared/SayAsInterpreter.hpp"
#include "sonwright/tts/ssml/SSMLTagParser.hpp"

namespace sonwright {

namespace {

using frontendtext::scalarsOf;
using frontendtext::trimSpacesAndTabs;

// Holds for a character made of one scalar; an apostrophe carrying a combining mark is not
// matched.
bool isPhoneticApostrophe(const std::u32string& scalars) {
    static constexpr char32_t apostrophes[] = {U'\u0027', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};
    return scalars.size() == 1 && std::find(std::begin(apostrophes), std::end(apostrophes), scalars[0]) != std::end(apostrophes);
}

// One emoji scalar anywhere in the character is enough. The Unicode Emoji property also covers the
// ASCII digits, "#" and "*".
bool isEmoji(const std::u32string& scalars) {
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
               u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
    });
}

// The first scalar decides about letters and numbers, so a letter followed by combining accents is
// judged by its base letter.
bool isWordCharacter(std::string_view character) {
    const std::u32string scalars = scalarsOf(character);
    if (scalars.empty()) return false;
    const auto first = static_cast<UChar32>(scalars[0]);
    return u_hasBinaryProperty(first, UCHAR_ALPHABETIC) || u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
           isPhoneticApostrophe(scalars) || isEmoji(scalars);
}

// Words of `text` before byte offset `index`; a word running up to `index` is not counted.
int countWordsBeforeIndex(std::string_view text, std::size_t index) {
    int count = 0;
    bool inWord = false;
    for (const std::string_view character : StringUtils::characterViews(text.substr(0, index))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
    const std::string_view trimmed = trimSpacesAndTabs(ph);
    // An empty value also takes this path and gives one empty token, not an empty list. Tabs
    // inside the value do not split it.
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    const auto pieces = frontendtext::splitDroppingEmpty(trimmed, ' ');
    return {pieces.begin(), pieces.end()};
}

std::vector<std::string> scalarTokensOf(std::string_view ph) {
    std::vector<std::string> tokens;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(ph);
    // Steps by code point, so a surrogate pair becomes one token and is never cut in half.
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        std::string token;
        icu::UnicodeString(c).toUTF8String(token);
        tokens.push_back(std::move(token));
        i += U16_LENGTH(c);
    }
    return tokens;
}

// The phoneme pointer refers into the parsed tag vector, which has to stay alive and unchanged
// until the result is built.
struct Replacement {
    std::size_t begin;
    std::size_t end;
    std::string text;
    const SSMLParsedTag::Phoneme* phoneme;  // the tag's ph and content when it is a phoneme tag
};

}  // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    // Without a tag opener the bytes are returned as they came, with no decoding and no overrides.
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    std::string valid;
    // Decoding and encoding again replaces malformed bytes. Tag offsets refer to this copy, so the
    // copying below has to read from it and not from the argument.
    icu::UnicodeString::fromUTF8(text).toUTF8String(valid);
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(valid);

    // Latest first; a tag overlapping a later one (which the patterns should never give) is
    // dropped, so every replaced range stays valid.
    std::vector<Replacement> replacements;
    std::size_t limit = valid.size();
    for (const SSMLParsedTag& tag : tags) {
        // The limit is the start of the tag accepted last. With 20 to 40 accepted, a tag from 10
        // to 25 is dropped, while one from 5 to 20 fits because ends are exclusive.
        if (tag.end > limit) continue;
        limit = tag.begin;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacements.push_back({tag.begin, tag.end, sub->alias, nullptr});
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            const auto format = sayAs->format ? std::optional<std::string_view>(*sayAs->format) : std::nullopt;
            replacements.push_back(
                {tag.begin, tag.end, SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, format), nullptr});
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            replacements.push_back({tag.begin, tag.end, phoneme.content, &phoneme});
        }
    }

    // Built from the first tag to the last, so each phoneme tag's word index is counted on the
    // returned text, with the tags before it already replaced.
    SSMLProcessingResult result;
    std::size_t copied = 0;
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        result.text.append(valid, copied, it->begin - copied);
        if (it->phoneme != nullptr) {
            // The index is taken before the tag's content is appended, so it counts the words
            // ahead of the overridden one.
            result.phoneticOverrides.push_back({countWordsBeforeIndex(result.text, result.text.size()),
                                                tokenizePhonemes(it->phoneme->ph), scalarTokensOf(it->phoneme->ph),
                                                it->phoneme->ph, std::string(trimSpacesAndTabs(it->phoneme->content))});
        }
        result.text += it->text;
        copied = it->end;
    }
    result.text.append(valid, copied, std::string::npos);
    // When no tag was recognised the caller gets the original bytes back, without the replacements
    // made while decoding.
    if (replacements.empty()) result.text = std::string(text);
    // Ascending by index; equal indices keep the order in which tags are processed, the later
    // tag first.
    std::reverse(result.phoneticOverrides.begin(), result.phoneticOverrides.end());
    // The sort has to be stable to keep the reversed order for ties. Two phoneme tags with
    // contents "foo" and "bar" and nothing between them both get index 0, and the override for
    // "bar" comes first.
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    return result;
}

}  // namespace sonwright
