/*
 * Turns a code into words in two passes: parse first refuses text with an unreadable character or
 * without a digit, then cuts the rest at "-" and "/" and has render_segment append each piece to
 * one shared string. A number over one letter is tried before the cut, which would otherwise read
 * it as two segments. Because the string is shared, appendToken looks at its last character to
 * decide whether a space is due.
 */
#include "textnorm/tn/Serial.hpp"

#include <algorithm>
#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"
#include "textnorm/tn/SymbolWords.hpp"

namespace textnorm::tn::serial {

namespace {

// The "-" and "/" marks have no row here, since parse copies them through itself. A row added here
// also widens what isSerialCharacter accepts.
constexpr std::array<SymbolWord, 12> SYMBOLS{{
    {U'#', "hash"},
    {U'$', "dollar"},
    {U'%', "percent"},
    {U'&', "and"},
    {U'*', "asterisk"},
    {U'+', "plus"},
    {U'=', "equals"},
    {U'@', "at"},
    {U'\u00A3', "pound"},
    {U'\u00A5', "yen"},
    {U'\u20A9', "won"},
    {U'\u20AC', "euro"},
}};

std::optional<std::string_view> symbolWord(char32_t character) { return findSymbolWord(SYMBOLS, character); }

bool isSegmentMark(char c) { return c == '-' || c == '/'; }

bool isSerialCharacter(char32_t c) {
    // The bound comes before the casts: a wider code point cut to one char could pass for an ASCII
    // letter, as U+0141 would for 'A'.
    return c < 0x80U ? isAsciiLetter(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)) ||
                           isSegmentMark(static_cast<char>(c)) || symbolWord(c).has_value()
                     : symbolWord(c).has_value();
}

// Whether a run of digits is read as a number ("345", "100") rather than digit by digit.
bool readsAsNumber(std::string_view run, bool segmentHasLetters) {
    // A leading zero would be lost in a number, so «007» is read digit by digit.
    if (run.front() == '0') return false;
    if (!segmentHasLetters) return run.size() <= 4;
    // Beside letters, a run is a number up to two digits or when only zeros follow its first
    // digit: «A12» and «A100», but not «A345».
    return run.size() <= 2 || std::all_of(run.begin() + 1, run.end(), [](char c) { return c == '0'; });
}

void appendToken(std::string& out, std::string_view token) {
    if (!out.empty() && !isSegmentMark(out.back())) out += ' ';
    out += token;
}

// «60/s» «sixty per S»: digits, "/" and one letter. Nothing when the text has another shape
// (`shaped` false) or when the digits do not fit 64 bits (`shaped` true).
std::optional<std::string> parsePerLetter(std::string_view text, bool& shaped) {
    const std::size_t slash = text.find('/');
    shaped = slash != std::string_view::npos && slash + 2 == text.size() && isAsciiLetter(text.back()) &&
             isDigitRun(text.substr(0, slash));
    if (!shaped) return std::nullopt;
    const auto value = parseInt64(text.substr(0, slash));
    if (!value) return std::nullopt;
    return number_to_words(*value) + " per " + asciiUppercase(text.substr(slash + 1));
}

}  // namespace

// On false, `out` may already hold earlier tokens, so the caller has to drop it, as parse does.
bool render_segment(std::string_view segment, std::string& out) {
    const bool hasLetters = std::any_of(segment.begin(), segment.end(), isAsciiLetter);
    std::size_t offset = 0;
    while (offset < segment.size()) {
        const char c = segment[offset];
        std::size_t end = offset;
        if (isAsciiLetter(c)) {
            while (end < segment.size() && isAsciiLetter(segment[end])) ++end;
            appendToken(out, segment.substr(offset, end - offset));
        } else if (isAsciiDigit(c)) {
            while (end < segment.size() && isAsciiDigit(segment[end])) ++end;
            const std::string_view run = segment.substr(offset, end - offset);
            if (readsAsNumber(run, hasLetters)) {
                const auto value = parseInt64(run);
                // Only a round run beside letters can get too long, such as a 1 and nineteen
                // zeros; the other number runs have at most four digits.
                if (!value) return false;
                appendToken(out, number_to_words(*value));
            } else {
                appendToken(out, spell_digits(run));
            }
        } else {
            const auto word = symbolWord(utf8::decode(segment, end));
            if (!word) return false;
            appendToken(out, *word);
        }
        offset = end;
    }
    return true;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        if (!isSerialCharacter(utf8::decode(trimmed, offset))) return std::nullopt;
    }
    if (std::none_of(trimmed.begin(), trimmed.end(), isAsciiDigit)) return std::nullopt;
    // "F1", "AB2": capitals and a last 0, 1 or 2.
    if (trimmed.size() > 1 && std::all_of(trimmed.begin(), trimmed.end() - 1, isAsciiUpper) &&
        (trimmed.back() == '0' || trimmed.back() == '1' || trimmed.back() == '2')) {
        return std::nullopt;
    }
    bool perLetter = false;
    // The flag decides, not the result: a matching shape whose digits overflow ends here with
    // nothing instead of being read by segments.
    if (auto spoken = parsePerLetter(trimmed, perLetter); perLetter) return spoken;
    std::string out;
    std::size_t begin = 0;
    // The extra round at the end of the text closes the last segment.
    for (std::size_t k = 0; k <= trimmed.size(); ++k) {
        if (k < trimmed.size() && !isSegmentMark(trimmed[k])) continue;
        // Writes the mark that precedes this segment; appendToken then sees it and adds no space.
        if (begin > 0) out += trimmed[begin - 1];
        if (!render_segment(trimmed.substr(begin, k - begin), out)) return std::nullopt;
        begin = k + 1;
    }
    if (out == trimmed) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::serial
