#include "textnorm/SpokenToWritten.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "textnorm/CustomRules.hpp"
#include "textnorm/Pretoken.hpp"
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
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    const std::vector<Pretoken> tokens = pretokenize(trimmed);
    const std::size_t window = std::max<std::size_t>(max_span_tokens, 1);
    const ChainSettings settings{.aviation = aviation, .skipLoneSecond = skip_lone_second};

    std::string out;
    out.reserve(trimmed.size());
    std::string longest;
    std::vector<std::size_t> spanEnds;  // byte length of the span text ending before each token
    std::vector<std::size_t> wordCounts;
    std::size_t i = 0;
    while (i < tokens.size()) {
        // Every span at i is a prefix of the longest one, so its text is built once.
        const std::size_t last = std::min(tokens.size(), i + window);
        longest.clear();
        spanEnds.clear();
        wordCounts.clear();
        std::size_t words = 0;
        for (std::size_t k = i; k < last; ++k) {
            if (k > i) longest += tokens[k].space_before;
            if (k == i || !tokens[k].space_before.empty()) ++words;
            longest += tokens[k].text;
            spanEnds.push_back(longest.size());
            wordCounts.push_back(words);
        }
        std::optional<ChainAnswer> candidate;
        std::size_t candidateEnd = i;
        for (std::size_t e = last; e > i && !candidate; --e) {
            const std::string_view span(longest.data(), spanEnds[e - i - 1]);
            auto answer = askChain(sentenceChain, span, wordCounts[e - i - 1], settings);
            // An answer counts only when it says something and changes the span. Ends are
            // tried from the longest down, so the first that counts is the longest.
            if (!answer) continue;
            const std::string_view said = trim(answer->text);
            if (said.empty() || said == span) continue;
            candidate = std::move(answer);
            candidateEnd = e;
        }
        if (candidate) {
            push_detokenized(out, tokens[i].space_before, candidate->text);
            i = candidateEnd;
        } else {
            push_detokenized(out, tokens[i].space_before, tokens[i].text);
            ++i;
        }
    }
    return out;
}

}  // namespace textnorm
