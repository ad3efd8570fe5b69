/*
 * Looks a span up in a fixed table and, failing that, tries to join it as dotted initials.
 * parse_in_sentence stands in front of parse and holds back abbreviations that are also plain
 * words unless the neighbouring token has a digit on the near side; other spans pass straight on
 * to parse.
 */
#include "textnorm/tn/Whitelist.hpp"

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"

namespace textnorm::tn::whitelist {

const WordTable<std::string_view>& WHITELIST() {
    // A local static is set up once even when several threads race to the first call. The spoken
    // words are views of string literals, which last as long as the program.
    static const WordTable<std::string_view> table{
        {"Dr.", "doctor"},
        {"Dr", "doctor"},
        {"Mrs.", "misses"},
        {"Mrs", "misses"},
        {"Mr.", "mister"},
        {"Mr", "mister"},
        {"Ms.", "miss"},
        {"Ms", "miss"},
        {"St.", "saint"},
        {"St", "saint"},
        {"Prof.", "professor"},
        {"Jr.", "junior"},
        {"Sr.", "senior"},
        {"Gen.", "general"},
        {"Gov.", "governor"},
        {"Sgt.", "sergeant"},
        {"Capt.", "captain"},
        {"Lt.", "lieutenant"},
        {"Rev.", "reverend"},
        {"e.g.", "for example"},
        {"i.e.", "that is"},
        {"etc.", "et cetera"},
        {"vs.", "versus"},
        {"vs", "versus"},
        {"ft.", "feet"},
        {"in.", "inches"},
        {"oz.", "ounces"},
        {"lb.", "pounds"},
        {"lbs.", "pounds"},
        {"Ave.", "avenue"},
        {"Blvd.", "boulevard"},
        {"Dept.", "department"},
        {"Inc.", "incorporated"},
        {"Corp.", "corporation"},
        {"Ltd.", "limited"},
        {"Co.", "company"},
        {"No.", "number"},
        {"approx.", "approximately"},
        {"tv", "TV"},
        {"ssn", "SSN"},
        {"401(k)", "four oh one k"},
    };
    return table;
}

std::optional<std::string> merge_initials(std::string_view text) {
    if (text.find('.') == std::string_view::npos) return std::nullopt;
    std::string letters;
    std::size_t pieceStart = 0;
    // Runs one step past the last character to close a piece without a dot after it, as in «U.S».
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] != '.' && text[k] != ' ') continue;
        const std::string_view piece = text.substr(pieceStart, k - pieceStart);
        pieceStart = k + 1;
        // A space after a dot, or a dot at the end, leaves an empty piece: «J. R.» is cut into
        // "J", nothing, "R" and nothing.
        if (piece.empty()) continue;
        if (piece.size() != 1 || piece.front() < 'A' || piece.front() > 'Z') return std::nullopt;
        letters += piece.front();
    }
    if (letters.size() < 2) return std::nullopt;
    return letters;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (const auto spoken = WHITELIST().find(trimmed)) return std::string(*spoken);
    return merge_initials(trimmed);
}

std::optional<std::string> parse_in_sentence(std::string_view text, std::string_view before, std::string_view after) {
    const std::string_view trimmed = trim(text);
    // Looks at the last byte, the one nearest the span, so «12» passes and «12,» does not. An
    // empty token fails, which leaves "in." alone at the start of a sentence.
    const auto isNumber = [](std::string_view word) { return !word.empty() && isAsciiDigit(word.back()); };
    // Looks at the first byte, so «5th» passes as well as «5».
    const auto opensNumber = [](std::string_view word) { return !word.empty() && isAsciiDigit(word.front()); };
    if (trimmed == "in." && !isNumber(before)) return std::nullopt;
    if ((trimmed == "No." || trimmed == "No") && !opensNumber(after)) return std::nullopt;
    return parse(trimmed);
}

}  // namespace textnorm::tn::whitelist
