#pragma once
// How much audio one Chatterbox Nano generation may produce: the standard or the extended
// flow and vocoder bundles. The capacity picks the flow and vocoder files the catalogue names;
// the synthesizer's buckets and budget for each are in ChatterboxNanoConstants. Pure constants.

#include <array>
#include <optional>
#include <string_view>

namespace sonwright {

enum class ChatterboxNanoOutputCapacity { standard, extended };

// Every capacity, `standard` first.
inline constexpr std::array<ChatterboxNanoOutputCapacity, 2> allChatterboxNanoOutputCapacities = {
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};

constexpr std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? "extended" : "standard";
}

// Exactly "standard" or "extended" (case-sensitive); any other text gives no capacity.
constexpr std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(
    std::string_view text) {
    for (auto capacity : allChatterboxNanoOutputCapacities) {
        if (rawValue(capacity) == text) return capacity;
    }
    return std::nullopt;
}

}  // namespace sonwright
