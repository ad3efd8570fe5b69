/*
 * Turns base64 text into bytes in a single pass. Each character is looked up in a table built at
 * compile time, and its six bits are shifted into a group that is flushed as three bytes after
 * every fourth sextet. What remains in the group and the count of "=" signs decide at the end
 * whether the text was valid.
 */
#include "sonwright/shared/Base64.hpp"

#include <array>

namespace sonwright {

namespace {

constexpr std::int8_t notInAlphabet = -1;

constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = notInAlphabet;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    static constexpr auto table = decodingTable();
    std::vector<std::uint8_t> bytes;
    // An upper bound on the output, so the vector never reallocates.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int filled = 0;       // sextets in `group`
    int padding = 0;      // "=" seen after the last sextet
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const auto value = table[static_cast<unsigned char>(c)];
        if (value == notInAlphabet) continue;
        if (padding > 0) return std::nullopt;  // data after padding
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++filled == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    // A trailing partial group: two sextets give one byte, three give two, one is no encoding.
    if (filled == 1) return std::nullopt;
    // Two sextets hold 12 bits, of which the low 4 are dropped: "TQ" gives 19 * 64 + 16 = 1232,
    // and 1232 >> 4 = 77, "M".
    if (filled == 2) bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    if (filled == 3) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    // Padding may be absent, but if present must complete the group: "TQ" and "TQ==" pass, "TQ="
    // does not.
    if (padding > 0 && (filled == 0 || filled + padding != 4)) return std::nullopt;
    return bytes;
}

}  // namespace sonwright
