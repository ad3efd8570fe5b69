#pragma once
// The written-to-spoken drivers: written English read aloud for speech synthesis («$5 on
// 3/4» becomes «five dollars on three quarters»), a whole text read as one span or a
// sentence walked span by span.
//
// In a sentence, each position takes the longest span (at most the window of tokens) that
// the span chain rewrites, as in the spoken-to-written direction. The drivers are
// re-entrant and take no lock; the parsers' tables are built once on first use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm {

// What the span chain made of a span: the answering parser's result, untrimmed, and the
// priority of its row.
struct SpanResult {
    std::string text;
    std::uint8_t priority;
};

// The spoken form of the whole text read as one span: the first answer of the single-span
// chain (whitelist, math, roman numerals, money, measure, date, time, fraction, electronic
// addresses, range, telephone, ordinal, decimal, cardinal), or the trimmed text when none
// answers.
std::string tn_normalize(std::string_view text);

// The first answer of the span chain for an untrimmed span text; nothing for an empty span or
// when no parser answers. Besides the single-span chain's parsers it asks the address,
// serial and word parsers.
std::optional<SpanResult> tn_parse_span(std::string_view span);

// The spoken form of a sentence. "``" is read as a double quote; `max_span` is the window
// (0 is taken as 1). No span ends on a mark typed right after a number, which stays a mark
// («I have 25, you have 3.», «in 1984, he left»). Empty for whitespace only. When `parser_calls` is given, the number of
// class-parser calls the sentence took is added to it (for measuring the cost of the chain).
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span,
                                                std::size_t* parser_calls = nullptr);

}  // namespace textnorm
