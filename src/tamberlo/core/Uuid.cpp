/*
 * Turns sixteen random bytes into UUID text, and checks the form of such text without looking at
 * its version or variant digits.
 */
#include "tamberlo/core/Uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace tamberlo {
namespace {

// Groups of 8, 4, 4 and 4 digits, each followed by a hyphen: 8, 8 + 1 + 4 = 13, then 18 and 23.
constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};

bool isHyphenPosition(std::size_t index) {
    for (std::size_t position : hyphens) {
        if (index == position) return true;
    }
    return false;
}

}  // namespace

std::string Uuid::random() {
    std::random_device device;  // the kernel's random source: identifiers must not repeat across runs
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The low four bits stay random: 0xAB becomes 0x4B, so the third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits per byte, so hyphens before bytes 4, 6, 8 and 10 land at text positions 8,
        // 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

bool Uuid::isValid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isHyphenPosition(i)) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tamberlo
