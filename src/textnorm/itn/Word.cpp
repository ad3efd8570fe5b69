#include "textnorm/itn/Word.hpp"

#include <algorithm>
#include <span>

#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Context.hpp"
#include "textnorm/itn/Money.hpp"

namespace textnorm::itn::word {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiPunctuation(char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// «a million», «A hundred»: the article and a scale word are one number, not a spelled
// letter and a number.
bool isArticleAndScale(std::span<const std::string_view> words) {
    return words.size() == 2 && (words[0] == "a" || words[0] == "A") &&
           cardinal::SCALES().contains(lowercase(words[1]));
}

bool isSpelledLetter(std::string_view word) {
    return word.size() == 1 && isAsciiLetter(word.front()) && word.front() != 'o' && word.front() != 'O';
}

bool isArticleOrPronoun(std::string_view word) { return word == "a" || word == "A" || word == "i" || word == "I"; }

// The digits of a run of number words in a code: digit words one by one («eight nine two»),
// else the number they say, plain («twelve», «twenty one») or in digit groups («thirty eighty»).
std::optional<std::string> codeDigits(std::span<const std::string_view> words) {
    const std::string lower = lowercase(joinWords(words));
    // Digit words one by one keep their zeros («zero zero seven»).
    if (const auto digits = words.size() > 1 ? money::parse_decimal_digits(lower) : std::nullopt) return digits;
    if (const auto value = cardinal::words_to_number(lower)) return toDecimal(*value);
    if (const auto value = cardinal::words_to_number_aviation(lower)) return toDecimal(*value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_spelled_code(std::string_view text) {
    // Most spans hold no word of one letter and need no closer look.
    bool oneLetter = false;
    for (std::size_t k = 0; k < text.size() && !oneLetter; ++k) {
        oneLetter = (k == 0 || text[k - 1] == ' ') && (k + 1 == text.size() || text[k + 1] == ' ') &&
                    isSpelledLetter(text.substr(k, 1));
    }
    if (!oneLetter) return std::nullopt;
    const auto words = splitWhitespace(text);
    constexpr std::size_t longestCode = 8;
    if (words.size() < 2 || words.size() > longestCode) return std::nullopt;
    std::string written;
    bool letterBesideNumber = false;
    bool previousIsLetter = false;
    bool previousIsNumber = false;
    for (std::size_t i = 0; i < words.size();) {
        const std::string_view word = words[i];
        if (isSpelledLetter(word)) {
            const bool letterBefore = i > 0 && isSpelledLetter(words[i - 1]) && !isArticleOrPronoun(words[i - 1]);
            const bool letterAfter = i + 1 < words.size() && isSpelledLetter(words[i + 1]) && !isArticleOrPronoun(words[i + 1]);
            if (isArticleOrPronoun(word) && !letterBefore && !letterAfter) return std::nullopt;
            letterBesideNumber = letterBesideNumber || previousIsNumber;
            written += word;
            previousIsLetter = true;
            previousIsNumber = false;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < words.size() && context::isTimeOrDigitWord(words[end])) ++end;
        if (end == i) return std::nullopt;
        const auto digits = codeDigits(std::span(words).subspan(i, end - i));
        if (!digits) return std::nullopt;
        letterBesideNumber = letterBesideNumber || previousIsLetter;
        written += *digits;
        previousIsLetter = false;
        previousIsNumber = true;
        i = end;
    }
    if (!letterBesideNumber) return std::nullopt;
    return written;
}

std::optional<std::string> parse(std::string_view text) {
    const auto words = splitWhitespace(text);
    if (words.size() >= 2 && std::all_of(words.begin(), words.end() - 1, [](std::string_view word) {
            return word.size() == 1 && isAsciiLetter(word.front());
        }) && !isArticleAndScale(words)) {
        if (const auto number = cardinal::words_to_number(words.back())) {
            std::string letters;
            for (auto word = words.begin(); word != words.end() - 1; ++word) letters += word->front();
            return letters + toDecimal(*number);
        }
    }
    // The last byte is a whole character exactly when it is ASCII.
    if (text.size() > 1 && isAsciiPunctuation(text.back())) {
        if (const auto number = cardinal::parse(text.substr(0, text.size() - 1))) return *number + text.back();
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::word
