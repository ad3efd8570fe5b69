// The catalogue's Sortformer operations that build or read a SortformerConfig. They live with
// the configuration, so that the model catalogue below the families does not depend on it.
#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <array>
#include <cstddef>

#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {
namespace {

// The chunk geometry each variant's bundle was exported with.
struct SortformerVariantGeometry {
    // Lengths here are counted before the multiplication by the subsampling factor of 8, so a
    // chunkLen of 6 covers 48 mel frames.
    std::int64_t chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
};

// The variant's numeric value is the row index, without a range check, so the rows must stay in
// the order of the enum and a new variant needs its own row.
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

// Sets the fields one by one instead of going through SortformerConfig::make, so nothing is
// clamped here. The rows already satisfy make's limits: for highContextV2 the update period of 340
// lies between chunkLen 340 and fifoLen + chunkLen = 380, and the cache of 188 is above the
// minimum of (3 + 1) * 4 = 16.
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

// Tells whether a configuration fits the variant's array sizes by comparing the total chunk length
// in mel frames, the FIFO length and the cache length. Thresholds, precision and update period
// play no part, so fastV2 and fastV2_1, whose rows are equal, accept the same configurations.
bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    const auto& row = geometry(variant);
    // Sums or products beyond 64 bits cannot describe any exported bundle.
    std::int64_t sum = 0;
    std::int64_t frames = 0;
    // The builtins return true on overflow, and the short circuit stops at the first one, so a
    // wrapped sum is never multiplied or compared.
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &sum) ||
        __builtin_add_overflow(sum, config.chunkRightContext, &sum) ||
        __builtin_mul_overflow(sum, config.subsamplingFactor, &frames)) {
        return false;
    }
    // The 1 and the 8 repeat chunkLeftContext and subsamplingFactor from defaultConfiguration and
    // must change with them. For fastV2 this is (6 + 1 + 7) * 8 = 112. Since only the total is
    // compared, a chunkLen of 5 with a left context of 2 also gives 112 and matches.
    const std::int64_t expected = (row.chunkLen + 1 + row.chunkRightContext) * 8;
    return frames == expected && config.fifoLen == row.fifoLen && config.spkcacheLen == 188;
}

// Builds a configuration from the adjustable settings, pulling three lengths into range. Values in
// the fixed fields of the argument, such as sampleRate or numSpeakers, are dropped. The contexts
// and fifoLen are copied as they are, so a negative one is only caught by validate.
SortformerConfig SortformerConfig::make(const SortformerConfig& settings) {
    SortformerConfig config;  // the fixed fields at their defaults
    config.modelVariant = settings.modelVariant;
    config.precision = settings.precision;
    // Clamped before the update period, which is limited by this corrected value and not by the
    // one passed in.
    config.chunkLen = std::max<std::int64_t>(settings.chunkLen, 1);
    config.chunkLeftContext = settings.chunkLeftContext;
    config.chunkRightContext = settings.chunkRightContext;
    config.fifoLen = settings.fifoLen;
    config.spkcacheSilFramesPerSpk = settings.spkcacheSilFramesPerSpk;
    // Every one of the four speakers keeps at least one frame beside its silence frames.
    config.spkcacheLen = std::max(settings.spkcacheLen, (settings.spkcacheSilFramesPerSpk + 1) * 4);
    // The outer max is applied last, so chunkLen wins if the two limits conflict. With fifoLen 40
    // and chunkLen 6, a period of 500 becomes 46 and a period of 2 becomes 6.
    config.spkcacheUpdatePeriod =
        std::max(std::min(settings.spkcacheUpdatePeriod, settings.fifoLen + config.chunkLen), config.chunkLen);
    config.silenceThreshold = settings.silenceThreshold;
    config.predScoreThreshold = settings.predScoreThreshold;
    config.scoresBoostLatest = settings.scoresBoostLatest;
    config.strongBoostRate = settings.strongBoostRate;
    config.weakBoostRate = settings.weakBoostRate;
    config.minPosScoresRate = settings.minPosScoresRate;
    config.debugMode = settings.debugMode;
    return config;
}

namespace {

// The table is built on the first call, which C++ guarantees to happen once even with several
// threads, and lives until the program ends. The references handed out by the preset functions
// below therefore stay valid.
const SortformerConfig& preset(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    static const std::array<SortformerConfig, 7> presets = [] {
        std::array<SortformerConfig, 7> all;
        for (V v : ModelNames::Sortformer::allVariants) {
            // Stored under the same numeric value that the lookup below uses, so the order of
            // allVariants does not matter.
            all[static_cast<std::size_t>(v)] = ModelNames::Sortformer::defaultConfiguration(v);
        }
        return all;
    }();
    return presets[static_cast<std::size_t>(variant)];
}

// Multiplies with an overflow check. Unlike ModelNames::Sortformer::isCompatible, which answers
// false, an overflow here goes to fatalError.
std::int64_t checkedProduct(std::int64_t sum, std::int64_t factor) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(sum, factor, &product)) {
        fatalError("Sortformer chunk geometry overflows", "SortformerConfig");
    }
    return product;
}

}  // namespace

// The default is the same object as fastV2_1, not a copy.
const SortformerConfig& SortformerConfig::defaultConfig() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
const SortformerConfig& SortformerConfig::fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2); }
const SortformerConfig& SortformerConfig::fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
const SortformerConfig& SortformerConfig::balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2); }
const SortformerConfig& SortformerConfig::balancedV2_1() {
    return preset(ModelNames::Sortformer::Variant::balancedV2_1);
}
const SortformerConfig& SortformerConfig::highContextV2() {
    return preset(ModelNames::Sortformer::Variant::highContextV2);
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
    return preset(ModelNames::Sortformer::Variant::highContextV2_1);
}
const SortformerConfig& SortformerConfig::efficientV2_1() {
    return preset(ModelNames::Sortformer::Variant::efficientV2_1);
}

// The factors become floats before the division, because 8 * 160 / 16000 in integers would be 0
// instead of 0.08 seconds.
float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

// Counts the mel frames of a whole chunk with both contexts: for fastV2_1, (6 + 1 + 7) * 8 = 112.
// Each addition is checked by itself, since a wrapped sum could look valid to the multiplication.
std::int64_t SortformerConfig::chunkMelFrames() const {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(chunkLen, chunkLeftContext, &sum) ||
        __builtin_add_overflow(sum, chunkRightContext, &sum)) {
        fatalError("Sortformer chunk geometry overflows", "SortformerConfig");
    }
    return checkedProduct(sum, subsamplingFactor);
}

// Leaves both contexts out: fastV2_1 has 6 * 8 = 48 core frames out of the 112 in its chunk.
std::int64_t SortformerConfig::coreFrames() const { return checkedProduct(chunkLen, subsamplingFactor); }

// Compares two configurations by the same three sizes as the variant check, but through
// chunkMelFrames, so an overflowing geometry on either side ends in fatalError and not in false.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

// Checks the fields in a set order and throws a configurationError for the first one out of range,
// so a configuration with several bad fields reports just one. Nothing is corrected here; that is
// left to make.
void SortformerConfig::validate() const {
    const auto fail = [](const std::string& field, const std::string& value, const std::string& allowed) {
        throw SortformerError::configurationError(field + " is " + value + "; it must be " + allowed);
    };
    // A default-constructed configuration supplies the required values, so the check follows the
    // defaults of the struct without a second list of numbers.
    const SortformerConfig fixed;
    const std::pair<const char*, std::pair<std::int64_t, std::int64_t>> fixedFields[] = {
        {"numSpeakers", {numSpeakers, fixed.numSpeakers}},       {"preEncoderDims", {preEncoderDims, fixed.preEncoderDims}},
        {"subsamplingFactor", {subsamplingFactor, fixed.subsamplingFactor}}, {"sampleRate", {sampleRate, fixed.sampleRate}},
        {"melWindow", {melWindow, fixed.melWindow}},             {"melStride", {melStride, fixed.melStride}},
        {"melFeatures", {melFeatures, fixed.melFeatures}},
    };
    for (const auto& [field, values] : fixedFields) {
        if (values.first != values.second) fail(field, std::to_string(values.first), std::to_string(values.second));
    }
    if (chunkLen < 1) fail("chunkLen", std::to_string(chunkLen), "at least 1");
    const std::pair<const char*, std::int64_t> counts[] = {{"chunkLeftContext", chunkLeftContext},
                                                           {"chunkRightContext", chunkRightContext},
                                                           {"fifoLen", fifoLen},
                                                           {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    for (const auto& [field, value] : counts) {
        if (value < 0) fail(field, std::to_string(value), "at least 0");
    }
    // Comes after the checks above, so the silence frames are known to be non-negative and
    // numSpeakers to have its fixed value. With 3 silence frames and 4 speakers the minimum is 16,
    // the same rule make applies.
    const std::int64_t smallestCache = (spkcacheSilFramesPerSpk + 1) * numSpeakers;
    if (spkcacheLen < smallestCache) fail("spkcacheLen", std::to_string(spkcacheLen), "at least " + std::to_string(smallestCache));
    if (spkcacheUpdatePeriod < 1) fail("spkcacheUpdatePeriod", std::to_string(spkcacheUpdatePeriod), "at least 1");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(predScoreThreshold >= 0.0f && predScoreThreshold <= 1.0f)) {
        fail("predScoreThreshold", std::to_string(predScoreThreshold), "within 0 ... 1");
    }
    const std::pair<const char*, float> reals[] = {{"silenceThreshold", silenceThreshold},
                                                   {"scoresBoostLatest", scoresBoostLatest},
                                                   {"strongBoostRate", strongBoostRate},
                                                   {"weakBoostRate", weakBoostRate},
                                                   {"minPosScoresRate", minPosScoresRate}};
    for (const auto& [field, value] : reals) {
        // Only infinities and NaN are refused; negative values pass.
        if (!std::isfinite(value)) fail(field, std::to_string(value), "finite");
    }
}

// Names the bundle from the variant and precision alone, without comparing the geometry; a
// configuration with no variant set gives nothing.
std::optional<std::string> ModelNames::Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

}  // namespace sonwright
