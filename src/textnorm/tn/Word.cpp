/*
 * Walks the token once from left to right, cutting it into letter runs, digit runs and single
 * symbols, and joins their readings with spaces. Flags set on the way decide at the end whether
 * the token belongs to this parser, so a finished reading may still be thrown away. One character
 * outside these three kinds refuses the whole token.
 */
#include "textnorm/tn/Word.hpp"

#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"
#include "textnorm/tn/SymbolWords.hpp"

namespace textnorm::tn::word {

namespace {

// The size is part of the type: a new row needs it raised, while a size above the number of rows
// would leave entries for character 0 with an empty word.
constexpr std::array<SymbolWord, 23> WORD_SYMBOLS{{
    {U'#', "hash"},         {U'$', "dollar"},         {U'%', "percent"},
    {U'&', "and"},          {U'*', "asterisk"},       {U'+', "plus"},
    {U'/', "slash"},        {U'=', "equal sign"},     {U'@', "at"},
    {U'^', "circumflex"},   {U'_', "underscore"},     {U'|', "vertical bar"},
    {U'~', "tilde"},        {U'\u00A3', "pound"},     {U'\u00A5', "yen"},
    {U'\u00A7', "section"}, {U'\u00A9', "copyright"}, {U'\u00AE', "registered trademark"},
    {U'\u00B0', "degree"},  {U'\u00BA', "degree"},    {U'\u20A9', "won"},
    {U'\u20AC', "euro"},    {U'\u2122', "trademark"},
}};

std::optional<std::string_view> wordSymbol(char32_t character) { return findSymbolWord(WORD_SYMBOLS, character); }

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Without the last test «and/or» would be read as «and slash or».
    if (trimmed.empty() || hasWhiteSpace(trimmed) || equalsIgnoringAsciiCase(trimmed, "and/or")) return std::nullopt;

    std::string out;
    bool symbol = false;
    bool letters = false;
    bool digits = false;
    bool lowerCase = false;
    const auto appendPiece = [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        const char c = trimmed[offset];
        std::size_t end = offset;
        if (isAsciiLetter(c)) {
            while (end < trimmed.size() && isAsciiLetter(trimmed[end])) {
                lowerCase = lowerCase || (trimmed[end] >= 'a' && trimmed[end] <= 'z');
                ++end;
            }
            appendPiece(trimmed.substr(offset, end - offset));
            letters = true;
        } else if (isAsciiDigit(c)) {
            while (end < trimmed.size() && isAsciiDigit(trimmed[end])) ++end;
            appendPiece(spell_digits(trimmed.substr(offset, end - offset)));
            digits = true;
        } else {
            // The call moves `end` past the whole character, which may take several bytes.
            const auto word = wordSymbol(utf8::decode(trimmed, end));
            if (!word) return std::nullopt;
            appendPiece(*word);
            symbol = true;
        }
        offset = end;
    }
    // A symbol is enough by itself. Without one all three flags are needed: «mp3» has them, «B2B»
    // lacks lower case and «hello» lacks digits.
    if (!symbol && !(letters && digits && lowerCase)) return std::nullopt;
    if (out == trimmed) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::word
