#include "sonwright/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

constexpr std::array<std::string_view, 10> digitWords = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// The units of the four-digit groups, lowest first.
constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

// The whole match first, then every capture group; a group that took no part is empty.
using Groups = std::vector<std::string>;
using Transform = std::string (*)(const Groups&);

struct Rule {
    std::string_view pattern;
    Transform transform;
};

std::string fullDate(const Groups& g) {
    return MandarinNumberNormalizer::digitString(g[1]) + "年" + MandarinNumberNormalizer::intToHanzi(g[2]) + "月" +
           MandarinNumberNormalizer::intToHanzi(g[3]) + "日";
}

// The rules in the order they run; every pattern needs at least one decimal digit.
//
// Rules 11 to 13 open with "\d+" and need something after the run of digits. A search that
// fails from the first digit of a run fails from every later digit of it as well, so they start
// only where no digit stands before: without that look-behind one long run of digits costs time
// in the square of its length. A match of these rules never ends between two digits (it ends
// with "%" or at the end of a run), so the searches after it start where they did before and
// the results are the same.
constexpr std::array<Rule, 14> rules = {{
    {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", fullDate},
    {R"((\d{4})年(\d{1,2})月)",
     [](const Groups& g) {
         return MandarinNumberNormalizer::digitString(g[1]) + "年" + MandarinNumberNormalizer::intToHanzi(g[2]) + "月";
     }},
    {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", fullDate},
    {R"((\d{4})年)", [](const Groups& g) { return MandarinNumberNormalizer::digitString(g[1]) + "年"; }},
    {R"((\d{1,2}):(\d{2}):(\d{2}))",
     [](const Groups& g) {
         return MandarinNumberNormalizer::intToHanzi(g[1]) + "点" + MandarinNumberNormalizer::intToHanzi(g[2]) + "分" +
                MandarinNumberNormalizer::intToHanzi(g[3]) + "秒";
     }},
    {R"((\d{1,2}):(\d{2}))",
     [](const Groups& g) {
         return MandarinNumberNormalizer::intToHanzi(g[1]) + "点" + MandarinNumberNormalizer::intToHanzi(g[2]) + "分";
     }},
    {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "元"; }},
    {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "美元"; }},
    {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "欧元"; }},
    {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "英镑"; }},
    {R"((?<!\d)(\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + MandarinNumberNormalizer::decimal(g[1]); }},
    {R"((?<!\d)(\d+)/(\d+))",
     [](const Groups& g) {
         return MandarinNumberNormalizer::intToHanzi(g[2]) + "分之" + MandarinNumberNormalizer::intToHanzi(g[1]);
     }},
    {R"((?<!\d)\d+\.\d+)", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[0]); }},
    {R"(\d+)", [](const Groups& g) { return MandarinNumberNormalizer::intToHanzi(g[0]); }},
}};

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(pattern), 0,
        status));
    if (U_FAILURE(status) || !compiled) {
        fatalError("MandarinNumberNormalizer: invalid regex " + std::string(pattern), "MandarinNumberNormalizer");
    }
    return compiled;
}

std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) fatalError("MandarinNumberNormalizer: cannot make a regex matcher");
    return matcher;
}

// One matcher per rule and thread over the patterns compiled once per process: a matcher is
// not shareable between threads, and making one per call costs more than the matching.
std::array<std::unique_ptr<icu::RegexMatcher>, rules.size()>& cachedMatchers() {
    static const std::array<std::unique_ptr<icu::RegexPattern>, rules.size()> patterns = [] {
        std::array<std::unique_ptr<icu::RegexPattern>, rules.size()> compiled;
        for (std::size_t i = 0; i < rules.size(); ++i) compiled[i] = compile(rules[i].pattern);
        return compiled;
    }();
    thread_local std::array<std::unique_ptr<icu::RegexMatcher>, rules.size()> matchers = [] {
        std::array<std::unique_ptr<icu::RegexMatcher>, rules.size()> made;
        for (std::size_t i = 0; i < rules.size(); ++i) made[i] = makeMatcher(*patterns[i]);
        return made;
    }();
    return matchers;
}

// Every non-overlapping match, left to right, replaced by the rule's transform of its groups.
// Returns false, leaving `text` alone, when nothing matched.
bool apply(icu::RegexMatcher& matcher, Transform transform, icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    matcher.reset(text);
    icu::UnicodeString result;
    int32_t copiedUpTo = 0;
    bool matched = false;
    Groups groups(static_cast<std::size_t>(matcher.groupCount()) + 1);
    while (matcher.find(status) && U_SUCCESS(status)) {
        matched = true;
        const int32_t start = matcher.start(status);
        const int32_t end = matcher.end(status);
        result.append(text, copiedUpTo, start - copiedUpTo);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            groups[i].clear();
            matcher.group(static_cast<int32_t>(i), status).toUTF8String(groups[i]);
        }
        result.append(icu::UnicodeString::fromUTF8(transform(groups)));
        copiedUpTo = end;
    }
    // The matcher keeps a pointer to its input: leave it on a string that outlives the call.
    static const icu::UnicodeString nothing;
    matcher.reset(nothing);
    if (!matched || U_FAILURE(status)) return false;
    result.append(text, copiedUpTo, text.length() - copiedUpTo);
    text = std::move(result);
    return true;
}

// Whether any scalar of the text is a decimal digit (general category Nd); every rule needs one.
bool hasDecimalDigit(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {
            if (bytes[i] >= '0' && bytes[i] <= '9') return true;
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) return true;
    }
    return false;
}

template <typename MatcherFor>
std::string normalizeWith(std::string_view text, MatcherFor matcherFor) {
    if (!hasDecimalDigit(text)) return std::string(text);
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(text);
    bool changed = false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        changed = apply(matcherFor(i), rules[i].transform, unicode) || changed;
    }
    return changed ? utf8String(unicode) : std::string(text);
}

// An optional "+" or "-" and one or more ASCII digits whose value fits a signed 64-bit integer.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    // Written so that the most negative value does not overflow.
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// A positive magnitude in words; a negative value's magnitude is taken unsigned, so that the
// most negative 64-bit value, which has no signed counterpart, reads too.
std::string cardinalOfMagnitude(std::uint64_t value) {
    if (value == 0) return std::string(digitWords[0]);
    constexpr std::uint64_t fiveGroups = 10'000'000'000'000'000ULL;  // 10^16
    if (value >= fiveGroups) return MandarinNumberNormalizer::digitString(std::to_string(value));
    std::array<int, 4> groups{};
    for (auto& group : groups) {
        group = static_cast<int>(value % 10000);
        value /= 10000;
    }
    std::string result;
    for (int i = 3; i >= 0; --i) {
        const int group = groups[static_cast<std::size_t>(i)];
        if (group == 0) continue;
        if (!result.empty() && group <= 999) result += digitWords[0];
        result += MandarinNumberNormalizer::fourDigitChunk(group, result.empty());
        result += groupUnits[static_cast<std::size_t>(i)];
    }
    return result;
}

// The integer part of a decimal: its cardinal when it parses, else digit by digit.
std::string integerReading(std::string_view text) {
    if (const auto value = parseInteger(text)) return MandarinNumberNormalizer::cardinal(*value);
    return MandarinNumberNormalizer::digitString(text);
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    auto& matchers = cachedMatchers();
    return normalizeWith(text, [&](std::size_t rule) -> icu::RegexMatcher& { return *matchers[rule]; });
}

std::string MandarinNumberNormalizer::normalizeCompilingEachCall(std::string_view text) {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexMatcher> matcher;
    return normalizeWith(text, [&](std::size_t rule) -> icu::RegexMatcher& {
        matcher.reset();
        pattern = compile(rules[rule].pattern);
        matcher = makeMatcher(*pattern);
        return *matcher;
    });
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t value) {
    if (value >= 0) return cardinalOfMagnitude(static_cast<std::uint64_t>(value));
    return "负" + cardinalOfMagnitude(std::uint64_t{0} - static_cast<std::uint64_t>(value));
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string integer = integerReading(text.substr(0, point));
    if (point == std::string_view::npos) return integer;
    std::string_view fraction = text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return integer;
    return integer + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string result;
    for (const std::string_view character : StringUtils::characterViews(text)) {
        if (character == "-") {
            result += "负";
            continue;
        }
        if (character == ".") {
            result += "点";
            continue;
        }
        // Only a character of one scalar has a numeric value of its own.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
        const auto length = static_cast<std::int32_t>(character.size());
        std::int32_t next = 0;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || next != length) continue;
        const double value = u_getNumericValue(c);
        if (value == U_NO_NUMERIC_VALUE || value < 0 || value > 9) continue;
        const int digit = static_cast<int>(value);
        if (digit != value) continue;
        result += digitWords[static_cast<std::size_t>(digit)];
    }
    return result;
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view text) {
    if (const auto value = parseInteger(text)) return cardinal(*value);
    return std::string(text);
}

std::string MandarinNumberNormalizer::fourDigitChunk(int value, bool isHighest) {
    if (value <= 0 || value > 9999) return {};
    const int thousands = value / 1000;
    const int hundreds = value / 100 % 10;
    const int tens = value / 10 % 10;
    const int ones = value % 10;
    std::string result;
    if (value >= 1000) result += std::string(digitWords[static_cast<std::size_t>(thousands)]) + "千";
    if (hundreds > 0) result += std::string(digitWords[static_cast<std::size_t>(hundreds)]) + "百";
    if (tens > 0) {
        if (value >= 1000 && hundreds == 0) result += digitWords[0];
        if (value < 100 && tens == 1 && isHighest) {
            result += "十";
        } else {
            result += std::string(digitWords[static_cast<std::size_t>(tens)]) + "十";
        }
    }
    if (ones > 0) {
        if (tens == 0 && (hundreds > 0 || value >= 1000)) result += digitWords[0];
        result += digitWords[static_cast<std::size_t>(ones)];
    }
    return result;
}

}  // namespace sonwright
