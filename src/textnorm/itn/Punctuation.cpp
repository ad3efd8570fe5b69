#include "textnorm/itn/Punctuation.hpp"

#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/WordTable.hpp"

namespace textnorm::itn::punctuation {

namespace {

// Every spoken name is distinct, so looking it up gives the row the ordered list would.
const WordTable<std::string_view>& PUNCTUATION() {
    static const WordTable<std::string_view> table{
        {"exclamation point", "!"}, {"exclamation mark", "!"},  {"question mark", "?"},
        {"open parenthesis", "("},  {"close parenthesis", ")"}, {"left parenthesis", "("},
        {"right parenthesis", ")"}, {"open bracket", "["},      {"close bracket", "]"},
        {"left bracket", "["},      {"right bracket", "]"},     {"open brace", "{"},
        {"close brace", "}"},       {"left brace", "{"},        {"right brace", "}"},
        {"double quote", "\""},     {"single quote", "'"},      {"forward slash", "/"},
        {"back slash", "\\"},       {"period", "."},            {"dot", "."},
        {"comma", ","},             {"colon", ":"},             {"semicolon", ";"},
        {"hyphen", "-"},            {"dash", "-"},              {"ellipsis", "..."},
        {"ampersand", "&"},         {"asterisk", "*"},          {"at sign", "@"},
        {"hash", "#"},              {"percent", "%"},           {"plus", "+"},
        {"equals", "="},            {"tilde", "~"},             {"underscore", "_"},
        {"pipe", "|"},              {"slash", "/"},
    };
    return table;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // No spoken name is longer than «close parenthesis», even typed with a Kelvin sign for its
    // "k" (three bytes that lowercase to one): longer spans are turned away unread.
    constexpr std::size_t longestName = 19;
    const std::string_view trimmed = trim(text);
    if (trimmed.size() > longestName) return std::nullopt;
    std::array<char, longestName> buffer{};
    if (const auto lower = asciiLowercaseInto(trimmed, buffer)) {
        if (const auto symbol = PUNCTUATION().find(*lower)) return std::string(*symbol);
        return std::nullopt;
    }
    const std::string lower = lowercase(text);
    if (const auto symbol = PUNCTUATION().find(trim(lower))) return std::string(*symbol);
    return std::nullopt;
}

}  // namespace textnorm::itn::punctuation
