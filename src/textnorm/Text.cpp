/*
 * Handles UTF-8 text at the byte level: it finds and cuts whitespace, changes case, and splits,
 * joins and compares strings. The whitespace functions walk whole characters, so a continuation
 * byte is not mistaken for the start of one. The trimming and splitting functions return views
 * into the caller's text, which must outlive them, while case changes and joins build new strings.
 * Full lowercasing takes a fast path for pure ASCII and leaves the rest to ICU, and can also
 * record which source bytes each output byte came from. No mutable state is shared, so calls may
 * come in any order.
 */
#include "textnorm/Text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "textnorm/Utf8.hpp"

namespace textnorm {

namespace {

bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
}

// UTF-8 lead and continuation bytes fall outside A to Z whether char is signed or not, so they
// pass through unchanged.
char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::uint64_t highBits = 0x8080808080808080ULL;
constexpr std::uint64_t lowSevenBits = 0x7F7F7F7F7F7F7F7FULL;

// `asciiLower` of each of eight ASCII bytes at once. In each byte's high bit: adding 0x80 -
// 'A' to its low seven bits carries there when the byte is 'A' or above, adding 0x7F - 'Z'
// when it is above 'Z'; the bytes where exactly one carried are A to Z and get 0x20 added.
constexpr std::uint64_t asciiLowerBytes(std::uint64_t bytes) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t low = bytes & lowSevenBits;
    // The high bits were masked off first, so the largest sum is 0x7F + 0x3F = 0xBE and no byte
    // carries into its neighbour. For 'Z' (0x5A) this gives 0x99, high bit set, and the next sum
    // gives 0x7F, high bit clear, so it counts as upper case; for '[' (0x5B) they give 0x9A and
    // 0x80, both set, so it does not.
    const std::uint64_t atLeastA = low + (0x80 - 'A') * ones;
    const std::uint64_t aboveZ = low + (0x7F - 'Z') * ones;
    // Masking with ~bytes drops bytes that were not ASCII to begin with: 0xC1 has the low bits of
    // 'A' and would otherwise be changed.
    const std::uint64_t upper = (atLeastA ^ aboveZ) & ~bytes & highBits;
    // Shifting 0x80 right by two gives 0x20, and since A to Z have that bit clear, the OR acts as
    // an addition.
    return bytes | (upper >> 2);
}
// Checks both edges of each letter range: '@', 'A', 'B', 'Z', '[', 'a', 'z' and 0x7F.
static_assert(asciiLowerBytes(0x4041425A5B617A7FULL) == 0x4061627A5B617A7FULL);

// ICU fails a case mapping only for want of memory; anything else would be a broken
// invariant, and the engine has no error to report either through.
void checkCaseMapping(UErrorCode status) {
    if (U_FAILURE(status)) throw std::bad_alloc();
}

// The empty locale ID is ICU's root locale: no language-specific rules (Turkish dotless i,
// Lithuanian accents), only the default full mapping with its context-sensitive final sigma.
constexpr const char* rootLocale = "";

}  // namespace

bool isWhiteSpace(char32_t cp) noexcept {
    if (cp < 0x80U) return cp == 0x20U || (cp >= 0x09U && cp <= 0x0DU);
    switch (cp) {
        case 0x85U:
        case 0xA0U:
        case 0x1680U:
        case 0x2028U:
        case 0x2029U:
        case 0x202FU:
        case 0x205FU:
        case 0x3000U:
            return true;
        default:
            return cp >= 0x2000U && cp <= 0x200AU;
    }
}

std::string_view trimEnd(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes to the lead byte of the last character. With "a" and
        // a no-break space (61 C2 A0), start moves from 2 to 1, the space is recognised whole, and
        // end becomes 1.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
        if (whiteSpaceLength(text, start) == 0) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = whiteSpaceLength(text, begin);
        if (length == 0) break;
        begin += length;
    }
    // For text that is all whitespace, begin equals the size here, which substr accepts, giving an
    // empty view.
    return trimEnd(text.substr(begin));
}

std::vector<std::string_view> splitWhitespace(std::string_view text) {
    std::vector<std::string_view> words;
    words.reserve(16);  // the spans the drivers offer rarely hold more: one allocation, not five
    // npos means that no word is open, so a run of spaces closes a word once and never yields an
    // empty one.
    std::size_t wordStart = std::string_view::npos;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t space = whiteSpaceLength(text, offset);
        if (space != 0) {
            if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart, offset - wordStart));
            wordStart = std::string_view::npos;
            offset += space;
        } else {
            if (wordStart == std::string_view::npos) wordStart = offset;
            offset += utf8::sequenceLength(static_cast<unsigned char>(text[offset]));
        }
    }
    // A word that reaches the end of the text has no space after it to close it, so it is added
    // here.
    if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
    return words;
}

bool hasWhiteSpace(std::string_view text) noexcept {
    for (std::size_t offset = 0; offset < text.size();) {
        if (whiteSpaceLength(text, offset) != 0) return true;
        offset += utf8::sequenceLength(static_cast<unsigned char>(text[offset]));
    }
    return false;
}

std::string asciiLowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = asciiLower(c);
    return lower;
}

std::string asciiUppercase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Empty pieces are kept, so n separators always give n + 1 pieces: "a--b" cut at '-' gives "a", ""
// and "b", and empty text gives one empty piece.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, begin)) {
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

std::string lowercase(std::string_view text) {
    // ASCII text, by far the most common, is mapped eight bytes at a time: every parser
    // lowercases every span it is offered. Any other byte hands the whole text to ICU.
    std::string lower(text);
    // Gathers the bits of every original byte, so a single test after the loops tells whether the
    // whole text was ASCII without a separate pass over it.
    std::uint64_t bytesSeen = 0;
    std::size_t i = 0;
    for (; i + 8 <= lower.size(); i += 8) {
        std::uint64_t bytes = 0;
        // memcpy reads and writes the eight bytes without needing the string data to be aligned.
        std::memcpy(&bytes, lower.data() + i, 8);
        bytesSeen |= bytes;
        bytes = asciiLowerBytes(bytes);
        std::memcpy(lower.data() + i, &bytes, 8);
    }
    for (; i < lower.size(); ++i) {
        bytesSeen |= static_cast<unsigned char>(lower[i]);
        lower[i] = asciiLower(lower[i]);
    }
    if ((bytesSeen & highBits) == 0) return lower;
    // The copy mapped so far is thrown away and ICU starts again from the original text, because
    // its result may differ in length and depends on neighbouring letters.
    lower.clear();
    lower.reserve(text.size());
    icu::StringByteSink<std::string> sink(&lower);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower(rootLocale, 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    checkCaseMapping(status);
    return lower;
}

// Gives one origin per byte of the lowercase text: the half-open range of source bytes it came
// from. Offsets found in the lowercase form can then be carried back even where the mapping
// changes the length.
LowercasedText lowercaseWithOrigins(std::string_view text) {
    LowercasedText result;
    if (isAscii(text)) {
        result.text = lowercase(text);
        result.origins.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) result.origins.emplace_back(i, i + 1);
        return result;
    }
    icu::StringByteSink<std::string> sink(&result.text);
    icu::Edits edits;
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower(rootLocale, 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              &edits, status);
    checkCaseMapping(status);
    result.origins.reserve(result.text.size());
    // The fine iterator reports each changed character on its own, and unchanged text as
    // runs that map byte for byte.
    auto it = edits.getFineIterator();
    while (it.next(status)) {
        const auto source = static_cast<std::size_t>(it.sourceIndex());
        const auto oldLength = static_cast<std::size_t>(it.oldLength());
        const auto newLength = static_cast<std::size_t>(it.newLength());
        for (std::size_t k = 0; k < newLength; ++k) {
            // Every byte of a changed character points to the whole source character, so a range
            // never cuts one in half. A leading "İ" (two bytes) lowers to three bytes, and all
            // three get the origin {0, 2}.
            result.origins.push_back(it.hasChange() ? std::pair{source, source + oldLength}
                                                    : std::pair{source + k, source + k + 1});
        }
    }
    // The iterator also stops when it fails, so the status must be checked again before the
    // origins can be relied on.
    checkCaseMapping(status);
    return result;
}

// begin and end are offsets into the lowercase form of typed. ASCII keeps its length, so they hold
// as they are; other text is lowercased again on each call to find the origins.
std::pair<std::size_t, std::size_t> typedRangeOfLowercase(std::string_view typed, std::size_t begin, std::size_t end) {
    if (isAscii(typed)) return {begin, end};
    return lowercaseWithOrigins(typed).typedRange(begin, end);
}

std::string_view withoutTrailing(std::string_view text, std::string_view suffix) noexcept {
    // Every text ends with the empty suffix and removing it shortens nothing, so the loop below
    // would never finish. Otherwise all repeats go: "a..." without "." is "a".
    if (suffix.empty()) return text;
    while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

std::string_view withoutLeading(std::string_view text, std::string_view prefix) noexcept {
    // Guards against the same endless loop as in withoutTrailing.
    if (prefix.empty()) return text;
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string joinWords(std::span<const std::string_view> words) {
    std::string joined;
    for (const std::string_view word : words) {
        // The test looks at the result, not the position, so empty words at the front add no
        // space, while one in the middle leaves two: "a", "", "b" gives "a  b".
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

bool isUpperCaseLetter(char32_t cp) noexcept {
    if (cp >= U'A' && cp <= U'Z') return true;
    // U+00C0 is the first upper-case letter beyond ASCII, so lower code points skip the ICU
    // lookup.
    return cp >= 0xC0U && u_isUUppercase(static_cast<UChar32>(cp));
}

std::string uppercaseFirst(std::string_view text) {
    if (text.empty()) return {};
    std::size_t firstEnd = 0;
    utf8::decode(text, firstEnd);
    std::string upper;
    icu::StringByteSink<std::string> sink(&upper);
    UErrorCode status = U_ZERO_ERROR;
    // Only the first character is handed to ICU, with the full mapping, so the result can have
    // more letters than the input: "ßa" becomes "SSa".
    icu::CaseMap::utf8ToUpper(rootLocale, 0, icu::StringPiece(text.data(), static_cast<int32_t>(firstEnd)), sink,
                              nullptr, status);
    checkCaseMapping(status);
    upper.append(text.substr(firstEnd));
    return upper;
}

bool containsIgnoringAsciiCase(std::string_view text, std::string_view lowerAscii) noexcept {
    // An empty needle is found in any text, and returning here also keeps front() from being
    // called on an empty view.
    if (lowerAscii.empty()) return true;
    if (text.size() < lowerAscii.size()) return false;
    const char first = lowerAscii.front();
    for (std::size_t at = 0; at + lowerAscii.size() <= text.size(); ++at) {
        // Comparing the first byte rules out most positions cheaply before the full comparison.
        if (asciiLower(text[at]) == first && equalsIgnoringAsciiCase(text.substr(at, lowerAscii.size()), lowerAscii)) {
            return true;
        }
    }
    return false;
}

// Only text is folded, so lowerAscii must already be lower case: "The" as the second argument
// matches nothing. The sizes are compared first, which keeps std::equal from reading past the end
// of lowerAscii.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerAscii) noexcept {
    return text.size() == lowerAscii.size() &&
           std::equal(text.begin(), text.end(), lowerAscii.begin(), [](char a, char b) { return asciiLower(a) == b; });
}

}  // namespace textnorm
