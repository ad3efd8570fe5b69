#pragma once
// The token → id map of the Chatterbox tokenizers and its range checks (internal to the
// family). Looked up with string views; immutable once filled, any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonwright {
class ChatterboxAddedTokens;
}  // namespace sonwright

namespace sonwright::chatterbox {

struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

using Vocabulary = std::unordered_map<std::string, std::int64_t, TokenHash, std::equal_to<>>;

// The entry with the smallest token among those whose id lies outside 0 ..< rows (so a
// message naming it does not depend on the map's hashing); null when every id fits.
inline const Vocabulary::value_type* firstOutOfRange(const Vocabulary& vocabulary, std::int64_t rows) {
    const Vocabulary::value_type* offender = nullptr;
    for (const auto& entry : vocabulary) {
        const bool outside = entry.second < 0 || entry.second >= rows;
        if (outside && (offender == nullptr || entry.first < offender->first)) offender = &entry;
    }
    return offender;
}

// Throws ChatterboxError malformedAsset "<prefix>vocab id <id> for '<token>' outside 0..<rows"
// for firstOutOfRange's entry, else "<prefix>added-token id <id> for '<content>' outside
// 0..<rows" for the first added token (longest first) whose id lies outside.
void validateIds(const Vocabulary& vocabulary, const ChatterboxAddedTokens& addedTokens, std::int64_t rows,
                 std::string_view prefix);

}  // namespace sonwright::chatterbox
