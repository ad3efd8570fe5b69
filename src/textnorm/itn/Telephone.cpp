#include "textnorm/itn/Telephone.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"

namespace textnorm::itn::telephone {

namespace {

using Words = std::vector<std::string_view>;

std::optional<Int128> number(std::string_view words) { return cardinal::words_to_number(words); }

std::optional<Int128> pairNumber(std::string_view first, std::string_view second) {
    std::string pair(first);
    pair += ' ';
    pair += second;
    return number(pair);
}

bool isSingleLetter(std::string_view lower) {
    return lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z' && lower[0] != 'o';
}

bool isNumberWord(std::string_view lower) {
    return word_to_digit(lower) || is_teen_word(lower) || is_tens_word(lower);
}

bool isPhoneWord(std::string_view lower) { return isNumberWord(lower) || lower == "double" || lower == "triple"; }

// The digits a repeat word and the digit word after it stand for: «double five» is "55",
// «triple oh» "000".
std::optional<std::string> repeatedDigit(std::string_view word, std::string_view next) {
    const std::size_t times = word == "double" ? 2 : word == "triple" ? 3 : 0;
    const auto digit = word_to_digit(next);
    if (times == 0 || !digit) return std::nullopt;
    return std::string(times, *digit);
}

// How the digit reading of a telephone number differs from that of a dotted part.
struct DigitRules {
    bool triple;
    // A number word takes the next word along only when the pair reads as another value.
    bool pairMustDiffer;
};

std::optional<std::string> readDigits(const Words& words, DigitRules rules) {
    std::string digits;
    for (std::size_t i = 0; i < words.size();) {
        const std::string_view word = words[i];
        const std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
        const bool hasNext = i + 1 < words.size();
        if (hasNext && (rules.triple || word != "triple")) {
            if (const auto repeated = repeatedDigit(word, next)) {
                digits += *repeated;
                i += 2;
                continue;
            }
        }
        if (word == "double" && hasNext) {
            if (const auto value = number(next)) {
                digits += toDecimal(*value) + toDecimal(*value);
                i += 2;
                continue;
            }
        }
        if (const auto digit = word_to_digit(word)) {
            digits += *digit;
            ++i;
            continue;
        }
        const auto single = number(word);
        if (hasNext && (single || !rules.pairMustDiffer)) {
            const auto pair = pairNumber(word, next);
            if (pair && (!rules.pairMustDiffer || *pair != *single)) {
                digits += toDecimal(*pair);
                i += 2;
                continue;
            }
        }
        if (single) digits += toDecimal(*single);
        ++i;
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

// «one nine two dot one six eight dot zero dot one» is «192.168.0.1».
std::optional<std::string> dottedNumber(std::string_view lower) {
    constexpr std::string_view dot = " dot ";
    std::string written;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = lower.find(dot, from);
        const std::string_view part = lower.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        const auto digits = readDigits(splitWhitespace(part), {.triple = false, .pairMustDiffer = false});
        if (!digits) return std::nullopt;
        if (from != 0) written += '.';
        written += *digits;
        if (at == std::string_view::npos) return written;
        from = at + dot.size();
    }
}

// «my SSN is one two three four five six seven eight nine» is «my SSN is 123-45-6789».
std::optional<std::string> socialSecurityNumber(std::string_view typed, std::string_view lowerTyped,
                                                std::string_view lower) {
    const std::size_t at = lower.find("ssn");
    const std::string_view prefix = trim(lower.substr(0, at));
    std::string_view rest = trim(lower.substr(at + 3));
    if (rest.starts_with("is ")) rest.remove_prefix(3);
    const auto digits = parse_digit_sequence_with_double(rest);
    if (!digits || digits->size() < 9) return std::nullopt;
    // The keyword as it was typed, found through its place in the lowercased input.
    const std::size_t keywordAt = static_cast<std::size_t>(lower.data() - lowerTyped.data()) + at;
    const auto [begin, end] = typedRangeOfLowercase(typed, keywordAt, keywordAt + 3);
    std::string written(prefix);
    if (!written.empty()) written += ' ';
    written += typed.substr(begin, end - begin);
    written += " is ";
    written += digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    return written;
}

bool isScaleWord(std::string_view lower) { return cardinal::SCALES().contains(lower); }

// Which of the lowercase words are spelled letters. "a" and "i" are words of the sentence («a
// nineteen sixty seven mustang», «the one i wanted»), spelled letters only beside another
// letter («u a eight nine two») or in a compact run.
std::vector<bool> spelledLetters(const std::vector<std::string>& lowers, bool compact) {
    std::vector<bool> spelled(lowers.size());
    for (std::size_t k = 0; k < lowers.size(); ++k) {
        const bool word = lowers[k] == "a" || lowers[k] == "i";
        const bool letterBefore = k > 0 && isSingleLetter(lowers[k - 1]);
        const bool letterAfter = k + 1 < lowers.size() && isSingleLetter(lowers[k + 1]);
        spelled[k] = isSingleLetter(lowers[k]) && (!word || compact || letterBefore || letterAfter);
    }
    return spelled;
}

// A number of a code said in two or three words from word `i` on, and the words it takes:
// «thirty eighty» is 3080, «nineteen ninety» 1990, «twenty one» 21, and a unit word after a
// pair belongs to its last number («nineteen sixty seven» is 1967).
std::optional<std::pair<Int128, std::size_t>> pairedNumber(const std::vector<std::string>& lowers, std::size_t i) {
    if (i + 1 >= lowers.size()) return std::nullopt;
    const std::string& word = lowers[i];
    const std::string& next = lowers[i + 1];
    const auto first = number(word);
    const auto second = number(next);
    std::optional<Int128> paired;
    if (is_tens_word(word) && is_tens_word(next) && first && second) {
        paired = *first / 10 * 1000 + *second;
    } else if (is_teen_word(word) && is_tens_word(next) && first && second) {
        paired = *first * 100 + *second;
    } else if (is_tens_word(word) && first) {
        const auto pair = pairNumber(word, next);
        if (pair && *pair > *first) return std::pair{*pair, std::size_t{2}};
    }
    if (!paired) return std::nullopt;
    const auto unit = i + 2 < lowers.size() ? word_to_digit(lowers[i + 2]) : std::nullopt;
    if (unit && *unit != '0') return std::pair{*paired + (*unit - '0'), std::size_t{3}};
    return std::pair{*paired, std::size_t{2}};
}

// «r t x thirty eighty» is «RTX 3080», «model x one» «model x1», «one a two b» "1a2b". A
// scale word marks an amount rather than a code: «i have two thousand and five apples» is no
// code, as it is no telephone number.
std::optional<std::string> code(std::string_view typed) {
    const Words words = splitWhitespace(typed);
    if (words.size() < 2) return std::nullopt;
    std::vector<std::string> lowers;
    lowers.reserve(words.size());
    for (const std::string_view word : words) lowers.push_back(lowercase(word));
    if (std::any_of(lowers.begin(), lowers.end(), [](const std::string& w) { return isScaleWord(w); })) return std::nullopt;
    const auto anyNumber = std::any_of(lowers.begin(), lowers.end(), [](const std::string& w) { return isNumberWord(w); });
    // A compact run («one a two b») is written without spaces.
    const bool compact = word_to_digit(lowers.front()) && std::all_of(lowers.begin(), lowers.end(), [](const std::string& w) {
                             return isSingleLetter(w) || isNumberWord(w);
                         });
    const std::vector<bool> spelled = spelledLetters(lowers, compact);
    if (std::none_of(spelled.begin(), spelled.end(), [](bool letter) { return letter; }) || !anyNumber) return std::nullopt;

    std::string out;
    std::string letters;
    bool afterNumber = false;
    // A number after a word written as typed stands apart from it: «i have two apples» is
    // «i have 2 apples», not «i have2 apples».
    bool afterTypedWord = false;
    const auto appendNumber = [&](std::string_view digits) {
        if (afterTypedWord) out += ' ';
        out += digits;
        afterNumber = true;
        afterTypedWord = false;
    };
    const auto writtenLetters = [&] {
        if (!should_uppercase_abbrev(letters)) return letters;
        std::string upper = letters;
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        return upper;
    };
    const auto spaceUnlessAfterSpace = [&] {
        if (!out.empty() && out.back() != ' ') out += ' ';
    };
    for (std::size_t i = 0; i < lowers.size();) {
        const std::string& word = lowers[i];
        if (spelled[i]) {
            letters += word;
            ++i;
            continue;
        }
        if (!letters.empty()) {
            const bool spaced = !compact && !afterNumber;
            if (spaced) spaceUnlessAfterSpace();
            out += writtenLetters();
            if (spaced && letters != "x") out += ' ';
            letters.clear();
            afterTypedWord = false;
        }
        if (const auto paired = pairedNumber(lowers, i)) {
            appendNumber(toDecimal(paired->first));
            i += paired->second;
            continue;
        }
        if (const auto digit = word_to_digit(word)) {
            appendNumber(std::string_view(&*digit, 1));
        } else if (const auto value = number(word); value && *value >= 10 && *value <= 99) {
            appendNumber(toDecimal(*value));
        } else {
            spaceUnlessAfterSpace();
            out += words[i];
            afterNumber = false;
            afterTypedWord = true;
        }
        ++i;
    }
    if (!letters.empty()) out += writtenLetters();
    if (out.empty() || out == typed) return std::nullopt;
    return out;
}

// A national number with a trunk zero, eleven digits, grouped as the United Kingdom writes
// them: «020 7946 0958», «0113 496 0000», «0800 123 4567», «07700 900123».
std::string groupedWithTrunkZero(const std::string& digits) {
    const bool areaOfTwo = digits[1] == '2';
    const bool areaOfThree = digits[1] == '3' || digits[1] == '8' || digits[1] == '9' ||
                             (digits[1] == '1' && (digits[2] == '1' || digits[3] == '1'));
    if (areaOfTwo) return digits.substr(0, 3) + " " + digits.substr(3, 4) + " " + digits.substr(7);
    if (areaOfThree) return digits.substr(0, 4) + " " + digits.substr(4, 3) + " " + digits.substr(7);
    return digits.substr(0, 5) + " " + digits.substr(5);
}

// The digits grouped by their count: «555-1234», «555-123-4567», «1 800-555-1212», «441 2079 4
// 6095»; eleven digits after a trunk zero as «020 7946 0958». Other counts are no telephone
// number's and stay as said: «911», «12345», «0042».
std::string grouped(const std::string& digits) {
    const std::size_t n = digits.size();
    if (n == 7) return digits.substr(0, 3) + "-" + digits.substr(3);
    if (n < 10) return digits;
    if (n == 10) return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6);
    if (n == 11 && digits[0] == '0') return groupedWithTrunkZero(digits);
    if (n == 11) return digits.substr(0, 1) + " " + digits.substr(1, 3) + "-" + digits.substr(4, 3) + "-" + digits.substr(7);
    return digits.substr(0, 3) + " " + digits.substr(3, 4) + " " + digits.substr(7, n - 11) + " " + digits.substr(n - 4);
}

// The length of the country code that `digits` begin with, as the international numbering
// plan assigns them: one digit for 1 (North America) and 7, two for the codes below, three
// for every other; nothing when there are too few digits to tell or they begin with 0.
std::optional<std::size_t> countryCodeLength(std::string_view digits) {
    static constexpr std::array<std::string_view, 44> twoDigitCodes{
        "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
        "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
        "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
    if (digits.empty() || digits[0] == '0') return std::nullopt;
    if (digits[0] == '1' || digits[0] == '7') return 1;
    if (digits.size() < 2) return std::nullopt;
    if (std::find(twoDigitCodes.begin(), twoDigitCodes.end(), digits.substr(0, 2)) != twoDigitCodes.end()) return 2;
    if (digits.size() < 3) return std::nullopt;
    return 3;
}

// The country code after "plus " and the number of words it takes. The code is read from the
// first words (digit words, "double" or "triple" and a digit, «forty four», "twenty") and is
// as long as the numbering plan makes it; it must end where a word ends: «plus one two one
// two …» is +1 and «plus forty four two …» +44, while «plus twelve …» names no code.
std::optional<std::pair<std::string, std::size_t>> countryCode(std::span<const std::string_view> words) {
    std::string digits;
    std::vector<std::pair<std::size_t, std::size_t>> wordEnds;  // digits so far, words so far
    for (std::size_t i = 0; i < words.size() && digits.size() < 3;) {
        const std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
        if (const auto repeated = next.empty() ? std::nullopt : repeatedDigit(words[i], next)) {
            digits += *repeated;
            i += 2;
        } else if (const auto digit = word_to_digit(words[i])) {
            digits += *digit;
            ++i;
        } else if (is_tens_word(words[i]) || is_teen_word(words[i])) {
            const auto pair = is_tens_word(words[i]) && !next.empty() ? pairNumber(words[i], next) : std::nullopt;
            const bool paired = pair && word_to_digit(next) && *pair % 10 != 0;
            digits += toDecimal(paired ? *pair : *number(words[i]));
            i += paired ? 2 : 1;
        } else {
            break;
        }
        wordEnds.emplace_back(digits.size(), i);
    }
    const auto length = countryCodeLength(digits);
    if (!length) return std::nullopt;
    for (const auto& [digitCount, wordCount] : wordEnds) {
        if (digitCount == *length) return std::pair{digits.substr(0, *length), wordCount};
    }
    return std::nullopt;
}

// The digits of a run of digit words: "double" and "triple" repeat the digit after them, and
// a digit before "hundred" stands for its hundreds, as toll-free numbers are said («one eight
// hundred» is 1800). Nothing when any other word stands in the run.
struct DigitRun {
    std::string digits;
    // Where the zeros of a "hundred" begin in the digits; at most one "hundred" is read.
    std::optional<std::size_t> hundredAt;
};

std::optional<DigitRun> readDigitRun(std::span<const std::string_view> words) {
    DigitRun run;
    for (std::size_t i = 0; i < words.size();) {
        const std::string_view word = words[i];
        if (const auto repeated = i + 1 < words.size() ? repeatedDigit(word, words[i + 1]) : std::nullopt) {
            run.digits += *repeated;
            i += 2;
            continue;
        }
        const auto digit = word_to_digit(word);
        if (!digit) return std::nullopt;
        run.digits += *digit;
        ++i;
        if (i < words.size() && words[i] == "hundred") {
            if (*digit == '0' || run.hundredAt) return std::nullopt;
            run.hundredAt = run.digits.size();
            run.digits += "00";
            ++i;
        }
    }
    if (run.digits.empty()) return std::nullopt;
    return run;
}

// A "hundred" belongs only to a toll-free number: «eight hundred» and seven digits, with or
// without a "one" before it.
bool isTollFree(const DigitRun& run) {
    const std::size_t n = run.digits.size();
    return run.hundredAt && ((n == 10 && *run.hundredAt == 1) || (n == 11 && run.digits[0] == '1' && *run.hundredAt == 2));
}

// The lengths written as telephone numbers when no keyword says so: seven digits («555-1234»),
// ten («555-123-4567»), and eleven after a leading one («1 800-555-1212») or a trunk zero
// («020 7946 0958»).
bool hasTelephoneLength(std::string_view digits) {
    const std::size_t n = digits.size();
    return n == 7 || n == 10 || (n == 11 && (digits[0] == '1' || digits[0] == '0'));
}

// The lengths of the groups of a written number: «555-123-4567» is 3, 3, 4.
std::vector<std::size_t> groupLengths(std::string_view written) {
    std::vector<std::size_t> lengths;
    std::size_t length = 0;
    for (const char c : written) {
        if (c == ' ' || c == '-') {
            lengths.push_back(length);
            length = 0;
        } else {
            ++length;
        }
    }
    lengths.push_back(length);
    return lengths;
}

// A number said in groups with a pause after each, as a number read aloud is written with
// commas: «five five five, zero one zero zero» is «555-0100», «zero two zero, seven nine four
// six, zero nine five eight» «020 7946 0958», «plus four four, two zero, seven nine four six,
// zero nine five eight» «+44 20 7946 0958». Every group is a run of digit words and the whole
// has a telephone number's length, or a country code of its own before six digits or more.
// Written in the usual groups when the spoken ones are those, else in the spoken ones.
std::optional<std::string> commaGroupedRun(const Words& words) {
    std::vector<std::string> groups;
    std::vector<std::string_view> group;
    const bool plus = words.front() == "plus";
    for (std::size_t i = plus ? 1 : 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        const bool endsGroup = word.ends_with(',');
        if (endsGroup) word.remove_suffix(1);
        // A span ending on a comma leaves it to the text after the number.
        if (word.empty() || (endsGroup && i + 1 == words.size())) return std::nullopt;
        group.push_back(word);
        if (!endsGroup && i + 1 < words.size()) continue;
        const auto run = readDigitRun(group);
        if (!run || run->hundredAt) return std::nullopt;
        groups.push_back(run->digits);
        group.clear();
    }
    if (groups.size() < 2) return std::nullopt;
    // Groups are two digits or more, but for a leading "1" or a country code: «one, two,
    // three, four, five, six, seven» is counting.
    for (std::size_t k = plus ? 1 : 0; k < groups.size(); ++k) {
        if (groups[k].size() < 2 && !(k == 0 && groups[k] == "1" && groups.size() >= 4)) return std::nullopt;
    }
    std::string digits;
    for (const std::string& g : groups) digits += g;
    const auto spokenGroups = [&](std::size_t from) {
        std::string written = groups[from];
        for (std::size_t k = from + 1; k < groups.size(); ++k) written += " " + groups[k];
        return written;
    };
    std::vector<std::size_t> spoken;
    for (std::size_t k = plus ? 1 : 0; k < groups.size(); ++k) spoken.push_back(groups[k].size());
    if (plus) {
        const std::string& code = groups.front();
        if (countryCodeLength(code) != code.size() || digits.size() - code.size() < 6) return std::nullopt;
        const std::string usual = grouped(digits.substr(code.size()));
        return "+" + code + " " + (groupLengths(usual) == spoken ? usual : spokenGroups(1));
    }
    if (!hasTelephoneLength(digits)) return std::nullopt;
    std::string usual = grouped(digits);
    if (groupLengths(usual) == spoken) return usual;
    return spokenGroups(0);
}

}  // namespace

std::optional<std::string> parse_digit_run(std::string_view text) {
    // Most spans of a sentence open with some other word; they are turned away before any
    // lowercasing of the whole span.
    const std::string_view typed = trim(text);
    std::size_t letters = 0;
    while (letters < typed.size() && ((typed[letters] | 0x20) >= 'a' && (typed[letters] | 0x20) <= 'z')) ++letters;
    const std::string first = asciiLowercase(typed.substr(0, letters));
    if (!word_to_digit(first) && first != "plus" && first != "double" && first != "triple") return std::nullopt;
    const std::string lower = lowercase(typed);
    const Words words = splitWhitespace(lower);
    if (words.size() < 2) return std::nullopt;
    if (lower.find(',') != std::string::npos) return commaGroupedRun(words);
    if (words.front() == "plus") {
        const std::span<const std::string_view> rest = std::span(words).subspan(1);
        const auto code = countryCode(rest);
        if (!code) return std::nullopt;
        const auto run = readDigitRun(rest.subspan(code->second));
        // A country code is followed by a whole number, not by the digits of a sum: four digits
        // at least, and six with the code, as a whole text reads them («+44 4444»).
        if (!run || run->hundredAt || run->digits.size() < 4 || code->first.size() + run->digits.size() < 6) return std::nullopt;
        return "+" + code->first + " " + grouped(run->digits);
    }
    const auto run = readDigitRun(words);
    if (!run) return std::nullopt;
    if (run->hundredAt) {
        if (!isTollFree(*run)) return std::nullopt;
        return grouped(run->digits);
    }
    // «oh two» is as likely an interjection and a number as the digits 02.
    if ((words.front() == "o" || words.front() == "oh") && run->digits.size() < 3) return std::nullopt;
    if (hasTelephoneLength(run->digits)) return grouped(run->digits);
    return run->digits;
}

std::optional<char> word_to_digit(std::string_view word) { return cardinal::single_digit_char(word); }

bool is_teen_word(std::string_view word) {
    const auto value = cardinal::ONES().find(word);
    return value && *value >= 10;
}

bool is_tens_word(std::string_view word) { return cardinal::TENS().contains(word); }

bool should_uppercase_abbrev(std::string_view letters) {
    static constexpr std::array<std::string_view, 8> abbreviations{"rx",  "rtx", "gtx", "amd",
                                                                   "cpu", "gpu", "usb", "hdmi"};
    return std::find(abbreviations.begin(), abbreviations.end(), letters) != abbreviations.end();
}

std::optional<std::string> parse_digit_sequence_with_double(std::string_view lower) {
    return readDigits(splitWhitespace(lower), {.triple = true, .pairMustDiffer = true});
}

std::optional<std::string> parse_phone_number(std::string_view lower) {
    const bool plus = lower.starts_with("plus ");
    std::string_view digitWords = lower;
    std::optional<std::string> code;
    if (plus) {
        // "plus" stands for the "+" of a country code; where none follows, the words are no
        // telephone number rather than digits without their "plus".
        const Words words = splitWhitespace(lower.substr(5));
        const auto found = countryCode(words);
        // The number is what follows the code; with nothing after it there is none.
        if (!found || found->second == words.size()) return std::nullopt;
        code = found->first;
        digitWords = lower.substr(static_cast<std::size_t>(words[found->second].data() - lower.data()));
    }
    const auto digits = parse_digit_sequence_with_double(digitWords);
    // No number after a country code is shorter than four digits: «plus one two three» is no
    // telephone number.
    constexpr std::size_t shortestAfterCode = 4;
    if (!digits || (!plus && digits->size() < 3) || (plus && digits->size() < shortestAfterCode)) return std::nullopt;
    // Numbers said as numbers rather than digit by digit («twenty twenty», «ten forty») make a
    // telephone number only as long as one: other words are counts, years and times.
    const Words words = splitWhitespace(digitWords);
    const bool saysNumbers = std::any_of(words.begin(), words.end(), [](std::string_view word) {
        return is_teen_word(word) || is_tens_word(word);
    });
    if (!plus && saysNumbers && !hasTelephoneLength(*digits)) return std::nullopt;
    if (!code) return grouped(*digits);
    return "+" + *code + " " + grouped(*digits);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string lowerText = lowercase(text);
    const std::string_view lower = trim(lowerText);
    if (lower.find(',') != std::string_view::npos) return std::nullopt;
    if (lower.find(" point ") != std::string_view::npos) return std::nullopt;
    if (lower.find(" dot ") != std::string_view::npos) return dottedNumber(lower);
    if (lower.find("ssn") != std::string_view::npos) return socialSecurityNumber(text, lowerText, lower);
    if (auto written = code(text)) return written;
    // A sign word makes a number, and the digit reading would drop it: «minus nineteen
    // eighty four» is no telephone number «994».
    if (lower.starts_with("minus ") || lower.starts_with("negative ")) return std::nullopt;
    const Words words = splitWhitespace(lower);
    if (const auto run = readDigitRun(words); run && isTollFree(*run)) return grouped(run->digits);
    // Every word must be part of the number: a text with other words is no telephone number,
    // and reading its digits alone would drop them («we sold twenty twenty units»).
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!isPhoneWord(words[i]) && !(i == 0 && words[i] == "plus")) return std::nullopt;
    }
    if (std::none_of(words.begin(), words.end(), isPhoneWord)) return std::nullopt;
    return parse_phone_number(lower);
}

}  // namespace textnorm::itn::telephone
