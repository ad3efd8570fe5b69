#include "textnorm/SpokenToWritten.hpp"

#include <array>
#include <optional>

#include "textnorm/CustomRules.hpp"
#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Ordinal.hpp"
#include "textnorm/itn/Punctuation.hpp"
#include "textnorm/itn/Whitelist.hpp"
#include "textnorm/itn/Word.hpp"

namespace textnorm {

namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

// The classes whose parsers are not written yet answer nothing, so the chains pass their
// spans on to the next row.
std::optional<std::string> answersNothing(std::string_view) { return std::nullopt; }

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
};

constexpr std::array<ChainRow, 13> sentenceChain{{
    {"custom rules", 110, custom_rules::parse, RowCondition::always},
    {"whitelist", 100, itn::whitelist::parse, RowCondition::always},
    {"punctuation words", 98, itn::punctuation::parse, RowCondition::always},
    {"money", 95, answersNothing, RowCondition::always},
    {"measure", 90, answersNothing, RowCondition::always},
    {"cardinal, aviation reading", 89, itn::cardinal::parse_aviation, RowCondition::aviationOn},
    {"date", 88, answersNothing, RowCondition::always},
    {"time", 85, answersNothing, RowCondition::always},
    {"electronic addresses", 82, answersNothing, RowCondition::always},
    {"decimal", 80, answersNothing, RowCondition::always},
    {"fraction", 78, answersNothing, RowCondition::always},
    {"ordinal", 75, itn::ordinal::parse, RowCondition::notLoneSecond},
    {"cardinal", 70, itn::cardinal::parse, RowCondition::plainCardinal},
}};

constexpr std::array<ChainRow, 14> spanChain{{
    {"custom rules", 0, custom_rules::parse, RowCondition::always},
    {"whitelist", 0, itn::whitelist::parse, RowCondition::always},
    {"punctuation words", 0, itn::punctuation::parse, RowCondition::always},
    {"spelled words", 0, itn::word::parse, RowCondition::always},
    {"time", 0, answersNothing, RowCondition::always},
    {"date", 0, answersNothing, RowCondition::always},
    {"money", 0, answersNothing, RowCondition::always},
    {"measure", 0, answersNothing, RowCondition::always},
    {"decimal", 0, answersNothing, RowCondition::always},
    {"telephone", 0, answersNothing, RowCondition::always},
    {"electronic addresses", 0, answersNothing, RowCondition::always},
    {"fraction", 0, answersNothing, RowCondition::always},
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

// The first answer of a chain: the first row that applies and returns something ends it.
template <std::size_t N>
std::optional<ChainAnswer> askChain(const std::array<ChainRow, N>& chain, std::string_view text, std::size_t words,
                                    const ChainSettings& settings) {
    for (const ChainRow& row : chain) {
        if (!rowApplies(row.condition, text, words, settings)) continue;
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
    if (auto answer = askChain(spanChain, trimmed, words, {.aviation = false, .skipLoneSecond = skip_lone_second})) {
        return std::move(answer->text);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second) {
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second};
    return rewriteLongestSpans(trim(text), max_span_tokens,
                               [&](std::string_view span, std::size_t words) -> std::optional<std::string> {
                                   auto answer = askChain(sentenceChain, span, words, settings);
                                   if (!answer) return std::nullopt;
                                   return std::move(answer->text);
                               });
}

}  // namespace textnorm
