#pragma once
// Fixed spoken phrases and titles: "doctor" becomes "dr.", «s and p five hundred» «S&P 500».
//
// Four keys («p c i e x eight», «cat five e», «c u d n n», «r t x») match only a whole span;
// the others match words of their own anywhere in it («doctors» is no "dr.s»), and only their
// first such occurrence is replaced, keeping an upper-case initial («Doctor Jones» becomes
// «Dr. Jones»). The titles "doctor", "misses", "mister" and "saint" are abbreviated only
// before a name, not after a determiner: «see a doctor», «the doctor said» keep the word.
// Pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::whitelist {

// The text with its fixed phrases replaced, or nothing when it holds none.
std::optional<std::string> parse(std::string_view text);

// A span of a sentence that is exactly one of the phrases, in any letter case: its written
// form, or nothing. `before` and `after` are the words around the span (empty at the ends),
// which decide whether a title stands before a name. So a phrase claims only its own words,
// and «for example comma apples» keeps its comma. Sentences also read a few sayings with
// numbers: «twenty four seven» "24/7", «fifty fifty» "50/50", «twenty twenty vision»
// «20/20 vision».
std::optional<std::string> parse_phrase(std::string_view text, std::string_view before, std::string_view after);

}  // namespace textnorm::itn::whitelist
