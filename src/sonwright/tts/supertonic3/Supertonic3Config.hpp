#pragma once
// What a Supertonic-3 synthesis is made of apart from the text: the repository's "tts.json",
// the vector-estimator variant (precision, and fixed Neural Engine buckets or a dynamic
// length), the ten built-in voices and the voice-style files that condition the models.
//
//     auto style = Supertonic3VoiceStyle::load(folder / Supertonic3Voice::m1.fileName());
//
// All immutable values; load reads one file and touches nothing shared.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/supertonic3/Supertonic3Constants.hpp"

namespace sonwright {

struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;        // "sample_rate"
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;  // "base_chunk_size"
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;  // "chunk_compress_factor"
        std::int64_t latentDim = Supertonic3Constants::latentDim;                      // "latent_dim"
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;    // "ae"
    TTLConfig ttl;  // "ttl"

    static const Supertonic3Config defaults;

    // Bounds of a usable configuration: the sample rate lies in the range audio is accepted
    // in (1,000 to 768,000 Hz); the three sizes are at least 1, and one model frame
    // (baseChunkSize × chunkCompressFactor samples) and the latent's channels
    // (chunkCompressFactor × latentDim) stay within these caps, far above any published model.
    static constexpr std::int64_t maxFrameSamples = std::int64_t{1} << 20;
    static constexpr std::int64_t maxLatentChannels = std::int64_t{1} << 16;

    // One JSON object with "ae" and "ttl" objects holding the four integer keys (other keys
    // ignored). Throws Supertonic3Error.configLoadFailed naming what is missing or wrong,
    // including a value outside the bounds above.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };

std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

// The vector-estimator files: dynamic(q) "VectorEstimatorVariants/VectorEstimator_<q>",
// aneBucketed(q) one "VectorEstimator_L<bucket>_<q>" per bucket 128, 256 and 512, and
// fp16Dynamic "VectorEstimator" at the repository root.
struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    Kind kind = Kind::aneBucketed;
    Supertonic3Quantization quantization = Supertonic3Quantization::int4;  // unused by fp16Dynamic

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int4}; }
    // aneBucketed(int4).
    static const Supertonic3VectorEstimator defaultEstimator;

    // "dyn-<q>", "ane-<q>", none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;

    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
    }
};

class Supertonic3Voice {
public:
    enum Value { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
    static constexpr std::array<Value, 10> allCases = {f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};

    constexpr Supertonic3Voice(Value value) : value_(value) {}  // NOLINT: a voice is its case
    constexpr operator Value() const { return value_; }

    // Exactly "F1" … "M5".
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view raw);
    // Upper-cased first: "m1" and "M1" both give m1.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);
    static constexpr Value defaultVoice = m1;

    std::string rawValue() const;
    // "voice_styles/<raw value>.json", relative to the repository folder.
    std::string fileName() const;

private:
    Value value_;
};

// The content of a voice-style file.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;  // "data"
        std::vector<std::int64_t> dims;                     // "dims"
        std::string type;                                   // "type", kept as written
    };
    Component styleTtl;  // "style_ttl"
    Component styleDp;   // "style_dp"

    // Throws the parser's or the shape's error text as std::runtime_error; other keys ignored.
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;
};

// A loaded style ready for the models: "style_ttl" [1, 50, 256] and "style_dp" [1, 8, 16].
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Throws Supertonic3Error.voiceStyleLoadFailed (unreadable, or "decode: …") and
    // voiceStyleShapeMismatch ("style_ttl" checked first). Too few values are not checked
    // here: the synthesizer refuses them when it builds its inputs.
    static Supertonic3VoiceStyle load(const std::filesystem::path& location);
};

}  // namespace sonwright
