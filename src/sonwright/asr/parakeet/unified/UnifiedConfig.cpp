/*
 * Rejects a window geometry or model size out of range and builds the string that names a
 * geometry. The checks run in field order and stop at the first failure, so a config with two bad
 * values reports one of them.
 */
#include "sonwright/asr/parakeet/unified/UnifiedConfig.hpp"

#include <limits>

#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

namespace {

void require(bool valid, const char* field, std::int64_t value, const char* allowed) {
    if (valid) return;
    throw ASRError::processingFailed("UnifiedConfig." + std::string(field) + " is " + std::to_string(value) +
                                     "; it must be " + allowed);
}

}  // namespace

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    require(leftFrames >= 0, "leftFrames", leftFrames, "0 or more");
    require(chunkFrames >= 1, "chunkFrames", chunkFrames, "1 or more");
    require(rightFrames >= 0, "rightFrames", rightFrames, "0 or more");
    require(sampleRate >= 1, "sampleRate", sampleRate, "1 or more");
    // A whole number of mel hops must fit one encoder frame: 1280 / 160 = 8 passes, while 1000
    // would give 6.25 and throws.
    require(frameSamples >= 160 && frameSamples % 160 == 0, "frameSamples", frameSamples,
            "a positive multiple of 160 (the mel hop)");
    require(melFeatures >= 1, "melFeatures", melFeatures, "1 or more");
    require(decoderLayers >= 1, "decoderLayers", decoderLayers, "1 or more");
    require(decoderHidden >= 1, "decoderHidden", decoderHidden, "1 or more");
    // The greedy decoder casts this to int32, and the upper bound keeps that cast lossless.
    require(blankIdx >= 0 && blankIdx <= std::numeric_limits<std::int32_t>::max(), "blankIdx", blankIdx,
            "within 0 ... 2147483647");
    require(maxSymbolsPerFrame >= 0, "maxSymbolsPerFrame", maxSymbolsPerFrame, "0 or more");
}

}  // namespace sonwright
