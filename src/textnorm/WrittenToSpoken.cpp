#include "textnorm/WrittenToSpoken.hpp"

#include <array>

#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/tn/Cardinal.hpp"
#include "textnorm/tn/Decimal.hpp"
#include "textnorm/tn/Fraction.hpp"
#include "textnorm/tn/Measure.hpp"
#include "textnorm/tn/Money.hpp"
#include "textnorm/tn/Ordinal.hpp"
#include "textnorm/tn/Whitelist.hpp"
#include "textnorm/tn/Word.hpp"

namespace textnorm {

namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

// The classes whose parsers are not written yet (math, roman numerals, address, date, time,
// electronic addresses, range, telephone, serial) answer nothing, so the chains pass their
// spans on to the next row.
std::optional<std::string> answersNothing(std::string_view) { return std::nullopt; }

struct ChainRow {
    std::uint8_t priority;
    ClassParser parse;
    bool spanOnly;  // asked in a sentence only, never for a whole text read as one span
};

// In the order of asking. The priorities do not follow that order everywhere: roman
// numerals are asked before money, fraction before electronic addresses, and telephone
// after range; the order decides which parser claims a span, the priority only travels
// with the result. A whole text read as one span meets the same chain without the address,
// serial and word rows.
constexpr std::array<ChainRow, 17> spanChain{{
    {100, tn::whitelist::parse, false},
    {96, answersNothing, false},  // math
    {94, answersNothing, false},  // roman numerals
    {95, tn::money::parse, false},
    {90, tn::measure::parse, false},
    {89, answersNothing, true},  // address
    {88, answersNothing, false},  // date
    {85, answersNothing, false},  // time
    {81, tn::fraction::parse, false},
    {82, answersNothing, false},  // electronic addresses
    {79, answersNothing, false},  // range
    {78, answersNothing, false},  // telephone
    {75, tn::ordinal::parse, false},
    {73, tn::decimal::parse, false},
    {70, tn::cardinal::parse, false},
    {65, answersNothing, true},  // serial
    {60, tn::word::parse, true},
}};

// Typesetting's opening quote "``" stands for a double quote.
std::string withPlainQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '`' && k + 1 < text.size() && text[k + 1] == '`') {
            out += '"';
            ++k;
        } else {
            out += text[k];
        }
    }
    return out;
}

}  // namespace

std::string tn_normalize(std::string_view text) {
    const std::string_view trimmed = trim(text);
    for (const ChainRow& row : spanChain) {
        if (row.spanOnly) continue;
        if (auto answer = row.parse(trimmed)) return std::move(*answer);
    }
    return std::string(trimmed);
}

std::optional<SpanResult> tn_parse_span(std::string_view span) {
    if (span.empty()) return std::nullopt;
    for (const ChainRow& row : spanChain) {
        if (auto answer = row.parse(span)) return SpanResult{std::move(*answer), row.priority};
    }
    return std::nullopt;
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span) {
    const std::string quoted = withPlainQuotes(trim(text));
    return rewriteLongestSpans(quoted, max_span, [](std::string_view span, std::size_t) -> std::optional<std::string> {
        auto result = tn_parse_span(span);
        if (!result) return std::nullopt;
        return std::move(result->text);
    });
}

}  // namespace textnorm
