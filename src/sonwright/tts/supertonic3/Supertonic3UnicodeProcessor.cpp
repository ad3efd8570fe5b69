/*
 * Turns text and language codes into fixed-width rows of ids and a matching mask. `preprocess`
 * rewrites one text into plain punctuation between language tags, and `encode` looks up each
 * resulting code point in the index table and passes the used lengths to `mask`. The rewriting
 * steps depend on their order, since later ones rely on the characters and spaces that earlier
 * ones leave. `preprocess` needs no table, so the text chunker calls it as well, to measure a
 * piece before it is encoded.
 */
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <stdexcept>
#include <utility>

#include "sonwright/tts/supertonic3/Supertonic3Constants.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace {

using icu::UnicodeString;

// Both ends are inclusive. The last range holds the regional indicators, which form flags in
// pairs.
constexpr std::array<std::pair<UChar32, UChar32>, 8> emojiRanges = {{{0x1F300, 0x1F64F},
                                                                      {0x1F680, 0x1F6FF},
                                                                      {0x1F700, 0x1F7FF},
                                                                      {0x1F800, 0x1F9FF},
                                                                      {0x1FA00, 0x1FAFF},
                                                                      {0x2600, 0x26FF},
                                                                      {0x2700, 0x27BF},
                                                                      {0x1F1E6, 0x1F1FF}}};

// Each entry maps one UTF-16 unit to one other, so this step never changes the length. Curly
// quotes and the backtick become ASCII quotes here, which the later quote steps look for.
constexpr std::array<std::pair<char16_t, char16_t>, 15> symbolReplacements = {{{u'\u2013', u'-'},
                                                                               {u'\u2014', u'-'},
                                                                               {u'_', u' '},
                                                                               {u'\u201C', u'"'},
                                                                               {u'\u201D', u'"'},
                                                                               {u'\u2018', u'\''},
                                                                               {u'\u2019', u'\''},
                                                                               {u'`', u'\''},
                                                                               {u'[', u' '},
                                                                               {u']', u' '},
                                                                               {u'|', u' '},
                                                                               {u'/', u' '},
                                                                               {u'#', u' '},
                                                                               {u'\u2192', u' '},
                                                                               {u'\u2190', u' '}}};

// Removed without leaving a space, so the text on either side closes up.
constexpr std::array<char16_t, 2> decorativeSymbols = {u'\u00A9', u'\\'};

// The spaces around a replacement may double those already there: "e.g., cats" first becomes "for
// example,  cats", and the white-space collapse then leaves one space.
constexpr std::array<std::pair<const char16_t*, const char16_t*>, 3> expressionReplacements = {
    {{u"@", u" at "}, {u"e.g.,", u"for example, "}, {u"i.e.,", u"that is, "}}};

constexpr std::array<char16_t, 7> spacedMarks = {u',', u'.', u'!', u'?', u';', u':', u'\''};

// A text ending in one of these gets no closing full stop.
constexpr std::array<UChar32, 24> closingMarks = {0x2E,   0x21,   0x3F,   0x3B,   0x3A,   0x2C,   0x27,   0x22,
                                                  0x201C, 0x201D, 0x2018, 0x2019, 0x29,   0x5D,   0x7D,   0x2026,
                                                  0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0xBB};

bool isEmoji(UChar32 c) {
    return std::any_of(emojiRanges.begin(), emojiRanges.end(), [c](const auto& range) {
        return c >= range.first && c <= range.second;
    });
}

// Compiled on first use and kept for the life of the program; each call makes its own matcher from
// it.
const icu::RegexPattern& whiteSpaceRun() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(UnicodeString(u"\\s+"), 0, parseError, status));
        if (U_FAILURE(status)) throw std::logic_error("white-space pattern does not compile");
        return compiled;
    }();
    return *pattern;
}

// NFKD splits accented letters into base and combining mark and replaces compatibility forms, such
// as a ligature by its letters, so the result can have more code points than the input.
UnicodeString normalized(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKD normalization is unavailable");
    auto result = nfkd->normalize(UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKD normalization failed");
    return result;
}

}  // namespace

// Does not check `lang`, which goes into the tags as given; `encode` checks it beforehand. Blank
// text yields the bare tags, such as "<en></en>".
std::string Supertonic3UnicodeProcessor::preprocess(const std::string& text, const std::string& lang) {
    const UnicodeString decomposed = normalized(text);

    UnicodeString work;
    // Goes by code point, because most of the emoji ranges lie above U+FFFF, where one character
    // takes two UTF-16 units.
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (!isEmoji(c)) work.append(c);
    }
    for (const auto& [found, replacement] : symbolReplacements) work.findAndReplace(UnicodeString(found), UnicodeString(replacement));
    for (const auto symbol : decorativeSymbols) work.findAndReplace(UnicodeString(symbol), UnicodeString());
    for (const auto& [found, replacement] : expressionReplacements) work.findAndReplace(found, replacement);
    for (const auto mark : spacedMarks) {
        // The closing 0 ends the string for the `UnicodeString` constructor, which takes no length
        // here.
        const char16_t spaced[] = {u' ', mark, 0};
        work.findAndReplace(UnicodeString(spaced), UnicodeString(mark));
    }
    // One pass does not look again at what it has just inserted, so four quotes become two and
    // only a second pass makes them one; hence the loop.
    for (const char16_t* pair : {u"\"\"", u"''"}) {
        while (work.indexOf(pair) >= 0) work.findAndReplace(pair, UnicodeString(pair[0]));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(whiteSpaceRun().matcher(work, status));
    // Newlines count as white space too, so the text becomes a single line.
    work = matcher->replaceAll(u" ", status);
    if (U_FAILURE(status)) throw std::runtime_error("white-space collapse failed");

    int32_t start = 0;
    int32_t end = work.length();
    while (start < end && u_isUWhiteSpace(work.char32At(start))) start = work.moveIndex32(start, 1);
    while (end > start && u_isUWhiteSpace(work.char32At(work.moveIndex32(end, -1)))) end = work.moveIndex32(end, -1);
    work = UnicodeString(work, start, end - start);

    // Has to follow the trim, so that the last visible character decides: "Hello 🙂" has lost its
    // emoji and then its trailing space, and ends as "Hello.". Empty text gets no full stop.
    if (!work.isEmpty()) {
        const UChar32 last = work.char32At(work.moveIndex32(work.length(), -1));
        if (std::find(closingMarks.begin(), closingMarks.end(), last) == closingMarks.end()) work.append(u'.');
    }
    std::string body;
    work.toUTF8String(body);
    return "<" + lang + ">" + body + "</" + lang + ">";
}

// Row k belongs to text k and language k, so both vectors must have the same size. One unsupported
// language throws, and no rows are returned for the others.
Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                          const std::vector<std::string>& languages) const {
    assert(texts.size() == languages.size());
    constexpr std::int64_t width = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (!Supertonic3Constants::isAvailable(languages[k])) throw Supertonic3Error::unsupportedLanguage(languages[k]);
        const auto processed = UnicodeString::fromUTF8(preprocess(texts[k], languages[k]));
        // Slots past the end of the text keep the id 0, and the mask tells them apart from real
        // ids.
        std::vector<std::int64_t> row(static_cast<std::size_t>(width), 0);
        std::int64_t position = 0;
        // Tags take slots like other characters. Text beyond `width` is left off, the closing tag
        // first, so `position` never exceeds `width`.
        for (int32_t i = 0; i < processed.length() && position < width; i = processed.moveIndex32(i, 1), ++position) {
            const auto value = static_cast<std::uint32_t>(processed.char32At(i));
            // The code point itself is the index into the table; one past its end gets -1.
            row[static_cast<std::size_t>(position)] = value < indexer_.size() ? indexer_[value] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(position);
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

// The result has the shape texts by 1 by `maxLen`, with 1 for used slots and 0 for the rest:
// length 3 with `maxLen` 5 gives 1, 1, 1, 0, 0.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                              std::int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> result;
    result.reserve(lengths.size());
    for (const auto length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(maxLen), 0.0F);
        // The clamp keeps the fill inside the row for a length that is negative or above `maxLen`.
        std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, maxLen), 1.0F);
        result.push_back({std::move(row)});
    }
    return result;
}

}  // namespace sonwright
