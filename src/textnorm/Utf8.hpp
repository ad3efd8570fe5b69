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

// `bytes` as valid UTF-8: every ill-formed sequence (the longest prefix of a character that
// could still be well formed, or else a single byte) becomes one U+FFFD.
std::string withReplacementCharacters(std::string_view bytes);

// The length in bytes of the character whose first byte is `lead`, in valid UTF-8.
inline std::size_t sequenceLength(unsigned char lead) noexcept {
    return lead < 0x80U ? 1 : lead < 0xE0U ? 2 : lead < 0xF0U ? 3 : 4;
}

// The code point that starts at byte `offset` of valid UTF-8 text; advances `offset` past it.
inline char32_t decode(std::string_view text, std::size_t& offset) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[offset + k])); };
    const char32_t lead = byte(0);
    if (lead < 0x80U) {
        offset += 1;
        return lead;
    }
    char32_t cp = 0;
    if (lead < 0xE0U) {
        cp = ((lead & 0x1FU) << 6) | (byte(1) & 0x3FU);
        offset += 2;
    } else if (lead < 0xF0U) {
        cp = ((lead & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU);
        offset += 3;
    } else {
        cp = ((lead & 0x07U) << 18) | ((byte(1) & 0x3FU) << 12) | ((byte(2) & 0x3FU) << 6) | (byte(3) & 0x3FU);
        offset += 4;
    }
    return cp;
}

// The first and the last code point of non-empty valid UTF-8 text.
char32_t firstCodePoint(std::string_view text) noexcept;
char32_t lastCodePoint(std::string_view text) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t codePoint);

}  // namespace textnorm::utf8
