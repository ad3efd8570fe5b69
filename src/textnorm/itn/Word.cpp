#include "textnorm/itn/Word.hpp"

#include <algorithm>
#include <span>

#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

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

}  // namespace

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
