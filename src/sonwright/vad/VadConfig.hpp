#pragma once
// Settings of the voice activity detector (VadManager). A plain value; nothing is checked.
//
//     VadManager detector({.defaultThreshold = 0.6f});

#include "coreml/MLComputeUnits.hpp"

namespace sonwright {

struct VadConfig {
    // A chunk whose speech probability is at or above this is voice active; segmentation and
    // streaming take it as their speech threshold when no negative threshold is configured.
    float defaultThreshold = 0.85f;
    // Carried with the settings; the detector does not consult it.
    bool debugMode = false;
    // The compute units the detector's model is loaded with.
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static const VadConfig defaultConfig;

    bool operator==(const VadConfig&) const = default;
};

inline const VadConfig VadConfig::defaultConfig{};

}  // namespace sonwright
