#pragma once
// UTF-8 byte strings: the strict validity check of the C interface and the code-point
// decoding every parser uses.
//
// Everything past the C interface holds valid UTF-8 (the interface refuses anything else),
// so the decoding functions trust their input. Pure functions, safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace textnorm::utf8 {

// True when `bytes` is well-formed UTF-8: no overlong forms, no encoded surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF, no lone or missing continuation bytes.
bool isValid(std::string_view bytes) noexcept;

// The code point that starts at byte `offset` of valid UTF-8 text; advances `offset` past it.
char32_t decode(std::string_view text, std::size_t& offset) noexcept;

// The first and the last code point of non-empty valid UTF-8 text.
char32_t firstCodePoint(std::string_view text) noexcept;
char32_t lastCodePoint(std::string_view text) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t codePoint);

}  // namespace textnorm::utf8
