#pragma once
// Fixed abbreviations and titles read aloud ("Dr." "doctor", "e.g." «for example», "401(k)"
// «four oh one k») and dotted capital initials written together («U.S.A.» "USA").
//
// Keys match the whole trimmed span exactly, case and dots included: "dr." is no title. Pure
// functions over a table built once; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/WordTable.hpp"

namespace textnorm::tn::whitelist {

// The written forms and what they read as. Built once on first use, read-only afterwards.
const WordTable<std::string_view>& WHITELIST();

// Single capital letters cut by dots and spaces, written together: «U.S.A.» and «J. R. R.»
// give "USA" and "JRR". Nothing without a dot, with fewer than two letters or with any
// piece that is not one letter from A to Z.
std::optional<std::string> merge_initials(std::string_view text);

// The spoken form of the trimmed span: its whitelist entry, else its merged initials, else
// nothing.
std::optional<std::string> parse(std::string_view text);

// The spoken form of a span of a sentence, `before` and `after` being the tokens around it:
// as `parse`, but "in." reads as inches only after a number («12 in.»; «just checking in.»
// ends a sentence) and "No." as "number" only before one («No. 5»; «she said No.»).
std::optional<std::string> parse_in_sentence(std::string_view text, std::string_view before, std::string_view after);

}  // namespace textnorm::tn::whitelist
