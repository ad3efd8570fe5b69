#include "textnorm/SpokenToWritten.hpp"

#include <array>
#include <optional>

#include "textnorm/CustomRules.hpp"
#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Date.hpp"
#include "textnorm/itn/Decimal.hpp"
#include "textnorm/itn/Electronic.hpp"
#include "textnorm/itn/Fraction.hpp"
#include "textnorm/itn/Measure.hpp"
#include "textnorm/itn/Money.hpp"
#include "textnorm/itn/Ordinal.hpp"
#include "textnorm/itn/Punctuation.hpp"
#include "textnorm/itn/Telephone.hpp"
#include "textnorm/itn/Time.hpp"
#include "textnorm/itn/Whitelist.hpp"
#include "textnorm/itn/Word.hpp"

namespace textnorm {

namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

// When a row is asked.
enum class RowCondition {
    always,
    aviationOn,
    // Not asked about a span that is just "second" while the lone-"second" guard is on.
    notLoneSecond,
    // Asked only with the aviation reading off and about spans of at most four words.
    plainCardinal,
};

struct ChainRow {
    std::string_view name;
    int priority;
    ClassParser parse;
    RowCondition condition;
    // The parser reads a number at the head of its span; the number reading ignores "and",
    // so such a parser would drop the word from «a cup and two liters» if asked about a
    // span that begins with it.
    bool readsNumber = false;
};

constexpr std::array<ChainRow, 13> sentenceChain{{
    {"custom rules", 110, custom_rules::parse, RowCondition::always},
    {"whitelist", 100, itn::whitelist::parse, RowCondition::always},
    {"punctuation words", 98, itn::punctuation::parse, RowCondition::always},
    {"money", 95, itn::money::parse, RowCondition::always, true},
    {"measure", 90, itn::measure::parse, RowCondition::always, true},
    {"cardinal, aviation reading", 89, itn::cardinal::parse_aviation, RowCondition::aviationOn, true},
    {"date", 88, itn::date::parse, RowCondition::always, true},
    {"time", 85, itn::time::parse, RowCondition::always, true},
    {"electronic addresses", 82, itn::electronic::parse, RowCondition::always},
    {"decimal", 80, itn::decimal::parse, RowCondition::always, true},
    {"fraction", 78, itn::fraction::parse, RowCondition::always, true},
    {"ordinal", 75, itn::ordinal::parse, RowCondition::notLoneSecond, true},
    {"cardinal", 70, itn::cardinal::parse, RowCondition::plainCardinal, true},
}};

constexpr std::array<ChainRow, 14> spanChain{{
    {"custom rules", 0, custom_rules::parse, RowCondition::always},
    {"whitelist", 0, itn::whitelist::parse, RowCondition::always},
    {"punctuation words", 0, itn::punctuation::parse, RowCondition::always},
    {"spelled words", 0, itn::word::parse, RowCondition::always},
    {"time", 0, itn::time::parse, RowCondition::always},
    {"date", 0, itn::date::parse, RowCondition::always},
    {"money", 0, itn::money::parse, RowCondition::always},
    {"measure", 0, itn::measure::parse, RowCondition::always},
    {"decimal", 0, itn::decimal::parse, RowCondition::always},
    {"telephone", 0, itn::telephone::parse, RowCondition::always},
    {"electronic addresses", 0, itn::electronic::parse, RowCondition::always},
    {"fraction", 0, itn::fraction::parse, RowCondition::always},
    {"ordinal", 0, itn::ordinal::parse, RowCondition::notLoneSecond},
    {"cardinal", 0, itn::cardinal::parse, RowCondition::always},
}};

struct ChainSettings {
    bool aviation = false;
    bool skipLoneSecond = false;
};

struct ChainAnswer {
    std::string text;
    int priority;
};

// `words` is the span's word count; `text` is trimmed.
bool rowApplies(RowCondition condition, std::string_view text, std::size_t words, const ChainSettings& settings) {
    switch (condition) {
        case RowCondition::always:
            return true;
        case RowCondition::aviationOn:
            return settings.aviation;
        case RowCondition::notLoneSecond:
            return !(settings.skipLoneSecond && words == 1 && equalsIgnoringAsciiCase(text, "second"));
        case RowCondition::plainCardinal:
            return !settings.aviation && words <= 4;
    }
    return false;
}

// Whether the first word of `text` is "and" in any ASCII letter case.
bool startsWithWordAnd(std::string_view text) {
    const std::size_t end = text.find_first_of(" \t");
    return equalsIgnoringAsciiCase(text.substr(0, end), "and");
}

// The first answer of a chain: the first row that applies and returns something ends it.
// `calls` counts the parsers asked.
template <std::size_t N>
std::optional<ChainAnswer> askChain(const std::array<ChainRow, N>& chain, std::string_view text, std::size_t words,
                                    const ChainSettings& settings, std::size_t& calls) {
    const bool leadingAnd = startsWithWordAnd(text);
    for (const ChainRow& row : chain) {
        if (!rowApplies(row.condition, text, words, settings) || (row.readsNumber && leadingAnd)) continue;
        ++calls;
        if (auto answer = row.parse(text)) return ChainAnswer{std::move(*answer), row.priority};
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_inner(std::string_view text, bool skip_lone_second) {
    const std::string_view trimmed = trim(text);
    // Only the lone-"second" row looks at the word count, and "second" is one word exactly
    // when the trimmed text is that word.
    const std::size_t words = equalsIgnoringAsciiCase(trimmed, "second") ? 1 : 0;
    std::size_t calls = 0;
    if (auto answer = askChain(spanChain, trimmed, words, {.aviation = false, .skipLoneSecond = skip_lone_second}, calls)) {
        return std::move(answer->text);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second, std::size_t* parser_calls) {
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second};
    std::size_t calls = 0;
    std::string out = rewriteLongestSpans(trim(text), max_span_tokens,
                                          [&](std::string_view span, std::size_t words) -> std::optional<std::string> {
                                              auto answer = askChain(sentenceChain, span, words, settings, calls);
                                              if (!answer) return std::nullopt;
                                              return std::move(answer->text);
                                          });
    if (parser_calls != nullptr) *parser_calls += calls;
    return out;
}

}  // namespace textnorm
