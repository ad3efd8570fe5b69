/*
 * Reads an equation in one pass: parse puts spaces around the operators, splits the text at white
 * space and speaks each piece as an operator, a number or a word of letters. The only state
 * carried between pieces is whether the last one was an operand. A piece that fits none of the
 * three ends the whole reading.
 */
#include "textnorm/tn/Math.hpp"

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::math {

namespace {

std::optional<std::string_view> operatorWord(std::string_view piece) {
    if (piece.size() != 1) return std::nullopt;
    switch (piece.front()) {
        case '+': return "plus";
        case '-': return "minus";
        case '*': return "times";
        case '/': return "divided by";
        case '=': return "equals";
        default: return std::nullopt;
    }
}

// Must name the same characters as operatorWord, since one spaced out here but unknown there would
// fail as a piece.
bool isOperator(char c) { return c == '+' || c == '-' || c == '*' || c == '/' || c == '='; }

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.find('=') == std::string_view::npos) return std::nullopt;
    std::string spaced;
    spaced.reserve(trimmed.size() * 2);
    for (const char c : trimmed) {
        if (isOperator(c)) {
            // "x=-2" becomes "x", "=", "-" and "2" after the split, so a sign is always a piece of
            // its own.
            spaced.append(" ").append(1, c).append(" ");
        } else {
            spaced += c;
        }
    }
    std::string out;
    bool afterOperand = false;
    for (const std::string_view piece : splitWhitespace(spaced)) {
        std::string word;
        const auto spoken = operatorWord(piece);
        // Two numbers or variables side by side are no equation but words of a sentence
        // around one («then x=5 holds on 13/01/2024»), which the sentence driver offers as
        // one span.
        if (!spoken && afterOperand) return std::nullopt;
        // Only operands are barred from standing side by side; two operators may, which is how
        // "=-2" reads «equals minus two».
        afterOperand = !spoken;
        if (spoken) {
            word = *spoken;
        } else if (isDigitRun(piece)) {
            const auto value = parseInt64(piece);
            if (!value) return std::nullopt;
            word = number_to_words(*value);
        } else if (isLetterRun(piece)) {
            word = piece;
        } else {
            return std::nullopt;
        }
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace textnorm::tn::math
