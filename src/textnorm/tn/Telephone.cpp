/*
 * Tries two readings in turn: text with a "-" goes to parseLetterWords first, and when that gives
 * nothing, parseDigitGroups has its try. So «555-123-4567» is cut into three digit parts, refused
 * for want of a letter part, and then read by groups. In that second reading the groups stay
 * strings and are not turned into numbers, which keeps their leading zeros.
 */
#include "textnorm/tn/Telephone.hpp"

#include <algorithm>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::telephone {

namespace {

bool isGroupSeparator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// «1-800-CALL-NOW»: three or more parts cut by "-", each all digits (read as a number) or all
// capitals (kept), at least one of each.
std::optional<std::string> parseLetterWords(std::string_view text) {
    // With lower case refused up front, a letter part can only be capitals.
    if (std::any_of(text.begin(), text.end(), isAsciiLower)) return std::nullopt;
    const std::vector<std::string_view> parts = splitAt(text, '-');
    if (parts.size() < 3) return std::nullopt;
    bool digitPart = false;
    bool letterPart = false;
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const bool last = k + 1 == parts.size();
        if (isDigitRun(parts[k])) {
            const auto value = parseInt64(parts[k]);
            if (!value) return std::nullopt;
            out += number_to_words(*value);
            // The part just written picks the separator: a comma after a number, a space after a
            // word.
            if (!last) out += ", ";
            digitPart = true;
        } else if (isLetterRun(parts[k])) {
            out += parts[k];
            if (!last) out += ' ';
            letterPart = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digitPart || !letterPart) return std::nullopt;
    return out;
}

std::optional<std::string> parseDigitGroups(std::string_view text) {
    const auto allowed = [](char c) { return isAsciiDigit(c) || isGroupSeparator(c) || c == '+'; };
    // Digits are counted over the whole text, not by group, so «555-1234» just passes with 7.
    if (std::count_if(text.begin(), text.end(), isAsciiDigit) < 7 || !std::all_of(text.begin(), text.end(), allowed) ||
        std::none_of(text.begin(), text.end(), isGroupSeparator)) {
        return std::nullopt;
    }
    const bool plus = text.front() == '+';
    // The "+" is taken off before the split, and is spoken once in front of the groups.
    const std::vector<std::string> groups = split_phone_groups(plus ? trim(text.substr(1)) : text);
    if (groups.empty()) return std::nullopt;
    std::string out = plus ? "plus " : "";
    for (std::size_t k = 0; k < groups.size(); ++k) {
        if (k > 0) out += ", ";
        out += spell_digit_group(groups[k]);
    }
    return out;
}

}  // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string group;
    // Separators in a row push one group only: in «(555) 123» the ")" ends the group and the space
    // after it finds nothing to push.
    for (const char c : text) {
        if (isAsciiDigit(c)) {
            group += c;
        } else if (isGroupSeparator(c) && !group.empty()) {
            groups.push_back(std::move(group));
            // A moved-from string has unspecified content, so it is cleared before it is filled
            // again.
            group.clear();
        }
    }
    // The last group may have no separator after it to push it.
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.find('-') != std::string_view::npos) {
        if (auto spoken = parseLetterWords(trimmed)) return spoken;
    }
    return parseDigitGroups(trimmed);
}

}  // namespace textnorm::tn::telephone
