#pragma once
// Written numbers as the written-to-spoken parsers meet them: runs of ASCII digits, commas
// used as group marks, signed 64-bit and unsigned 32-bit values, and the ASCII letter tests
// the parsers share. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn {

inline bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
inline bool isAsciiLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
inline bool isAsciiLetter(char c) noexcept { return isAsciiUpper(c) || isAsciiLower(c); }

// True when `text` is non-empty and holds ASCII letters only.
bool isLetterRun(std::string_view text) noexcept;

// True when `text` is non-empty and holds ASCII digits only.
bool isDigitRun(std::string_view text) noexcept;

// `text` with every comma removed.
std::string withoutCommas(std::string_view text);

// The value of an optional "+" or "-" followed by a non-empty run of ASCII digits; nothing for
// any other text or a value outside the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text) noexcept;

// The value of an optional "+" followed by a non-empty run of ASCII digits; nothing for any
// other text or a value above 2^32 - 1.
std::optional<std::uint32_t> parseUInt32(std::string_view text) noexcept;

}  // namespace textnorm::tn
