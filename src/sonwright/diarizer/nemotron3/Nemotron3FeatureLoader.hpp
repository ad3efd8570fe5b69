#pragma once
// Cutting mel frames into Nemotron 3 chunks: a chunk is up to chunkLeftContext encoder frames
// of left context, chunkLen core frames and up to chunkRightContext of look-ahead, in mel
// frames, zero-padded to chunkMelFrames. The streaming front end cuts chunks as audio
// arrives; the loader cuts a finished recording's mel frames.

#include <cstdint>
#include <vector>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"

namespace sonwright {

struct Nemotron3Chunk {
    std::vector<float> features;  // chunkMelFrames × melFeatures, frame-major
    std::int64_t length = 0;       // valid mel frames
    std::int64_t leftOffset = 0;   // mel frames of left context present
    std::int64_t rightOffset = 0;  // mel frames of look-ahead present
};

struct Nemotron3FeatureLoader {
    std::int64_t lcMel = 0;
    std::int64_t rcMel = 0;
    std::int64_t coreMel = 0;
    std::int64_t melFeatures = 0;
    std::int64_t capacityMel = 0;
    std::vector<float> featSeq;     // all mel frames, frame-major
    std::int64_t featLength = 0;     // frames in featSeq
    std::int64_t featSeqLength = 0;  // valid frames
    std::int64_t startFeat = 0;      // core start of the next chunk

    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    // The next chunk, or false when the frames are used up.
    bool next(Nemotron3Chunk& chunk);
};

}  // namespace sonwright
