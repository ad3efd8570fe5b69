#pragma once
// The values the Nemotron 3 diarizer's steps pass around: the memory of one stream, the
// result of one chunk and one speaker segment. Arrays are frame-major: value k of row f at
// f × width + k.

#include <cstdint>
#include <vector>

namespace sonwright {

struct Nemotron3Config;

// The speaker cache and FIFO of one stream, one encoder frame per row. Rows at and beyond a
// memory's length are zero.
struct Nemotron3StreamingState {
    std::vector<float> spkcache;       // spkcacheLen × preEncoderDims
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;  // spkcacheLen × numSpeakers
    bool spkcacheCompressed = false;
    std::vector<float> fifo;           // fifoLen × preEncoderDims
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;      // fifoLen × numSpeakers

    Nemotron3StreamingState() = default;
    // Zero-filled memories of the configuration's sizes.
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    bool operator==(const Nemotron3StreamingState&) const = default;
};

// The 10 ms speaker probabilities of one chunk: frameCount frames of numSpeakers values.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = 0;
};

// One stretch of one speaker's activity; endSeconds is exclusive.
struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;

    bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace sonwright
