/*
 * Builds the zero model state and converts segment times to sample positions through the
 * saturating helpers.
 */
#include "sonwright/vad/VadTypes.hpp"

#include "sonwright/vad/VadUnits.hpp"

namespace sonwright {

VadState VadState::initial() {
    return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

std::int64_t VadSegment::startSample(std::int64_t sampleRate) const {
    return VadUnits::samplesFromSeconds(startTime, static_cast<double>(sampleRate));
}

std::int64_t VadSegment::endSample(std::int64_t sampleRate) const {
    return VadUnits::samplesFromSeconds(endTime, static_cast<double>(sampleRate));
}

std::int64_t VadSegment::sampleCount(std::int64_t sampleRate) const {
    // Times 0.00009 and 0.00019 at 16,000 give 3 - 1 = 2, whereas converting the duration would
    // give 1.
    return VadUnits::saturatingSubtract(endSample(sampleRate), startSample(sampleRate));
}

}  // namespace sonwright
