#include "textnorm/Utf8.hpp"

namespace textnorm::utf8 {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// The bytes of the character that starts at `i`: how many of them form a well-formed prefix
// and how many a whole character needs. A lead byte that no character starts with (a
// continuation byte, C0, C1, F5..FF) has neither. The second byte's range carries the rules
// against overlong forms, surrogates and values above U+10FFFF; later bytes are plain
// continuation bytes.
struct Sequence {
    std::size_t valid = 0;
    std::size_t needed = 0;
};

Sequence sequenceAt(const unsigned char* p, std::size_t n, std::size_t i) {
    const unsigned char lead = p[i];
    if (lead < 0x80U) return {1, 1};
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead == 0xE0U) {
        length = 3;
        low = 0xA0U;
    } else if (lead == 0xEDU) {
        length = 3;
        high = 0x9FU;
    } else if (lead >= 0xE1U && lead <= 0xEFU) {
        length = 3;
    } else if (lead == 0xF0U) {
        length = 4;
        low = 0x90U;
    } else if (lead == 0xF4U) {
        length = 4;
        high = 0x8FU;
    } else if (lead >= 0xF1U && lead <= 0xF3U) {
        length = 4;
    } else {
        return {0, 0};
    }
    std::size_t valid = 1;
    if (i + 1 < n && p[i + 1] >= low && p[i + 1] <= high) {
        valid = 2;
        while (valid < length && i + valid < n && isContinuation(p[i + valid])) ++valid;
    }
    return {valid, length};
}

}  // namespace

bool isValid(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const Sequence sequence = sequenceAt(p, n, i);
        if (sequence.needed == 0 || sequence.valid != sequence.needed) return false;
        i += sequence.needed;
    }
    return true;
}

std::string withReplacementCharacters(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const Sequence sequence = sequenceAt(p, n, i);
        if (sequence.needed != 0 && sequence.valid == sequence.needed) {
            out.append(bytes.substr(i, sequence.needed));
            i += sequence.needed;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for the longest well-formed prefix, or one byte
            i += sequence.valid == 0 ? 1 : sequence.valid;
        }
    }
    return out;
}

char32_t firstCodePoint(std::string_view text) noexcept {
    std::size_t offset = 0;
    return decode(text, offset);
}

char32_t lastCodePoint(std::string_view text) noexcept {
    std::size_t start = text.size() - 1;
    while (start > 0 && isContinuation(static_cast<unsigned char>(text[start]))) --start;
    return decode(text, start);
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80U) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800U) {
        out += static_cast<char>(0xC0U | (cp >> 6));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    } else if (cp < 0x10000U) {
        out += static_cast<char>(0xE0U | (cp >> 12));
        out += static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    } else {
        out += static_cast<char>(0xF0U | (cp >> 18));
        out += static_cast<char>(0x80U | ((cp >> 12) & 0x3FU));
        out += static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    }
}

}  // namespace textnorm::utf8
