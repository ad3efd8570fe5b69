/*
 * Builds a number's reading by joining table entries, choosing a reader by the count of digits.
 * hiragana cleans the input and calls convert; longer numbers are split into groups of four that
 * go back through the shorter readers. The readers expect leading zeros to be gone or handled by
 * their caller, since zeros inside a number are silent while a lone zero is spoken.
 */
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseNumberReader.hpp"

#include <algorithm>
#include <unordered_map>

#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {
namespace {

using Digits = JapaneseNumberReader::Digits;

// Built once, on first use. "01000" is not a number but a key of its own for the いっせん form of 1000
// used inside longer numbers.
const std::unordered_map<std::string, std::string>& table() {
    static const std::unordered_map<std::string, std::string> readings{
        {".", "てん"},         {"0", "ゼロ"},      {"1", "いち"},       {"2", "に"},
        {"3", "さん"},         {"4", "よん"},      {"5", "ご"},         {"6", "ろく"},
        {"7", "なな"},         {"8", "はち"},      {"9", "きゅう"},     {"10", "じゅう"},
        {"100", "ひゃく"},     {"1000", "せん"},   {"10000", "まん"},   {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"},  {"01000", "いっせん"},
    };
    return readings;
}

const std::string& reading(const std::string& key) { return table().at(key); }

Digits from(const Digits& d, std::size_t start) { return Digits(d.begin() + static_cast<std::ptrdiff_t>(start), d.end()); }

bool allZero(const Digits& d) {
    return std::all_of(d.begin(), d.end(), [](const std::string& c) { return c == "0"; });
}

}  // namespace

std::string JapaneseNumberReader::hiragana(std::string_view text) {
    Digits digits;
    for (auto& character : StringUtils::characters(text)) {
        if (character != ",") digits.push_back(std::move(character));
    }
    if (digits.empty()) return {};
    std::string result;
    // The count is taken after commas are dropped but before leading zeros are, so "0000000001"
    // has ten digits and is read out digit by digit, zeros included.
    if (digits.size() > 9) {
        for (const auto& digit : digits) result += one(digit);
    } else {
        // One digit is always kept, so "000" becomes "0" and reads ゼロ rather than nothing.
        std::size_t first = 0;
        while (digits.size() - first > 1 && digits[first] == "0") ++first;
        result = convert(from(digits, first));
    }
    std::erase(result, ' ');
    return result;
}

std::string JapaneseNumberReader::convert(const Digits& d) {
    switch (d.size()) {
        case 0: return {};
        case 1: return one(d[0]);
        case 2: return two(d);
        case 3: return three(d);
        case 4: return four(d, true);
        default: return longNumber(d);
    }
}

// A character without a table entry gives an empty reading instead of an error.
std::string JapaneseNumberReader::one(const std::string& digit) {
    const auto found = table().find(digit);
    return found == table().end() ? std::string() : found->second;
}

// A leading 1 is not spoken: 15 is じゅうご, while 25 is にじゅうご. A leading zero is skipped, so three
// and four can pass a remainder such as "05".
std::string JapaneseNumberReader::two(const Digits& d) {
    if (d[0] == "0") return one(d[1]);
    if (d[0] == "1" && d[1] == "0") return reading("10");
    if (d[0] == "1") return reading("10") + one(d[1]);
    if (d[1] == "0") return one(d[0]) + reading("10");
    return one(d[0]) + reading("10") + one(d[1]);
}

std::string JapaneseNumberReader::three(const Digits& d) {
    std::string result;
    if (d[0] == "1") {
        result = reading("100");
    } else if (d[0] == "3" || d[0] == "6" || d[0] == "8") {
        result = reading(d[0] + "00");
    } else {
        result = one(d[0]) + reading("100");
    }
    if (d[1] == "0" && d[2] == "0") return result;
    if (d[1] == "0") return result + one(d[2]);
    return result + two(from(d, 1));
}

// Leading zeros are dropped and the rest goes to the reader of its length, so the group 0200 reads
// にひゃく. `standalone` decides only how a leading 1 in the thousands sounds: せん for 1000 alone, いっせん
// within 11000.
std::string JapaneseNumberReader::four(const Digits& d, bool standalone) {
    if (allZero(d)) return {};
    std::size_t first = 0;
    while (first < d.size() && d[first] == "0") ++first;
    const auto rest = from(d, first);
    switch (rest.size()) {
        case 1: return one(rest[0]);
        case 2: return two(rest);
        case 3: return three(rest);
        default: break;
    }
    std::string result;
    if (rest[0] == "1") {
        result = standalone ? reading("1000") : reading("01000");
    } else if (rest[0] == "3" || rest[0] == "8") {
        result = reading(rest[0] + "000");
    } else {
        result = one(rest[0]) + reading("1000");
    }
    // A zero in the hundreds must not reach three, which would speak it as ゼロひゃく. 1005 therefore
    // goes on with "05" and gives せんご.
    if (rest[1] == "0" && rest[2] == "0" && rest[3] == "0") return result;
    if (rest[1] == "0") return result + two(from(rest, 2));
    return result + three(from(rest, 1));
}

// Needs at least five digits. The last four are the tail and what precedes them counts units of
// まん; 11000 splits into 1 and 1000, giving いちまんいっせん.
std::string JapaneseNumberReader::longNumber(const Digits& d) {
    const Digits head(d.begin(), d.end() - 4);
    const Digits tail(d.end() - 4, d.end());
    std::string result;
    switch (head.size()) {
        case 1: result = one(head[0]) + reading("10000"); break;
        case 2: result = two(head) + reading("10000"); break;
        case 3: result = three(head) + reading("10000"); break;
        case 4: result = four(head, false) + reading("10000"); break;
        // Reached with a five-digit head, that is nine digits: the first counts おく and the next
        // four まん.
        default: {
            const Digits myriads(head.begin() + 1, head.end());
            result = one(head[0]) + reading("100000000") + four(myriads, false);
            // For 100000000 the middle group is silent, and まん must be left out with it to give
            // いちおく.
            if (!allZero(myriads)) result += reading("10000");
        }
    }
    // An all-zero tail adds nothing, so 10000 ends after まん.
    return result + four(tail, false);
}

}  // namespace sonwright
