#pragma once
// How much audio one Chatterbox Nano generation may produce: the standard or the extended
// flow and vocoder bundles. The capacity picks the flow and vocoder files and bounds the
// speech tokens of one synthesis. Pure constants; standard headers only, as the model
// catalogue includes it.

#include <array>
#include <cstdint>
#include <limits>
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

// Speech tokens the flow model takes: 500 standard, 1000 extended.
constexpr std::int64_t flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}

// Mel frames of the flow model's output and the vocoder's input: 1000 standard, 2000 extended.
constexpr std::int64_t melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 2000 : 1000;
}

// Silence tokens appended after the generated speech (ChatterboxNanoConstants::silenceTokenCount).
inline constexpr std::int64_t chatterboxNanoSilenceTokenCount = 3;

// Speech tokens one synthesis may generate after a voice prompt of `promptTokens` tokens:
// the flow bucket holds the prompt, the generated tokens and the appended silence, so
// max(0, flowTokenBucket − promptTokens − 3). Never negative.
constexpr std::int64_t generationBudget(ChatterboxNanoOutputCapacity capacity, std::int64_t promptTokens) {
    const std::int64_t room = flowTokenBucket(capacity) - chatterboxNanoSilenceTokenCount;
    if (promptTokens >= room) return 0;
    if (promptTokens < room - std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return room - promptTokens;
}

}  // namespace sonwright
