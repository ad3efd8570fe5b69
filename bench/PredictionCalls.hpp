#pragma once
// Counting the model calls a measured body made, so that a baseline can make as many bare:
//
//     ProgramProfile::setLevel(ProgramProfile::Level::predictions);
//     ProgramProfile::reset();
//     engine.processBufferedAudio();
//     auto calls = benchsupport::predictionCalls();   // bundle name → predictions
//     ProgramProfile::setLevel(ProgramProfile::Level::off);

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "coreml/mil/ProgramProfile.hpp"

namespace benchsupport {

// Predictions per model (bundle file name) since the profile's last reset.
inline std::map<std::string, std::int64_t> predictionCalls() {
    std::map<std::string, std::int64_t> calls;
    for (const auto& entry : coreml::ProgramProfile::snapshot()) {
        if (entry.operation.empty()) calls[entry.model] += entry.calls;
    }
    return calls;
}

inline double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace benchsupport
