#pragma once
// Decoding of base64 text (the standard alphabet, "=" padding) into bytes. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonwright {

struct Base64 {
    Base64() = delete;

    // The bytes of `text`. Characters outside the alphabet and "=" (line breaks, spaces) are
    // skipped, so wrapped text decodes as a whole. Nothing when the characters left over form
    // no valid encoding: a lone sixth-bit character at the end, or padding that does not sit
    // at the very end of a group.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

}  // namespace sonwright
