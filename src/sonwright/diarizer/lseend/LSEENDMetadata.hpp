#pragma once
// The geometry of one LS-EEND model, carried inside the model bundle as the JSON text of its
// creator-defined metadata entry "config": audio rate, mel front end, chunk sizes, speaker
// counts and the sizes of the recurrent state. Nothing of it is hard-coded in the family.
//
//     auto metadata = LSEENDMetadata::decodeFromModel(configText);  // snake or camel case keys
//     metadata.validate();                                          // before allocating from it
//
// A plain value; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;         // output frames per model call
    float frameDurationSeconds = 0.0f;  // seconds per output frame
    std::int64_t maxSpeakers = 0;       // speaker columns per output frame
    std::int64_t sampleRate = 0;        // Hz of the model's audio
    std::int64_t maxNspks = 0;          // speaker slots of the decoder state
    std::int64_t hopLength = 0;         // mel hop, samples
    std::int64_t winLength = 0;         // analysis window, samples
    std::int64_t nMels = 0;             // mel bands per frame
    std::int64_t contextSize = 0;       // mel frames of context on each side of a chunk
    std::int64_t subsampling = 0;       // mel frames per output frame
    std::int64_t convDelay = 0;         // output frames the convolution delays the output by
    std::int64_t nUnits = 0;            // hidden width
    std::int64_t nHeads = 0;            // attention heads of nUnits
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Elements any one buffer built from a configuration may hold (a quarter of 2^30 floats).
    static constexpr std::int64_t maxBufferElements = std::int64_t{1} << 28;

    // (chunkSize − 1) × subsampling + 2 × contextSize + 1: mel frames of one model input.
    std::int64_t melFrames() const;
    // The smallest power of two ≥ winLength (1 for 1, 0 for 0 or less).
    std::int64_t nFFT() const;
    // nUnits / nHeads, truncating (0 when nHeads is 0).
    std::int64_t headDim() const;

    // Decodes the configuration text of a model bundle, whose keys may be snake case: each
    // key is converted (snakeToCamel) before it is matched. Throws the JSON library's
    // exceptions unchanged: parse errors, a missing key, a value of the wrong type.
    static LSEENDMetadata decodeFromModel(std::string_view configText);
    // "frame_duration_seconds" → "frameDurationSeconds"; leading and trailing underscores stay,
    // keys without underscores are returned as they are.
    static std::string snakeToCamel(std::string_view key);

    // Throws LSEENDError initializationFailed naming the field and its value when the
    // geometry cannot describe a usable model: a size or count below 1, a negative convDelay,
    // nHeads not dividing nUnits, nFFT / 2 below hopLength, 2 × contextSize + 1 below
    // subsampling (a feature window shorter than the frames a chunk advances by),
    // a sample rate the audio converter does not take, a frame duration that is not positive
    // and finite, or any buffer the family would allocate beyond maxBufferElements.
    void validate() const;
    // Itself once validate() has passed, for constructors that size buffers from it.
    const LSEENDMetadata& validated() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// Every key required, no defaults; the keys as the field names (no case conversion).
void to_json(nlohmann::json& json, const LSEENDMetadata& metadata);
void from_json(const nlohmann::json& json, LSEENDMetadata& metadata);
void to_json(nlohmann::ordered_json& json, const LSEENDMetadata& metadata);

}  // namespace sonwright
