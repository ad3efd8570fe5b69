#pragma once
// The token syntax between the classify and verbalize grammars, written by the one and read
// by the other with exactly the spacing the normalization driver uses.
//
// A classify grammar writes each token as
//     tokens { cardinal { negative: "true" integer: "12" } }
// built as token(group("cardinal", field("negative", insert("true")) + field("integer", digits))).
// The driver parses that and hands the verbalize grammar one token at a time, rendered as
//     " tokens {  cardinal { negative: \"true\" integer: \"12\"  }  } "
// which readToken(readGroup("cardinal", readField("negative", ...) + readField("integer", ...)))
// reads. The driver first tries the fields in the order the classify grammar wrote them
// (unless a group holds preserve_order, it then tries other orders), so a verbalize grammar
// that reads them in that order is enough.
//
// A field value must not hold a double quote followed by a space (that ends a value), nor
// begin with whitespace; the driver reads values up to such a quote.
//
// A token may hold the quotation marks written against it, as the fields open and close
// around its content: tokens { open: "„" cardinal { integer: "5" } close: "“" } reads „fünf“,
// so that the marks stay where they were when the spoken tokens are joined with spaces.

#include <array>
#include <string_view>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::tags {

using grammarkit::Fst;

// ---- Written by classify grammars ----

// "tokens { " content "} "
Fst token(const Fst& content);
// name " { " fields "} "
Fst group(std::string_view name, const Fst& fields);
// name ": \"" value "\" ", where `value` reads the input and writes the field's text.
Fst field(std::string_view name, const Fst& value);
// A field whose text is fixed, written without reading: name ": \"" text "\" ".
Fst fixedField(std::string_view name, std::string_view text);
// "preserve_order: true ", pinning the order of the fields of its group.
Fst preserveOrder();
// The plain-word token: tokens { name: "<what value writes>" }.
Fst nameToken(const Fst& value);
// A written minus sign ("-" or "−"), removed, as the field negative: "true".
Fst negativeSign();

// ---- Read by verbalize grammars (the driver's rendering of one token) ----

// " tokens { " content " } ", with the fields open and close around the content (one or more
// marks each), copied.
Fst readToken(const Fst& content);
// " " name " { " fields " } "
Fst readGroup(std::string_view name, const Fst& fields);
// name ": \"" value "\" ", where `value` reads the field's text and writes spoken words.
Fst readField(std::string_view name, const Fst& value);
// The fixed field, read and dropped.
Fst readFixedField(std::string_view name, std::string_view text);
// "preserve_order: true ", read and dropped.
Fst readPreserveOrder();
// tokens { name: "…" } read back as its text, copied.
Fst readNameToken();
// Any text a field value can hold, copied.
Fst fieldText();

// The marks a token's fields open and close hold: quotation marks, the inverted marks that
// open a Spanish question or exclamation, the ellipsis, and the punctuation of Chinese and
// Japanese text (which no alignment of ASCII marks puts back against the words).
inline constexpr std::array<std::string_view, 15> openingQuotes = {"„", "“", "”", "«", "»", "‹", "›", "‚",
                                                                   "‘", "’", "¿", "¡", "「", "『", "（"};
inline constexpr std::array<std::string_view, 19> closingQuotes = {"“", "”", "»", "«", "›", "‹", "‘", "’", "…", "。",
                                                                   "、", "，", "！", "？", "：", "；", "」", "』", "）"};
// Marks set apart by a no-break space (U+00A0 or U+202F) as French writes them, which a token's
// fields open and close hold as they stand: «#» and the space before a number, and the space
// and «:», «;», «!» or «?» after a word.
inline constexpr std::array<std::string_view, 2> spacedOpenings = {"#\u00A0", "#\u202F"};
inline constexpr std::array<std::string_view, 8> spacedClosings = {"\u00A0:", "\u00A0;", "\u00A0!", "\u00A0?",
                                                                   "\u202F:", "\u202F;", "\u202F!", "\u202F?"};

}  // namespace textnorm::grammars::tags
