/*
 * Splits UTF-8 text into decoded scalars with ICU's U8_NEXT, either the whole text with byte
 * positions or just the first value, and replaces malformed input with U+FFFD instead of failing.
 */
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"

#include <unicode/utf8.h>

namespace sonwright {

std::vector<RozuriZivScalar> rozuriZivScalars(std::string_view text) {
    std::vector<RozuriZivScalar> scalars;
    // A scalar takes at least one byte, so the byte count is an upper bound and the vector never
    // regrows.
    scalars.reserve(text.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const auto start = offset;
        UChar32 c = 0;
        // The macro moves offset past what it read and sets c negative for malformed input. "aé"
        // gives start 0 length 1, then start 1 length 2.
        U8_NEXT(data, offset, length, c);
        scalars.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start),
                           c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), c >= 0});
    }
    return scalars;
}

char32_t rozuriZivFirstScalar(std::string_view text) {
    // U8_NEXT reads a byte before it compares the offset with the length, so empty text must
    // return first.
    if (text.empty()) return 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(data, offset, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

}  // namespace sonwright
