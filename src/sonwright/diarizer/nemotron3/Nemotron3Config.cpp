/*
 * Defines the named diarizer configurations and checks any configuration before use. The presets
 * come from two small builders that fill in the shared values and leave the rest to the member
 * defaults. preset() maps lookup names to copies of them, and validate() compares the graph-bound
 * fields with a default-constructed configuration, then range-checks the others, throwing at the
 * first failure.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"

#include <cmath>
#include <limits>

#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

// The four sizes share one type, so swapped arguments would still compile: the order is chunk,
// right context, FIFO, update period. Every preset has no left context and a 264-frame speaker
// cache.
Nemotron3Config make(std::int64_t chunkLen, std::int64_t rightContext, std::int64_t fifoLen,
                     std::int64_t updatePeriod, std::string fileName, bool split = false) {
    return Nemotron3Config{.chunkLen = chunkLen,
                           .chunkLeftContext = 0,
                           .chunkRightContext = rightContext,
                           .fifoLen = fifoLen,
                           .spkcacheLen = 264,
                           .spkcacheUpdatePeriod = updatePeriod,
                           .modelFileName = std::move(fileName),
                           .splitGraph = split};
}

// The split graphs differ from one another only in chunk length and file name; right context, FIFO
// and update period match fast32 and fast128.
Nemotron3Config split(std::int64_t chunkLen, std::string fileName) {
    return make(chunkLen, 4, 40, 40, std::move(fileName), true);
}

// Whole numbers are printed without decimals, as in "chunkLen is 0; allowed: 1 to 1048576", while
// 1.5 gives "1.500000". The finite and 1e15 tests come before the cast, because converting NaN or
// an out-of-range double to an integer is undefined.
[[noreturn]] void reject(const std::string& field, double value, const std::string& allowed) {
    std::string number = std::to_string(value);
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        number = std::to_string(static_cast<std::int64_t>(value));
    }
    throw Nemotron3Error::invalidState(field + " is " + number + "; " + allowed);
}

}  // namespace

// Like the other presets, built once on first use and shared by reference for the rest of the
// program. Its latency is (340 + 40) × 8 × 0.01 = 30.4 s.
const Nemotron3Config& Nemotron3Config::offline() {
    static const auto value = make(340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc");
    return value;
}
// Latency (9 + 4) × 8 × 0.01 = 1.04 s.
const Nemotron3Config& Nemotron3Config::low() {
    static const auto value = make(9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc");
    return value;
}
const Nemotron3Config& Nemotron3Config::veryLow() {
    static const auto value = make(6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc");
    return value;
}
// The shortest latency of the presets: (3 + 1) × 8 × 0.01 = 0.32 s.
const Nemotron3Config& Nemotron3Config::ultraLow() {
    static const auto value = make(3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc");
    return value;
}
// Same chunk and latency as low(), but the smaller FIFO cuts the packed sequence from 264 + 264 +
// 13 = 541 rows to 40 + 264 + 13 = 317.
const Nemotron3Config& Nemotron3Config::fast() {
    static const auto value = make(9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc");
    return value;
}
const Nemotron3Config& Nemotron3Config::efficient() {
    static const auto value = make(48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc");
    return value;
}
const Nemotron3Config& Nemotron3Config::fast24() {
    static const auto value = make(24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc");
    return value;
}
const Nemotron3Config& Nemotron3Config::fast32() {
    static const auto value = make(32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc");
    return value;
}
const Nemotron3Config& Nemotron3Config::fast128() {
    static const auto value = make(128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc");
    return value;
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    constexpr std::string_view int8Suffix = "-int8";
    if (name.size() >= int8Suffix.size() && name.substr(name.size() - int8Suffix.size()) == int8Suffix) {
        // Looks up the rest of the name by recursion and gets a copy, so renaming the file leaves
        // the shared preset unchanged. "fast-int8" yields "Nemotron3Diarizer_fast_int8.mlmodelc";
        // an unknown base name yields nothing.
        auto config = preset(name.substr(0, name.size() - int8Suffix.size()));
        if (config) config->modelFileName = StringUtils::replacingAll(config->modelFileName, ".mlmodelc", "_int8.mlmodelc");
        return config;
    }
    if (name == "offline") return offline();
    if (name == "low") return low();
    if (name == "verylow") return veryLow();
    if (name == "ultra") return ultraLow();
    if (name == "fast") return fast();
    if (name == "fast24") return fast24();
    if (name == "fast32") return fast32();
    if (name == "fast128") return fast128();
    if (name == "efficient") return efficient();
    // The split configurations have no accessor of their own and are built anew on each call. A
    // "-w8a8" name changes only the bundle file, not the geometry.
    if (name == "fast32-split") return split(32, "Nemotron3Diarizer_s32_split.mlmodelc");
    if (name == "fast32-split-w8a8") return split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc");
    if (name == "c128-split") return split(128, "Nemotron3Diarizer_c128_split.mlmodelc");
    if (name == "c128-split-w8a8") return split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc");
    if (name == "c192-split") return split(192, "Nemotron3Diarizer_c192_split.mlmodelc");
    if (name == "c256-split") return split(256, "Nemotron3Diarizer_c256_split.mlmodelc");
    return std::nullopt;
}

void Nemotron3Config::validate() const {
    // The defaults in the struct are the reference for the fixed fields, so changing one there
    // also changes what is accepted here.
    const Nemotron3Config fixed;
    const auto mustBe = [](const char* field, std::int64_t value, std::int64_t expected) {
        if (value != expected) reject(field, double(value), "the graphs are built for " + std::to_string(expected));
    };
    mustBe("numSpeakers", numSpeakers, fixed.numSpeakers);
    mustBe("preEncoderDims", preEncoderDims, fixed.preEncoderDims);
    mustBe("subsamplingFactor", subsamplingFactor, fixed.subsamplingFactor);
    mustBe("melFeatures", melFeatures, fixed.melFeatures);
    mustBe("sampleRate", sampleRate, fixed.sampleRate);
    mustBe("upsampleFactor", upsampleFactor, fixed.upsampleFactor);
    mustBe("maxIndex", maxIndex, fixed.maxIndex);
    // Bounds that keep every derived size far from overflowing.
    constexpr std::int64_t largest = 1 << 20;
    const auto inRange = [](const char* field, std::int64_t value, std::int64_t low, std::int64_t high) {
        if (value < low || value > high) {
            reject(field, double(value), "allowed: " + std::to_string(low) + " to " + std::to_string(high));
        }
    };
    // A default-constructed configuration is refused here, since its chunkLen is 0.
    inRange("chunkLen", chunkLen, 1, largest);
    inRange("chunkLeftContext", chunkLeftContext, 0, largest);
    inRange("chunkRightContext", chunkRightContext, 0, largest);
    inRange("fifoLen", fifoLen, 0, largest);
    // Checked before spkcacheLen, whose lower bound is computed from it: with 1 silence frame and
    // 8 speakers, at least (1 + 1) × 8 = 16. That bound reaches the upper limit at 131071 silence
    // frames, so larger values leave no acceptable spkcacheLen.
    inRange("spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk, 0, largest);
    // Each speaker's block needs its silence slots and at least one frame.
    inRange("spkcacheLen", spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers, largest);
    inRange("spkcacheUpdatePeriod", spkcacheUpdatePeriod, 1, largest);
    // Written as a negated range so that NaN, which fails every comparison, is rejected too. Zero
    // is excluded because this floor is applied before a logarithm.
    if (!(predScoreThreshold > 0.0f && predScoreThreshold <= 1.0f)) {
        reject("predScoreThreshold", predScoreThreshold, "allowed: above 0 up to 1");
    }
    const std::pair<const char*, float> rates[] = {{"scoresBoostLatest", scoresBoostLatest},
                                                   {"strongBoostRate", strongBoostRate},
                                                   {"weakBoostRate", weakBoostRate},
                                                   {"minPosScoresRate", minPosScoresRate}};
    for (const auto& [field, value] : rates) {
        // NaN needs the isfinite test, as it would pass the magnitude comparison. Negative rates
        // are accepted.
        if (!std::isfinite(value) || std::fabs(value) > 1e6f) reject(field, value, "allowed: a finite number");
    }
    if (modelFileName.empty()) throw Nemotron3Error::invalidState("modelFileName is empty; a bundle name is required");
}

}  // namespace sonwright
