#include "textnorm/Utf8.hpp"

namespace textnorm::utf8 {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

bool isValid(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80U) {
            ++i;
            continue;
        }
        // The second byte's range carries the rules against overlong forms, surrogates and
        // values above U+10FFFF; later bytes are plain continuation bytes.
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
            return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
        }
        if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!isContinuation(p[i + k])) return false;
        }
        i += length;
    }
    return true;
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
