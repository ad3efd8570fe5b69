#pragma once
// Where the PocketTTS flow language model runs: `gpu` and `ane` select the bundles with an
// explicit key-value cache (for the GPU or the Neural Engine), `aneState` the stateful
// multifunction model. Raw values "gpu", "ane" and "ane-state". Pure constants.

#include <array>
#include <optional>
#include <string_view>

namespace sonwright {

enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline constexpr std::array<PocketTtsModelPlacement, 3> allPocketTtsModelPlacements = {
    PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState};

constexpr std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view text) {
    for (auto placement : allPocketTtsModelPlacements) {
        if (rawValue(placement) == text) return placement;
    }
    return std::nullopt;
}

}  // namespace sonwright
