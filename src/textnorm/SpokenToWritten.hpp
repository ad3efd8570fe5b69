#pragma once
// The spoken-to-written drivers: a whole text read as one span, and a sentence cut into
// tokens whose spans are offered to a fixed chain of class parsers.
//
// In a sentence, each position takes the longest span (at most the window of tokens) that
// some parser rewrites; «on march third at seven thirty» becomes a sequence of rewritten
// spans and untouched tokens joined again. Both drivers are re-entrant; the only shared state
// they read is the custom-rule store and the parsers' tables.

#include <cstddef>
#include <string>
#include <string_view>

namespace textnorm {

// The written form of the whole text read as one span: the first answer of the single-span
// chain (custom rules, whitelist, punctuation words, spelled words, time, date, money,
// measure, decimal, telephone, electronic addresses, fraction, ordinal, cardinal), or the
// trimmed text when none answers. With `skip_lone_second` a text that is just "second" is
// not offered to the ordinal parser.
std::string normalize_inner(std::string_view text, bool skip_lone_second);

// The written form of a sentence. `max_span_tokens` is the window (0 is taken as 1);
// `aviation` reads numbers as digit groups («two fifty five» is 255); `skip_lone_second`
// keeps a span that is just "second" from the ordinal parser. Empty for whitespace only.
// Numbers are read only as English says them («twenty twenty» is «20 20», «one hundred two
// hundred» «100 200») unless the words around them say otherwise: a year after «in»,
// «since», «by the year» («in twenty twenty» 2020, «in ten sixty six» 1066), a house number
// before its street («one twenty three main street» «123 main street»), digit groups after
// the noun they identify («boeing seven forty seven», «room two oh four», «set the oven to
// three fifty»). Runs of digit words keep every digit («555-1234», «007», «020 7946 0958»).
// A bare «five ten» is a clock time after a word such as "at", "until" or "it's", also a few
// words back («at about five fifteen», «at one thirty not two thirty»), or where the words
// make it plain («how about four thirty», «set an alarm for six forty five», «twelve thirty
// for lunch»); «ten to five» only where the words say a time («at ten to five», «five minutes
// to nine»; «five to ten minutes» is a range). Where the words leave a number open they stay
// as said: a lone "one" away from other numbers («the one i wanted»), a lone ordinal below
// tenth («first of all», «every single second»), «a million», «a couple hundred dollars»,
// «shipping is five ninety nine». Spoken punctuation attaches as written marks do («hello,
// world.», «report_final»), except after a determiner («use the dot»).
// When `parser_calls` is given, the number of class-parser calls the sentence took is added
// to it (for measuring the cost of the chain).
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool skip_lone_second, std::size_t* parser_calls = nullptr);

}  // namespace textnorm
