#include "sonwright/tts/quortts/g2p/QuorTtsEnglishNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IcuStrings.hpp"

namespace sonwright {
namespace {

constexpr std::string_view kFatalCategory = "Sonwright/QuorTtsEnglishNormalizer";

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

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kAbbreviations{{
    {"mrs", "misess"},     {"mr", "mister"},      {"dr", "doctor"},    {"st", "saint"},
    {"co", "company"},     {"jr", "junior"},      {"maj", "major"},    {"gen", "general"},
    {"drs", "doctors"},    {"rev", "reverend"},   {"lt", "lieutenant"}, {"hon", "honorable"},
    {"sgt", "sergeant"},   {"capt", "captain"},   {"esq", "esquire"},  {"ltd", "limited"},
    {"col", "colonel"},    {"ft", "fort"},        {"etc", "et cetera"}, {"btw", "by the way"},
}};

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

std::unique_ptr<icu::RegexPattern> compile(std::string_view source, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(source),
        flags, status));
    if (U_FAILURE(status) || !pattern) {
        fatalError("Cannot compile the pattern " + std::string(source) + ": " + u_errorName(status), kFatalCategory);
    }
    return pattern;
}

struct NumberPatterns {
    std::unique_ptr<icu::RegexPattern> commaNumber = compile("([0-9][0-9\\,]+[0-9])", 0);
    std::unique_ptr<icu::RegexPattern> pounds = compile("\u00A3([0-9\\,]*[0-9]+)", 0);
    std::unique_ptr<icu::RegexPattern> dollars = compile("\\$([0-9\\.\\,]*[0-9]+)", 0);
    std::unique_ptr<icu::RegexPattern> fraction = compile("([0-9]+)/([0-9]+)", 0);
    std::unique_ptr<icu::RegexPattern> decimal = compile("([0-9]+\\.[0-9]+)", 0);
    std::unique_ptr<icu::RegexPattern> percent = compile("([0-9\\.\\,]*[0-9]+%)", 0);
    std::unique_ptr<icu::RegexPattern> ordinal = compile("[0-9]+(st|nd|rd|th)", 0);
    std::unique_ptr<icu::RegexPattern> number = compile("[0-9]+", 0);
};

const NumberPatterns& numberPatterns() {
    static const NumberPatterns patterns;
    return patterns;
}

const std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, icu::UnicodeString>>& abbreviationPatterns() {
    static const auto patterns = [] {
        std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, icu::UnicodeString>> compiled;
        compiled.reserve(kAbbreviations.size());
        for (const auto& [abbreviation, expansion] : kAbbreviations) {
            compiled.emplace_back(compile("\\b" + std::string(abbreviation) + "\\b", UREGEX_CASE_INSENSITIVE),
                                  icu::UnicodeString::fromUTF8(expansion));
        }
        return compiled;
    }();
    return patterns;
}

// A whole run of ASCII digits as a signed 64-bit integer; nothing when empty, not all digits
// or out of range.
std::optional<std::int64_t> parseInteger(std::string_view digits) {
    if (digits.empty() || digits.front() == '-') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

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
    std::string words;
    const auto addPart = [&words](const std::string& part) {
        if (!words.empty()) words += ", ";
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

}  // namespace

std::string QuorTtsEnglishNormalizer::normalize(std::string_view text) {
    std::string result(text);
    for (const auto& [from, to] : kPunctuationReplacements) result = replaceAllPlain(std::move(result), from, to);

    icu::UnicodeString working = icu::UnicodeString::fromUTF8(result);
    for (const auto& [pattern, expansion] : abbreviationPatterns()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(working, status));
        if (U_FAILURE(status)) continue;
        const icu::UnicodeString replaced = matcher->replaceAll(expansion, status);
        if (U_SUCCESS(status)) working = replaced;
    }
    result.clear();
    working.toUTF8String(result);
    return normalizeNumbers(result);
}

std::string QuorTtsEnglishNormalizer::normalizeNumbers(std::string_view text) {
    const NumberPatterns& patterns = numberPatterns();
    std::string result(text);
    result = replace(*patterns.commaNumber, result, [](const auto& groups) {
        return replaceAllPlain(groups[1], ",", "");
    });
    result = replace(*patterns.pounds, result, [](const auto& groups) { return groups[1] + " pounds"; });
    result = replace(*patterns.dollars, result, [](const auto& groups) { return expandDollars(groups[1]); });
    result = replace(*patterns.fraction, result, [](const auto& groups) {
        return expandFraction(parseInteger(groups[1]).value_or(0), parseInteger(groups[2]).value_or(1));
    });
    result = replace(*patterns.decimal, result, [](const auto& groups) {
        return replaceAllPlain(groups[1], ".", " point ");
    });
    result = replace(*patterns.percent, result, [](const auto& groups) {
        return replaceAllPlain(groups[1], "%", " percent");
    });
    result = replace(*patterns.ordinal, result, [](const auto& groups) { return padded(ordinalWords(groups[0])); });
    result = replace(*patterns.number, result, [](const auto& groups) {
        return expandNumber(parseInteger(groups[0]).value_or(0));
    });
    return result;
}

std::string QuorTtsEnglishNormalizer::replace(
    const icu::RegexPattern& pattern, std::string_view text,
    const std::function<std::string(const std::vector<std::string>&)>& transform) {
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status)) return std::string(text);

    struct Match {
        std::int32_t start;
        std::int32_t end;
        std::vector<std::string> groups;
    };
    std::vector<Match> matches;
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match{matcher->start(status), matcher->end(status), {}};
        for (std::int32_t group = 0; group <= matcher->groupCount(); ++group) {
            std::string groupText;
            if (matcher->start(group, status) >= 0) matcher->group(group, status).toUTF8String(groupText);
            match.groups.push_back(std::move(groupText));
        }
        matches.push_back(std::move(match));
    }
    if (matches.empty() || U_FAILURE(status)) return std::string(text);

    // From the last match back, so the earlier ranges still point at the same text.
    icu::UnicodeString working = input;
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        working.replace(match->start, match->end - match->start, icu::UnicodeString::fromUTF8(transform(match->groups)));
    }
    return utf8String(working);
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
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t point = amount.find('.', start);
        pieces.push_back(amount.substr(start, point == std::string_view::npos ? std::string_view::npos : point - start));
        if (point == std::string_view::npos) break;
        start = point + 1;
    }
    if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
    const std::int64_t dollars = parseInteger(pieces[0]).value_or(0);
    const std::int64_t cents = pieces.size() > 1 ? parseInteger(pieces[1]).value_or(0) : 0;
    const std::string centWord = cents == 1 ? "cent" : "cents";
    const std::string dollarWord = dollars == 1 ? "dollar" : "dollars";
    if (dollars != 0 && cents != 0) {
        return " " + std::to_string(dollars) + " " + dollarWord + ", " + std::to_string(cents) + " " + centWord + " ";
    }
    if (dollars != 0) return " " + std::to_string(dollars) + " " + dollarWord + " ";
    if (cents == 0) return " zero dollars ";
    return " " + std::to_string(cents) + " " + centWord + " ";
}

}  // namespace sonwright
