#include "textnorm/SpokenToWritten.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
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
    // Not asked about a span that is just "second" while the lone-"second" guard is on, nor in
    // a sentence after a word that makes it the unit of time («a second», «per second»).
    notLoneSecond,
    aviationOff,
    // In a sentence, the time rows: one after a word that announces a time, one elsewhere.
    afterTimeCue,
    notAfterTimeCue,
};

struct ChainRow {
    std::string_view name;
    ClassParser parse;
    RowCondition condition;
    // The parser reads a number at the head of its span; the number reading ignores "and",
    // so such a parser would drop the word from «a cup and two liters» if asked about a
    // span that begins with it.
    bool readsNumber = false;
    // The row writes spoken punctuation, which attaches to its neighbours as written marks do.
    bool writesMarks = false;
};

// In a sentence a run of digit words belongs to the digit row alone: the cardinal reading
// would drop its leading zeros («zero zero seven» as 7) or an "oh" said before it.
std::optional<std::string> cardinalOutsideDigitRuns(std::string_view text) {
    auto written = itn::cardinal::parse(text);
    if (!written) return written;
    const std::string lower = lowercase(text);
    const auto words = splitWhitespace(lower);
    if (words.size() > 1 && std::all_of(words.begin(), words.end(), [](std::string_view word) {
            return itn::cardinal::single_digit_char(word).has_value();
        })) {
        return std::nullopt;
    }
    return written;
}

// Each chain is asked in table order: the first row that answers claims the span.
constexpr std::array<ChainRow, 15> sentenceChain{{
    {"custom rules", custom_rules::parse, RowCondition::always},
    {"whitelist", itn::whitelist::parse, RowCondition::always},
    {"punctuation words", itn::punctuation::parse, RowCondition::always, false, true},
    {"money", itn::money::parse, RowCondition::always, true},
    {"measure", itn::measure::parse, RowCondition::always, true},
    {"cardinal, aviation reading", itn::cardinal::parse_aviation, RowCondition::aviationOn, true},
    {"date", itn::date::parse, RowCondition::always, true},
    {"time", itn::time::parse, RowCondition::afterTimeCue, true},
    {"time", itn::time::parse_unannounced, RowCondition::notAfterTimeCue, true},
    {"spoken digits", itn::telephone::parse_digit_run, RowCondition::always},
    {"electronic addresses", itn::electronic::parse, RowCondition::always},
    {"decimal", itn::decimal::parse, RowCondition::always, true},
    {"fraction", itn::fraction::parse, RowCondition::always, true},
    {"ordinal", itn::ordinal::parse, RowCondition::notLoneSecond, true},
    {"cardinal", cardinalOutsideDigitRuns, RowCondition::aviationOff, true},
}};

constexpr std::array<ChainRow, 14> spanChain{{
    {"custom rules", custom_rules::parse, RowCondition::always},
    {"whitelist", itn::whitelist::parse, RowCondition::always},
    {"punctuation words", itn::punctuation::parse, RowCondition::always},
    {"spelled words", itn::word::parse, RowCondition::always},
    {"time", itn::time::parse, RowCondition::always},
    {"date", itn::date::parse, RowCondition::always},
    {"money", itn::money::parse, RowCondition::always},
    {"measure", itn::measure::parse, RowCondition::always},
    {"decimal", itn::decimal::parse, RowCondition::always},
    {"telephone", itn::telephone::parse, RowCondition::always},
    {"electronic addresses", itn::electronic::parse, RowCondition::always},
    {"fraction", itn::fraction::parse, RowCondition::always},
    {"ordinal", itn::ordinal::parse, RowCondition::notLoneSecond},
    {"cardinal", itn::cardinal::parse, RowCondition::always},
}};

struct ChainSettings {
    bool aviation = false;
    bool skipLoneSecond = false;
};

struct ChainAnswer {
    std::string text;
    const ChainRow* row;
};

// Whether `word` is one of the lowercase `words`, in any ASCII letter case.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equalsIgnoringAsciiCase(word, w); });
}

// Words after which "second" is the unit of time: «in a second», «one second», «per second»,
// «half a second», «a split second».
bool makesSecondAUnit(std::string_view before) {
    return isOneOf(before, {"a", "one", "per", "split"});
}

// Words after which two small numbers are a clock time: «at five ten», «until two fifty five».
bool announcesTime(std::string_view before) {
    return isOneOf(before, {"at", "by", "until", "till", "til", "from", "to", "before", "after", "around", "since", "between"});
}

bool rowApplies(RowCondition condition, const SpanOffer& span, const ChainSettings& settings) {
    switch (condition) {
        case RowCondition::always:
            return true;
        case RowCondition::aviationOn:
            return settings.aviation;
        case RowCondition::notLoneSecond:
            return !(span.words == 1 && equalsIgnoringAsciiCase(span.text, "second") &&
                     (settings.skipLoneSecond || makesSecondAUnit(span.before)));
        case RowCondition::aviationOff:
            return !settings.aviation;
        case RowCondition::afterTimeCue:
            return announcesTime(span.before);
        case RowCondition::notAfterTimeCue:
            return !announcesTime(span.before);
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
std::optional<ChainAnswer> askChain(const std::array<ChainRow, N>& chain, const SpanOffer& span,
                                    const ChainSettings& settings, std::size_t& calls) {
    const bool leadingAnd = startsWithWordAnd(span.text);
    for (const ChainRow& row : chain) {
        if (!rowApplies(row.condition, span, settings) || (row.readsNumber && leadingAnd)) continue;
        ++calls;
        if (auto answer = row.parse(span.text)) return ChainAnswer{std::move(*answer), &row};
    }
    return std::nullopt;
}

// Spoken punctuation sits as written punctuation does: «hello, world.» and «(so)».
Attachment attachmentOfMark(std::string_view mark) {
    if (mark == "(" || mark == "[" || mark == "{") return Attachment::toNext;
    if (isOneOf(mark, {",", ".", "?", "!", ":", ";", ")", "]", "}", "..."})) return Attachment::toPrevious;
    return Attachment::spaced;
}

}  // namespace

std::string normalize_inner(std::string_view text, bool skip_lone_second) {
    const std::string_view trimmed = trim(text);
    // Only the lone-"second" row looks at the word count, and "second" is one word exactly
    // when the trimmed text is that word.
    const std::size_t words = equalsIgnoringAsciiCase(trimmed, "second") ? 1 : 0;
    std::size_t calls = 0;
    if (auto answer = askChain(spanChain, SpanOffer{trimmed, words, {}}, {.aviation = false, .skipLoneSecond = skip_lone_second}, calls)) {
        return std::move(answer->text);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second, std::size_t* parser_calls) {
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second};
    std::size_t calls = 0;
    std::string out = rewriteLongestSpans(trim(text), max_span_tokens, [&](const SpanOffer& offer) -> std::optional<SpanRewriteResult> {
        auto answer = askChain(sentenceChain, offer, settings, calls);
        if (!answer) return std::nullopt;
        const Attachment attachment = answer->row->writesMarks ? attachmentOfMark(answer->text) : Attachment::spaced;
        return SpanRewriteResult{std::move(answer->text), attachment};
    });
    if (parser_calls != nullptr) *parser_calls += calls;
    return out;
}

}  // namespace textnorm
