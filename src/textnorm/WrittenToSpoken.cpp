#include "textnorm/WrittenToSpoken.hpp"

#include <array>

#include "textnorm/SpanWalk.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/tn/Address.hpp"
#include "textnorm/tn/Cardinal.hpp"
#include "textnorm/tn/Date.hpp"
#include "textnorm/tn/Decimal.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/Electronic.hpp"
#include "textnorm/tn/Fraction.hpp"
#include "textnorm/tn/Math.hpp"
#include "textnorm/tn/Measure.hpp"
#include "textnorm/tn/Money.hpp"
#include "textnorm/tn/Ordinal.hpp"
#include "textnorm/tn/Range.hpp"
#include "textnorm/tn/Roman.hpp"
#include "textnorm/tn/Serial.hpp"
#include "textnorm/tn/Telephone.hpp"
#include "textnorm/tn/Time.hpp"
#include "textnorm/tn/Whitelist.hpp"
#include "textnorm/tn/Word.hpp"

namespace textnorm {

namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

// A parser that reads a span of a sentence together with the tokens around it.
using SentenceParser = std::optional<std::string> (*)(const SpanOffer&);

struct WrittenChainRow {
    std::uint8_t priority;
    ClassParser parse;
    bool spanOnly;  // asked in a sentence only, never for a whole text read as one span
    SentenceParser parseInSentence = nullptr;  // asked instead of `parse` in a sentence, where set
};

// "in." is inches only after a number; "No." is "number" only before one.
std::optional<std::string> whitelistInSentence(const SpanOffer& offer) {
    return tn::whitelist::parse_in_sentence(offer.text, offer.before, offer.after);
}

// A spaced "in" before a word is the preposition: «at 8 in the morning».
std::optional<std::string> measureInSentence(const SpanOffer& offer) {
    if (!tn::measure::unit_fits_what_follows(offer.text, offer.after)) return std::nullopt;
    return tn::measure::parse(offer.text);
}

// In the order of asking. The priorities do not follow that order everywhere: roman
// numerals are asked before money, fraction before electronic addresses, and telephone
// after range; the order decides which parser claims a span, the priority only travels
// with the result. A whole text read as one span meets the same chain without the address,
// serial and word rows.
constexpr std::array<WrittenChainRow, 17> writtenSpanChain{{
    {100, tn::whitelist::parse, false, whitelistInSentence},
    {96, tn::math::parse, false},
    {94, tn::roman::parse, false},
    {95, tn::money::parse, false},
    {90, tn::measure::parse, false, measureInSentence},
    {89, tn::address::parse, true},
    {88, tn::date::parse, false},
    {85, tn::time::parse, false},
    {81, tn::fraction::parse, false},
    {82, tn::electronic::parse, false},
    {79, tn::range::parse, false},
    {78, tn::telephone::parse, false},
    {75, tn::ordinal::parse, false},
    {73, tn::decimal::parse, false},
    {70, tn::cardinal::parse, false},
    {65, tn::serial::parse, true},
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

// Whether a span ends on a mark typed right after a number («25,», «555-0100.»): the mark
// ends the clause, not the number, and a parser that took it along would drop it or read the
// number otherwise («1984,» as a plain number, not a year).
bool endsOnMarkAfterNumber(std::string_view span) {
    if (span.size() < 2) return false;
    const char mark = span.back();
    const bool clauseMark = mark == ',' || mark == '.' || mark == ';' || mark == ':' || mark == '!' || mark == '?';
    return clauseMark && tn::isAsciiDigit(span[span.size() - 2]);
}

// The first answer of the span chain; `calls` counts the parsers asked. `offer` gives the
// tokens around the span in a sentence.
std::optional<SpanResult> askSpanChain(std::string_view span, std::size_t& calls, const SpanOffer* offer = nullptr) {
    if (span.empty()) return std::nullopt;
    for (const WrittenChainRow& row : writtenSpanChain) {
        ++calls;
        auto answer = offer != nullptr && row.parseInSentence != nullptr ? row.parseInSentence(*offer) : row.parse(span);
        if (answer) return SpanResult{std::move(*answer), row.priority};
    }
    return std::nullopt;
}

}  // namespace

std::string tn_normalize(std::string_view text) {
    const std::string_view trimmed = trim(text);
    for (const WrittenChainRow& row : writtenSpanChain) {
        if (row.spanOnly) continue;
        if (auto answer = row.parse(trimmed)) return std::move(*answer);
    }
    return std::string(trimmed);
}

std::optional<SpanResult> tn_parse_span(std::string_view span) {
    std::size_t calls = 0;
    return askSpanChain(span, calls);
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span,
                                                std::size_t* parser_calls) {
    const std::string quoted = withPlainQuotes(trim(text));
    std::size_t calls = 0;
    std::string out = rewriteLongestSpans(quoted, max_span, [&](const SpanOffer& offer) -> std::optional<SpanRewriteResult> {
        if (endsOnMarkAfterNumber(offer.text)) return std::nullopt;
        auto result = askSpanChain(offer.text, calls, &offer);
        if (!result) return std::nullopt;
        return SpanRewriteResult{std::move(result->text)};
    });
    if (parser_calls != nullptr) *parser_calls += calls;
    return out;
}

}  // namespace textnorm
