#pragma once
// Written amounts of money read aloud: «$5» «five dollars», «£2.50» «two pounds fifty pence»,
// «$1.5 million» «one point five million dollars», «$15/hr» «fifteen dollars per hour».
//
// Only a leading currency symbol ("$", «US$», "€", "£", "¥", "₩") marks money, perhaps after a
// minus sign («-$5» «minus five dollars»); «5 dollars» is not. Pure functions, safe on any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::money {

// The words of a whole amount: "and" before a last group below 100 («one million and
// five», «twelve thousand and forty five») and after its "hundred" («one hundred and
// five», «twelve thousand three hundred and forty five»). Zero and below as
// `number_to_words`.
std::string amount_words(std::int64_t n);

// The spoken form of the span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::money
