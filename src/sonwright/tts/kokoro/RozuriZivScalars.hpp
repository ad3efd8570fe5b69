#pragma once
// The Unicode scalars of UTF-8 text with their byte positions, for the Kokoro family's text
// code (phoneme ids, voice names, the Japanese front end). An invalid byte is one scalar of
// its own, marked invalid, read as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sonwright {

struct RozuriZivScalar {
    std::size_t start = 0;   // byte offset in the text
    std::size_t length = 0;  // 1 to 4 bytes
    char32_t value = 0;      // U+FFFD for an invalid byte
    bool valid = true;
};

// Every scalar of `text`, in order.
std::vector<RozuriZivScalar> rozuriZivScalars(std::string_view text);
// The value of the first scalar of `text` (U+FFFD for an invalid byte); 0 for empty text.
char32_t rozuriZivFirstScalar(std::string_view text);

}  // namespace sonwright
