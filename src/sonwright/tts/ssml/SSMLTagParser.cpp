/*
 * Recognises tags with regular expressions and reports them as typed values with byte ranges. For
 * each of the three tag kinds, collect runs a pattern over the UTF-16 text, hands attribute text
 * and content to a builder for that kind, and drops the match when the builder finds no required
 * attribute. Positions translates the matcher's UTF-16 indices into UTF-8 offsets. The results of
 * the three passes are then merged by position.
 */
#include "sonwright/tts/ssml/SSMLTagParser.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/tts/shared/FrontEndText.hpp"

namespace sonwright {

namespace {

std::unique_ptr<icu::RegexPattern> compileCaseInsensitive(const char* pattern) {
    return frontendtext::compileBuiltInPattern(pattern, UREGEX_CASE_INSENSITIVE);
}

// In the three tag patterns group 1 is the attribute text and group 2 the content, and collect
// relies on that numbering; in the attribute patterns group 1 is the value. Content may not hold a
// "<", which rules out nested tags, and a ">" ends the opening tag even inside quotes.
struct TagPatterns {
    std::unique_ptr<icu::RegexPattern> phoneme = compileCaseInsensitive(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    std::unique_ptr<icu::RegexPattern> sub = compileCaseInsensitive(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    std::unique_ptr<icu::RegexPattern> sayAs = compileCaseInsensitive(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    std::unique_ptr<icu::RegexPattern> ph = compileCaseInsensitive(R"(\bph\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> alphabet = compileCaseInsensitive(R"(\balphabet\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> alias = compileCaseInsensitive(R"(\balias\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> interpretAs = compileCaseInsensitive(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    std::unique_ptr<icu::RegexPattern> format = compileCaseInsensitive(R"(\bformat\s*=\s*["']([^"']*)["'])");
};

const TagPatterns& tagPatterns() {
    // Compiled once, on first use; C++ makes this initialisation thread-safe. Threads can share
    // the constant patterns because each search creates its own matcher.
    static const TagPatterns compiled;
    return compiled;
}

// The value of the first match of an attribute pattern in the attribute text.
std::optional<std::string> attribute(const icu::RegexPattern& pattern, const icu::UnicodeString& attributes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(attributes, status));
    // A missing attribute gives nullopt, whereas an attribute with empty quotes gives an empty
    // string and counts as present.
    if (U_FAILURE(status) || !matcher->find(status)) return std::nullopt;
    return utf8String(matcher->group(1, status));
}

using Builder = std::optional<SSMLParsedTag::TagType> (*)(const icu::UnicodeString& attributes, std::string content);

std::optional<SSMLParsedTag::TagType> phonemeTag(const icu::UnicodeString& attributes, std::string content) {
    auto ph = attribute(*tagPatterns().ph, attributes);
    if (!ph) return std::nullopt;
    // The alphabet is recorded with its default but not checked, so any name is accepted.
    return SSMLParsedTag::Phoneme{attribute(*tagPatterns().alphabet, attributes).value_or("ipa"), std::move(*ph),
                                  std::move(content)};
}

std::optional<SSMLParsedTag::TagType> subTag(const icu::UnicodeString& attributes, std::string content) {
    auto alias = attribute(*tagPatterns().alias, attributes);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
}

std::optional<SSMLParsedTag::TagType> sayAsTag(const icu::UnicodeString& attributes, std::string content) {
    auto interpretAs = attribute(*tagPatterns().interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    // A missing format stays nullopt and does not reject the tag, unlike a missing interpret-as.
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(*tagPatterns().format, attributes),
                                std::move(content)};
}

// UTF-16 positions of the text mapped to its UTF-8 byte offsets, and which of them are
// boundaries of user-perceived characters.
class Positions {
public:
    // The table has one entry more than there are UTF-16 units, so the end position of a tag
    // closing the text can be looked up too. For "aɑ😀" it holds 0, 1, 3, 3, 7.
    Positions(const icu::UnicodeString& unicode, std::string_view text) : byteOffset_(unicode.length() + 1, 0) {
        std::size_t bytes = 0;
        for (int32_t i = 0; i < unicode.length();) {
            const UChar32 c = unicode.char32At(i);
            byteOffset_[static_cast<std::size_t>(i)] = bytes;
            // The second half of a surrogate pair gets the offset at which its character starts.
            if (U16_LENGTH(c) == 2) byteOffset_[static_cast<std::size_t>(i) + 1] = bytes;
            bytes += static_cast<std::size_t>(U8_LENGTH(c));
            i += U16_LENGTH(c);
        }
        byteOffset_.back() = text.size();
        UErrorCode status = U_ZERO_ERROR;
        characters_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // Without an iterator isCharacterBoundary accepts every position, so tags are still
        // recognised.
        if (U_FAILURE(status)) characters_.reset();
        // The iterator keeps referring to this string, which therefore has to outlive the
        // Positions object; parse declares it first.
        if (characters_) characters_->setText(unicode);
    }

    // Not const, because asking ICU about a boundary moves the iterator.
    bool isCharacterBoundary(int32_t position) {
        return characters_ == nullptr || characters_->isBoundary(position) != 0;
    }
    std::size_t byteOffset(int32_t position) const { return byteOffset_[static_cast<std::size_t>(position)]; }

private:
    std::vector<std::size_t> byteOffset_;
    std::unique_ptr<icu::BreakIterator> characters_;
};

void collect(const icu::RegexPattern& pattern, const icu::UnicodeString& unicode, Positions& positions, Builder build,
             std::vector<SSMLParsedTag>& tags) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher reads the string in place, without a copy, so it has to stay unchanged during
    // the loop.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(unicode, status));
    while (U_SUCCESS(status) && matcher->find(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        // A combining accent straight after the closing ">" forms one character with it. The end
        // is then no boundary, and the tag stays in the text.
        if (!positions.isCharacterBoundary(start) || !positions.isCharacterBoundary(end)) continue;
        std::string content;
        matcher->group(2, status).toUTF8String(content);
        auto type = build(matcher->group(1, status), std::move(content));
        if (!type) continue;
        tags.push_back({std::move(*type), positions.byteOffset(start), positions.byteOffset(end)});
    }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    const TagPatterns& p = tagPatterns();
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    Positions positions(unicode, text);
    std::vector<SSMLParsedTag> tags;
    collect(*p.phoneme, unicode, positions, phonemeTag, tags);
    collect(*p.sub, unicode, positions, subTag, tags);
    collect(*p.sayAs, unicode, positions, sayAsTag, tags);
    // The three passes leave tags grouped by kind. SSMLProcessor needs them by descending start,
    // since it compares each tag's end with the start of the one accepted before.
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
    return tags;
}

}  // namespace sonwright
