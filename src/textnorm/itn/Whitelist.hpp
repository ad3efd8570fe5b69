#pragma once
// Fixed spoken phrases and titles: "doctor" becomes "dr.", «s and p five hundred» «S&P 500».
//
// Four keys («p c i e x eight», «cat five e», «c u d n n», «r t x») match only a whole span;
// the others match anywhere in it, even inside a longer word, and only their first occurrence
// is replaced, keeping an upper-case initial («Doctor Jones» becomes «Dr. Jones»). Pure
// function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::whitelist {

// The text with its fixed phrases replaced, or nothing when it holds none.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::whitelist
