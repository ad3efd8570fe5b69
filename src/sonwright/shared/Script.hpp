#pragma once
// The writing systems a recognition language can be held to, and which Unicode scalars each
// accepts. Digits, spaces and ASCII punctuation belong to all three; ASCII letters only to
// latin; combining diacritical marks (U+0300 to U+036F) to latin and greek; control
// characters to none.

#include <cstdint>

namespace sonwright {

enum class Script : std::uint8_t { latin, cyrillic, greek };

constexpr bool acceptsScalar(Script script, char32_t scalar) {
    const bool asciiLetter = (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z');
    const bool ascii = scalar >= 0x20 && scalar <= 0x7F;
    switch (script) {
        case Script::latin:
            return ascii || (scalar >= 0xA0 && scalar <= 0x24F) || (scalar >= 0x300 && scalar <= 0x36F) ||
                   (scalar >= 0x1E00 && scalar <= 0x1EFF);
        case Script::cyrillic:
            return (ascii && !asciiLetter) || (scalar >= 0x400 && scalar <= 0x4FF);
        case Script::greek:
            return (ascii && !asciiLetter) || (scalar >= 0x300 && scalar <= 0x3FF) ||
                   (scalar >= 0x1F00 && scalar <= 0x1FFF);
    }
    return false;
}

}  // namespace sonwright
