#include "sonwright/tts/quortts/g2p/QuorTtsEnglishNormalizer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "sonwright/tts/quortts/g2p/QuorTtsEnglishText.hpp"

namespace sonwright {
namespace {

using namespace quortts_english;

// The typographic quotes are paired first (pairQuotes); these map what is left.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPunctuationReplacements{{
    {"\uFF0C", ","},
    {"\u3002", "."},
    {"\uFF01", "!"},
    {"\uFF1F", "?"},
    {"\uFF1B", ";"},
    {"\uFF1A", ":"},
    {"\u3001", ","},
    {"\u2018", "'"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
    {"\u22EF", "\u2026"},
    {"\u00B7\u00B7\u00B7", "\u2026"},
    {"\u30FB\u30FB\u30FB", "\u2026"},
    {"...", "\u2026"},
}};

constexpr std::array<std::pair<char, std::string_view>, 3> kSymbols{{{'&', " and "}, {'+', " plus "}, {'=', " equals "}}};

constexpr std::string_view kMinusSign = "\u2212";

// A currency sign before or after an amount, and the words it is read with.
struct Currency {
    std::string_view sign;
    std::string_view one;
    std::string_view many;
    std::string_view minorOne;   // empty: no minor unit, the amount is read as a decimal
    std::string_view minorMany;
};

constexpr std::array<Currency, 9> kCurrencies{{
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A5", "yen", "yen", "", ""},
    {"\u20B9", "rupee", "rupees", "paisa", "paise"},
    {"\u20BD", "ruble", "rubles", "kopek", "kopeks"},
    {"\u20A9", "won", "won", "", ""},
    {"\u20AA", "shekel", "shekels", "", ""},
    {"\u20B1", "peso", "pesos", "centavo", "centavos"},
}};

// Magnitudes written after an amount of money, glued to it ("$4.75m", "\u00A31.2bn", "$5k")
// or, for the two-letter ones, after a space ("\u20AC3 bn").
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMagnitudes{{
    {"k", "thousand"}, {"K", "thousand"}, {"m", "million"}, {"M", "million"}, {"mn", "million"},
    {"b", "billion"}, {"B", "billion"}, {"bn", "billion"}, {"BN", "billion"}, {"tn", "trillion"},
    {"T", "trillion"}}};

constexpr std::array<std::string_view, 20> kOnes{
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens{"", "", "twenty", "thirty", "forty",
                                                 "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> kScales{{
    {1'000'000'000'000ULL, "trillion"}, {1'000'000'000ULL, "billion"}, {1'000'000ULL, "million"}, {1'000ULL, "thousand"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregularOrdinals{{
    {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}}};


std::string replaceAllPlain(std::string text, std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        result.append(text, start, found - start);
        result.append(to);
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// ---- quotes -----------------------------------------------------------------------------------

// Single quotes that open before a word and close after one become double quotes, which the
// G2P reads as a break and never as part of a word: "'yes'" and "‘hello’" keep their words
// whole. An apostrophe with no partner stays ("don't", "the dogs' bowls", "'tis").
std::string pairQuotes(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> quotes;  // byte ranges to write as '"'
    std::optional<std::pair<std::size_t, std::size_t>> open;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t length = 0;
        bool leftMark = false;
        if (text[at] == '\'') {
            length = 1;
        } else if (text.compare(at, 3, "\u2018") == 0) {
            length = 3;
            leftMark = true;
        } else if (text.compare(at, 3, "\u2019") == 0) {
            length = 3;
        } else {
            continue;
        }
        const char32_t before = scalarBefore(text, at);
        const char32_t after = scalarAt(text, at + length);
        if (!isWordScalar(before) && (leftMark || isLetterScalar(after))) {
            open = std::pair(at, length);
        } else if (open && before != 0 && !UnicodeCharacter::isWhitespace(before) && !isWordScalar(after)) {
            quotes.push_back(*open);
            quotes.emplace_back(at, length);
            open.reset();
        }
        at += length - 1;
    }
    if (quotes.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [start, length] : quotes) {
        result.append(text.substr(from, start - from));
        result += '"';
        from = start + length;
    }
    result.append(text.substr(from));
    return result;
}

// "rock 'n' roll", "rock 'n roll", "rock n' roll": the clipped "and" read ən, before the quotes
// are paired and the apostrophes taken for quotation marks around a letter.
std::string clippedAnd(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kForms{"'n'", "\u2018n\u2019", "\u2019n\u2019", "'N'",
                                                            "\u2018N\u2019", "'n", "n'"};
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto form = std::find_if(kForms.begin(), kForms.end(), [&](std::string_view f) {
            // White space on both sides: no letter or apostrophe there either.
            return text.compare(at, f.size(), f) == 0 && UnicodeCharacter::isWhitespace(scalarBefore(text, at)) &&
                   UnicodeCharacter::isWhitespace(scalarAt(text, at + f.size()));
        });
        if (form == kForms.end()) {
            result += text[at++];
            continue;
        }
        result += "an";  // its weak form is ən
        at += form->size();
    }
    return result;
}

std::string spokenSymbols(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto symbol = std::find_if(kSymbols.begin(), kSymbols.end(), [c](const auto& s) { return s.first == c; });
        if (symbol == kSymbols.end()) {
            result += c;
        } else {
            result.append(symbol->second);
        }
    }
    return result;
}

std::string cardinalMagnitude(std::uint64_t n) {
    if (n < 20) return std::string(kOnes[n]);
    if (n < 100) {
        std::string words(kTens[n / 10]);
        if (n % 10 != 0) (words += '-') += kOnes[n % 10];
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(kOnes[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinalMagnitude(n % 100);
        return words;
    }
    // No comma between the parts: the model pauses at one, and "one thousand, one" is heard
    // as two numbers.
    std::string words;
    const auto addPart = [&words](const std::string& part) {
        if (!words.empty()) words += ' ';
        words += part;
    };
    for (const auto& [value, name] : kScales) {
        if (n >= value) {
            addPart(cardinalMagnitude(n / value) + " " + std::string(name));
            n %= value;
        }
    }
    if (n > 0) addPart(cardinalMagnitude(n));
    return words;
}

std::string padded(const std::string& words) { return " " + words + " "; }

// ---- numbers ----------------------------------------------------------------------------------

// A byte where a number rule may begin: a digit, "-", "#", "%", "'", "$", or any byte of a
// character outside ASCII (the other currency signs, the minus sign U+2212).
bool mayStartNumberRule(char c) {
    return isDigit(c) || c == '-' || c == '#' || c == '%' || c == '\'' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Each rule is one scan: it copies the text and rewrites what it recognises as it goes. Runs
// of bytes where no rule begins are copied whole.
template <typename Rewrite>
std::string scanned(std::string_view text, Rewrite rewrite) {
    std::string result;
    result.reserve(text.size() + text.size() / 4);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t run = at;
        while (at < text.size() && !mayStartNumberRule(text[at])) ++at;
        result.append(text.substr(run, at - run));
        if (at < text.size() && !rewrite(text, at, result)) result += text[at++];
    }
    return result;
}

// "-5" and "−5": a minus before a number that does not follow a word or number ("1-2" stays).
bool rewriteMinus(std::string_view text, std::size_t& at, std::string& out) {
    std::size_t length = 0;
    if (text[at] == '-') {
        length = 1;
    } else if (text.compare(at, kMinusSign.size(), kMinusSign) == 0) {
        length = kMinusSign.size();
    }
    if (length == 0 || at + length >= text.size() || !isDigit(text[at + length])) return false;
    if (isWordScalar(scalarBefore(text, at))) return false;
    out += " minus ";
    at += length;
    return true;
}

// ---- money ------------------------------------------------------------------------------------

const Currency* currencyAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) < 0x80 && text[at] != '$')) return nullptr;
    const auto currency = std::find_if(kCurrencies.begin(), kCurrencies.end(),
                                       [&](const Currency& c) { return text.compare(at, c.sign.size(), c.sign) == 0; });
    return currency == kCurrencies.end() ? nullptr : &*currency;
}

// The currency written after an amount that ends at `end`, glued or after one space ("5\u20AC",
// "3,50 \u20AC"), and where its sign ends.
const Currency* currencyAfter(std::string_view text, std::size_t end, std::size_t& signEnd) {
    const std::size_t at = end < text.size() && text[end] == ' ' ? end + 1 : end;
    const Currency* currency = currencyAt(text, at);
    if (currency) signEnd = at + currency->sign.size();
    return currency;
}

// "1,000,000": one to three digits, then groups of exactly three; "1,2,3" is a list.
bool rewriteGroupingCommas(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t lead = digitRunEnd(text, at);
    if (lead - at > 3) return false;
    std::size_t end = lead;
    while (end + 4 <= text.size() && text[end] == ',' && digitRunEnd(text, end + 1) == end + 4) end += 4;
    if (end == lead) return false;
    std::string digits;
    for (std::size_t i = at; i < end; ++i) {
        if (text[i] != ',') digits += text[i];
    }
    // A grouped number is a count, never a year: "1,234 people" is one thousand two hundred
    // thirty-four. Digits stay for the rules of money, decimals, percentages and ordinals.
    std::size_t signEnd = 0;
    const bool currency = std::any_of(kCurrencies.begin(), kCurrencies.end(), [&](const Currency& c) {
        return at >= c.sign.size() && text.substr(at - c.sign.size(), c.sign.size()) == c.sign;
    }) || currencyAfter(text, end, signEnd);
    const bool decimal = end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1]);
    const bool suffixed = end < text.size() && (isAsciiLetter(text[end]) || text[end] == '%' || text[end] == '\'');
    const std::optional<std::int64_t> value = parseInteger(digits);
    if (currency || decimal || suffixed || !value) {
        out += digits;
    } else {
        out += padded(QuorTtsEnglishNormalizer::cardinalWords(*value));
    }
    at = end;
    return true;
}

// The amount after a currency sign: the characters of `allowed` up to the last digit.
std::string_view amountAfter(std::string_view text, std::size_t start, std::string_view allowed) {
    std::size_t end = start;
    while (end < text.size() && (isDigit(text[end]) || allowed.find(text[end]) != std::string_view::npos)) ++end;
    while (end > start && !isDigit(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// A number as a count, never as a year; digits beyond 64 bits are left for rewriteNumber.
std::string countWords(std::string_view digits) {
    const std::optional<std::int64_t> value = parseInteger(digits);
    return value ? QuorTtsEnglishNormalizer::cardinalWords(*value) : std::string(digits);
}

// "2.5" -> "two point five"; "3" -> "three".
std::string decimalWords(std::string_view amount) {
    const std::size_t point = amount.find('.');
    std::string words = countWords(amount.substr(0, point));
    if (point == std::string_view::npos) return words;
    words += " point";
    for (const char digit : amount.substr(point + 1)) (words += ' ') += kOnes[static_cast<std::size_t>(digit - '0')];
    return words;
}

// Digits in groups that `mark` separates: one to three, then exactly three each ("1,234,567").
bool groupsOfThree(std::string_view written, char mark) {
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = std::min(written.find(mark, start), written.size());
        const std::size_t length = end - start;
        if (digitRunEnd(written, start) != end || length == 0 || length > 3 || (!first && length != 3)) return false;
        if (end == written.size()) return !first;
        start = end + 1;
    }
}

std::string withoutMark(std::string_view written, char mark) {
    std::string digits;
    for (const char c : written) {
        if (c != mark) digits += c;
    }
    return digits;
}

// An amount as written, in digits with at most one decimal point: commas or points that group
// thousands go ("1,234", "1.234.567"), a decimal comma becomes a point ("3,50", "1.234,56",
// "1,5"). A comma that fits neither goes and the rest stays, for expandMoney to read as it
// stands.
std::string canonicalAmount(std::string_view written) {
    const std::size_t comma = written.rfind(',');
    const std::size_t point = written.rfind('.');
    if (comma != std::string_view::npos && point != std::string_view::npos) {
        const std::size_t decimalMark = std::max(comma, point);
        const char grouping = decimalMark == comma ? '.' : ',';
        const std::string_view whole = written.substr(0, decimalMark);
        const std::string_view fraction = written.substr(decimalMark + 1);
        if (groupsOfThree(whole, grouping) && digitRunEnd(fraction, 0) == fraction.size()) {
            return withoutMark(whole, grouping) + "." + std::string(fraction);
        }
    } else if (comma != std::string_view::npos) {
        if (groupsOfThree(written, ',')) return withoutMark(written, ',');
        const std::size_t decimals = written.size() - comma - 1;
        if (written.find(',') == comma && decimals >= 1 && decimals <= 2) {
            return std::string(written.substr(0, comma)) + "." + std::string(written.substr(comma + 1));
        }
    } else if (point != std::string_view::npos && written.find('.') != point && groupsOfThree(written, '.')) {
        return withoutMark(written, '.');
    }
    return withoutMark(written, ',');
}

// The scale after an amount: a word ("$2.5 million") or a magnitude ("$4.75m", "\u00A31.2bn").
// Its end, or `from` when there is none.
std::size_t scaleEnd(std::string_view text, std::size_t from, std::string_view& scale) {
    std::size_t at = from;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == from) {
        for (const auto& [written, word] : kMagnitudes) {
            if (text.compare(at, written.size(), written) == 0 && !isWordScalar(scalarAt(text, at + written.size()))) {
                scale = word;
                return at + written.size();
            }
        }
        return from;
    }
    for (const auto& [value, word] : kScales) {
        if (isWordAt(text, at, word)) {
            scale = word;
            return at + word.size();
        }
    }
    for (const auto& [written, word] : kMagnitudes) {
        if (written.size() == 2 && text.compare(at, 2, written) == 0 && !isWordScalar(scalarAt(text, at + 2))) {
            scale = word;
            return at + 2;
        }
    }
    return from;
}

// The words of an amount of `currency`, with a scale word between ("two point five million
// dollars").
std::string moneyWords(const std::string& amount, std::string_view scale, const Currency& currency) {
    const bool oneDecimalPoint = std::count(amount.begin(), amount.end(), '.') <= 1;
    if (!scale.empty() && oneDecimalPoint && amount.front() != '.') {
        return padded(decimalWords(amount) + " " + std::string(scale) + " " + std::string(currency.many));
    }
    return QuorTtsEnglishNormalizer::expandMoney(amount, currency.one, currency.many, currency.minorOne,
                                                 currency.minorMany);
}

// "5\u20AC", "3,50 \u20AC", "1.234,56 \u20AC": an amount with its currency sign after it. Tried at
// the start of the amount only, so that every amount is read once.
bool rewriteAmountBeforeSign(std::string_view text, std::size_t& at, std::string& out) {
    if (!isDigit(text[at]) || (at > 0 && (text[at - 1] == '.' || text[at - 1] == ','))) return false;
    if (at > 0 && isWordScalar(scalarBefore(text, at))) return false;
    const std::string_view written = amountAfter(text, at, ".,");
    std::size_t signEnd = 0;
    const Currency* currency = currencyAfter(text, at + written.size(), signEnd);
    if (!currency) return false;
    out += moneyWords(canonicalAmount(written), {}, *currency);
    at = signEnd;
    return true;
}

// "$5", "\u00A31,000", "\u20AC3,50", "\u20AC3 billion", "$4.75m", "\u00A5500", "5\u20AC": the amount
// read with its currency after it.
bool rewriteMoney(std::string_view text, std::size_t& at, std::string& out) {
    const Currency* currency = currencyAt(text, at);
    if (!currency) return rewriteAmountBeforeSign(text, at, out);
    const std::size_t start = at + currency->sign.size();
    const std::string_view written = amountAfter(text, start, ".,");
    if (written.empty()) return false;
    std::string_view scale;
    const std::size_t end = scaleEnd(text, start + written.size(), scale);
    out += moneyWords(canonicalAmount(written), scale, *currency);
    at = end;
    return true;
}

// Words that make two numbers with a colon between a score or a ratio even where they could be
// a clock time: "The score was 21:17", "they won 10:8".
constexpr std::array<std::string_view, 16> kScoreWords{
    "score", "scores", "scored", "won",  "win",    "wins",     "lost", "lose",
    "beat",  "beats",  "drew",   "odds", "ratio",  "defeated", "led",  "leads"};

// One of kScoreWords among the three words before `at` (within a few dozen characters, so that
// the look back stays short whatever the text).
bool followsScoreWord(std::string_view text, std::size_t at) {
    const std::size_t from = at > 40 ? at - 40 : 0;
    std::size_t end = at;
    for (int words = 0; words < 3; ++words) {
        while (end > from && !isAsciiLetter(text[end - 1])) --end;
        std::size_t start = end;
        while (start > from && isAsciiLetter(text[start - 1])) --start;
        if (start == end) return false;
        const std::string_view word = text.substr(start, end - start);
        const bool score = std::any_of(kScoreWords.begin(), kScoreWords.end(), [&](std::string_view w) {
            return w.size() == word.size() && std::equal(w.begin(), w.end(), word.begin(),
                                                         [](char a, char b) { return a == lower(b); });
        });
        if (score) return true;
        end = start;
    }
    return false;
}

// "3:30" -> "three thirty", "10:05" -> "ten oh five", "3:00" -> "three o'clock" (just "three"
// before "a.m." or "pm"): an hour of one or two digits, a colon and two digits of minutes.
bool rewriteClock(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at) || (at > 0 && text[at - 1] == ':')) return false;
    const std::size_t colon = digitRunEnd(text, at);
    if (colon - at > 2 || colon + 3 > text.size() || text[colon] != ':') return false;
    if (!isDigit(text[colon + 1]) || !isDigit(text[colon + 2])) return false;
    const std::size_t end = colon + 3;
    const bool secondsFollow = end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1]);
    if (end < text.size() && (isDigit(text[end]) || secondsFollow)) return false;
    const int hour = std::stoi(std::string(text.substr(at, colon - at)));
    const int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (hour > 24 || minutes > 59 || followsScoreWord(text, at)) return false;
    std::string words = QuorTtsEnglishNormalizer::cardinalWords(hour);
    if (minutes == 0) {
        std::size_t next = end;
        while (next < text.size() && text[next] == ' ') ++next;
        const char first = next < text.size() ? lower(text[next]) : '\0';
        const char second = next + 1 < text.size() ? lower(text[next + 1]) : '\0';
        const bool meridiem = (first == 'a' || first == 'p') && (second == 'm' || second == '.');
        if (!meridiem) words += " o'clock";
    } else if (minutes < 10) {
        words += " oh " + QuorTtsEnglishNormalizer::cardinalWords(minutes);
    } else {
        words += " " + QuorTtsEnglishNormalizer::cardinalWords(minutes);
    }
    out += padded(words);
    at = end;
    return true;
}

// The end of a number from `start`: digits, and a point with digits after it ("2.39").
std::size_t decimalEnd(std::string_view text, std::size_t start) {
    const std::size_t end = digitRunEnd(text, start);
    if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) return digitRunEnd(text, end + 1);
    return end;
}

// "3:1", "16:9", "1:100", "2.39:1": two numbers with a colon between that are no clock time
// are a score or a ratio, read with "to". A chain of three or more ("10:30:15", "1:2:3")
// stays, and so does a number that is part of a longer one ("1,000:1").
bool rewriteRatio(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at) || (at > 0 && std::string_view(":.,").find(text[at - 1]) != std::string_view::npos)) {
        return false;
    }
    const std::size_t colon = decimalEnd(text, at);
    if (colon + 1 >= text.size() || text[colon] != ':' || !isDigit(text[colon + 1])) return false;
    const std::size_t end = decimalEnd(text, colon + 1);
    if (end + 1 < text.size() && std::string_view(":.,").find(text[end]) != std::string_view::npos &&
        isDigit(text[end + 1])) {
        return false;
    }
    const std::string_view left = text.substr(at, colon - at);
    const std::string_view right = text.substr(colon + 1, end - colon - 1);
    if (!parseInteger(left.substr(0, left.find('.'))) || !parseInteger(right.substr(0, right.find('.')))) return false;
    out += padded(decimalWords(left) + " to " + decimalWords(right));
    at = end;
    return true;
}

// Two numbers with a colon between: a clock time, else a score or ratio.
bool rewriteClockOrRatio(std::string_view text, std::size_t& at, std::string& out) {
    return rewriteClock(text, at, out) || rewriteRatio(text, at, out);
}

// "#1" -> "number one".
bool rewriteNumberSign(std::string_view text, std::size_t& at, std::string& out) {
    if (text[at] != '#' || at + 1 >= text.size() || !isDigit(text[at + 1])) return false;
    out += " number ";
    ++at;
    return true;
}

bool rewriteFraction(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t slash = digitRunEnd(text, at);
    if (slash >= text.size() || text[slash] != '/' || slash + 1 >= text.size() || !isDigit(text[slash + 1])) return false;
    const std::size_t end = digitRunEnd(text, slash + 1);
    if (text.substr(at, end - at) == "24/7" && (end >= text.size() || text[end] != '/')) {
        out += " twenty-four seven ";  // all the time, not a fraction
        at = end;
        return true;
    }
    out += QuorTtsEnglishNormalizer::expandFraction(parseInteger(text.substr(at, slash - at)).value_or(0),
                                                    parseInteger(text.substr(slash + 1, end - slash - 1)).value_or(1));
    at = end;
    return true;
}

// "3.14" -> "3 point 1 4": the digits after the point are read one by one.
bool rewriteDecimal(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t point = digitRunEnd(text, at);
    if (point + 1 >= text.size() || text[point] != '.' || !isDigit(text[point + 1])) return false;
    const std::size_t end = digitRunEnd(text, point + 1);
    out += ' ';
    out += countWords(text.substr(at, point - at));  // "1999.5" is no year
    out += " point";
    for (std::size_t digit = point + 1; digit < end; ++digit) (out += ' ') += text[digit];
    at = end;
    return true;
}

bool rewritePercent(std::string_view text, std::size_t& at, std::string& out) {
    if (startsDigitRun(text, at)) {
        // "1984%" is a count.
        const std::size_t end = digitRunEnd(text, at);
        const std::optional<std::int64_t> value = parseInteger(text.substr(at, end - at));
        if (end >= text.size() || text[end] != '%' || !value) return false;
        out += padded(QuorTtsEnglishNormalizer::cardinalWords(*value) + " percent");
        at = end + 1;
        return true;
    }
    if (text[at] != '%' || at == 0 || !isDigit(text[at - 1])) return false;
    out += " percent";
    ++at;
    return true;
}

bool rewriteOrdinal(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t end = digitRunEnd(text, at);
    if (end + 2 > text.size()) return false;
    const std::string_view suffix = text.substr(end, 2);
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return false;
    out += ' ';
    out += QuorTtsEnglishNormalizer::ordinalWords(text.substr(at, end + 2 - at));
    out += ' ';
    at = end + 2;
    return true;
}

// The words of a number made plural: "ninety" -> "nineties", "six" -> "sixes".
std::string pluralWords(std::string words) {
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (words.ends_with('y')) return words.substr(0, words.size() - 1) + "ies";
    if (words.ends_with('x')) return words + "es";
    return words + "s";
}

// Decades and other plurals of numbers: "the '90s", "1990s", "1980's", "6s".
bool rewritePluralNumber(std::string_view text, std::size_t& at, std::string& out) {
    std::size_t start = at;
    if (text[at] == '\'' && at + 1 < text.size() && isDigit(text[at + 1]) && !isWordScalar(scalarBefore(text, at))) {
        ++start;
    } else if (!startsDigitRun(text, at)) {
        return false;
    }
    const std::size_t digits = digitRunEnd(text, start);
    std::size_t end = digits;
    if (text.compare(end, 2, "'s") == 0) {
        end += 2;
    } else if (end < text.size() && text[end] == 's') {
        end += 1;
    } else {
        return false;
    }
    if (isWordScalar(scalarAt(text, end))) return false;
    const std::optional<std::int64_t> value = parseInteger(text.substr(start, digits - start));
    if (!value) return false;
    out += ' ';
    out += pluralWords(QuorTtsEnglishNormalizer::expandNumber(*value).substr(1));
    out += ' ';
    at = end;
    return true;
}

// Every other digit run; one too long for a 64-bit integer is read digit by digit, with a
// pause after every three digits.
bool rewriteNumber(std::string_view text, std::size_t& at, std::string& out) {
    if (!startsDigitRun(text, at)) return false;
    const std::size_t end = digitRunEnd(text, at);
    const std::string_view digits = text.substr(at, end - at);
    if (const std::optional<std::int64_t> value = parseInteger(digits)) {
        out += QuorTtsEnglishNormalizer::expandNumber(*value);
    } else {
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && i % 3 == 0) out += ',';
            ((out += ' ') += kOnes[static_cast<std::size_t>(digits[i] - '0')]) += ' ';
        }
    }
    at = end;
    return true;
}

}  // namespace

std::string QuorTtsEnglishNormalizer::normalize(std::string_view text) {
    std::string result = pairQuotes(clippedAnd(text));
    for (const auto& [from, to] : kPunctuationReplacements) result = replaceAllPlain(std::move(result), from, to);
    return normalizeNumbers(spokenSymbols(quortts_english::expandAbbreviations(result)));
}

std::string QuorTtsEnglishNormalizer::normalizeNumbers(std::string_view text) {
    std::string result = scanned(text, rewriteMinus);
    for (const auto rule : {rewriteClockOrRatio, rewriteNumberSign, rewriteGroupingCommas, rewriteMoney, rewriteFraction,
                            rewriteDecimal, rewritePercent, rewriteOrdinal, rewritePluralNumber, rewriteNumber}) {
        result = scanned(result, rule);
    }
    return result;
}

std::string QuorTtsEnglishNormalizer::cardinalWords(std::int64_t n) {
    if (n < 0) return "minus " + cardinalMagnitude(0 - static_cast<std::uint64_t>(n));
    return cardinalMagnitude(static_cast<std::uint64_t>(n));
}

std::string QuorTtsEnglishNormalizer::ordinalWords(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::optional<std::int64_t> value = parseInteger(text.substr(0, digits));
    if (!value) return std::string(text);
    return ordinalize(cardinalWords(*value));
}

std::string QuorTtsEnglishNormalizer::ordinalize(std::string_view words) {
    const std::size_t separator = words.find_last_of(" -");
    const std::size_t lastStart = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view last = words.substr(lastStart);
    std::string result(words.substr(0, lastStart));
    for (const auto& [cardinal, ordinal] : kIrregularOrdinals) {
        if (last == cardinal) return result += ordinal;
    }
    if (!last.empty() && last.back() == 'y') return (result += last.substr(0, last.size() - 1)) += "ieth";
    return (result += last) += "th";
}

std::string QuorTtsEnglishNormalizer::expandNumber(std::int64_t n) {
    if (n < 1001 || n > 2999) return padded(cardinalWords(n));
    if (n == 2000) return " two thousand ";
    if (n >= 2001 && n <= 2009) return " two thousand " + cardinalWords(n % 100) + " ";
    const std::string century = cardinalWords(n / 100);
    const std::int64_t rest = n % 100;
    if (rest == 0) return " " + century + " hundred ";
    if (rest < 10) return " " + century + " oh " + cardinalWords(rest) + " ";
    return " " + century + " " + cardinalWords(rest) + " ";
}

std::string QuorTtsEnglishNormalizer::expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

std::string QuorTtsEnglishNormalizer::expandDollars(std::string_view amount) {
    return expandMoney(amount, "dollar", "dollars", "cent", "cents");
}

std::string QuorTtsEnglishNormalizer::expandMoney(std::string_view amount, std::string_view one, std::string_view many,
                                                  std::string_view minorOne, std::string_view minorMany) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t point = amount.find('.', start);
        pieces.push_back(amount.substr(start, point == std::string_view::npos ? std::string_view::npos : point - start));
        if (point == std::string_view::npos) break;
        start = point + 1;
    }
    // Read as it stands: more than one point, more whole units than a 64-bit integer holds.
    if (pieces.size() > 2 || (!pieces[0].empty() && !parseInteger(pieces[0]))) {
        return " " + std::string(amount) + " " + std::string(many) + " ";
    }
    // A decimal amount of a currency without minor units, or with more than two digits of them.
    if (pieces.size() == 2 && (minorOne.empty() || pieces[1].size() > 2)) {
        return padded(decimalWords(pieces[0].empty() ? "0" + std::string(amount) : std::string(amount)) + " " +
                      std::string(many));
    }
    const std::int64_t units = parseInteger(pieces[0]).value_or(0);
    // The minor units are two digits: ".5" is fifty.
    std::int64_t minor = pieces.size() > 1 ? parseInteger(pieces[1]).value_or(0) : 0;
    if (pieces.size() > 1 && pieces[1].size() == 1) minor *= 10;
    const std::string unitWords = cardinalWords(units) + " " + std::string(units == 1 ? one : many);
    const std::string minorWords = cardinalWords(minor) + " " + std::string(minor == 1 ? minorOne : minorMany);
    if (units != 0 && minor != 0) return padded(unitWords + ", " + minorWords);
    if (units != 0) return padded(unitWords);
    if (minor == 0) return padded("zero " + std::string(many));
    return padded(minorWords);
}

}  // namespace sonwright
