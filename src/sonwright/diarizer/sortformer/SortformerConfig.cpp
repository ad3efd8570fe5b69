// The catalogue's Sortformer operations that build or read a SortformerConfig. They live with
// the configuration, so that the model catalogue below the families does not depend on it.
#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"

#include <array>
#include <cstddef>

namespace sonwright {
namespace {

// The chunk geometry each variant's bundle was exported with.
struct SortformerVariantGeometry {
    std::int64_t chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
};

const SortformerVariantGeometry& geometry(ModelNames::Sortformer::Variant variant) {
    static constexpr std::array<SortformerVariantGeometry, 7> rows = {{
        {6, 7, 40, 31},       // fastV2
        {6, 7, 40, 31},       // fastV2_1
        {6, 7, 188, 144},     // balancedV2
        {6, 7, 188, 144},     // balancedV2_1
        {340, 40, 40, 340},   // highContextV2
        {340, 40, 40, 340},   // highContextV2_1
        {25, 7, 40, 31},      // efficientV2_1
    }};
    return rows[static_cast<std::size_t>(variant)];
}

}  // namespace

SortformerConfig ModelNames::Sortformer::defaultConfiguration(Variant variant) {
    const auto& row = geometry(variant);
    SortformerConfig config;
    config.modelVariant = variant;
    config.precision = ModelPrecision::fp16;
    config.numSpeakers = 4;
    config.preEncoderDims = 512;
    config.subsamplingFactor = 8;
    config.chunkLen = row.chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = row.chunkRightContext;
    config.fifoLen = row.fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = row.spkcacheUpdatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    config.debugMode = false;
    config.sampleRate = 16000;
    config.melWindow = 400;
    config.melStride = 160;
    config.melFeatures = 128;
    config.silenceThreshold = 0.2f;
    config.predScoreThreshold = 0.25f;
    config.scoresBoostLatest = 0.05f;
    config.strongBoostRate = 0.75f;
    config.weakBoostRate = 1.5f;
    config.minPosScoresRate = 0.5f;
    config.maxIndex = 99999;
    return config;
}

bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    const auto& row = geometry(variant);
    // Sums or products beyond 64 bits cannot describe any exported bundle.
    std::int64_t sum = 0;
    std::int64_t frames = 0;
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &sum) ||
        __builtin_add_overflow(sum, config.chunkRightContext, &sum) ||
        __builtin_mul_overflow(sum, config.subsamplingFactor, &frames)) {
        return false;
    }
    const std::int64_t expected = (row.chunkLen + 1 + row.chunkRightContext) * 8;
    return frames == expected && config.fifoLen == row.fifoLen && config.spkcacheLen == 188;
}

std::optional<std::string> ModelNames::Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

}  // namespace sonwright
