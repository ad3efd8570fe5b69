#pragma once
// Cuts the log-mel spectrogram of a whole 16 kHz recording into Sortformer chunks: chunkLen
// new mel frames each, with up to lc frames of left context before and exactly rc frames of
// look-ahead after (counts in mel frames: the configuration's encoder frames times
// subsamplingFactor). A chunk is only cut once its whole look-ahead exists, so the frames after
// the last complete chunk are never cut. Used once per recording; not shared between threads.
//
//     SortformerFeatureLoader loader(config, samples);
//     while (auto chunk = loader.next()) run(chunk->chunkFeatures, chunk->chunkLength, ...);

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/diarizer/sortformer/SortformerConfig.hpp"

namespace sonwright {

class AudioMelSpectrogram;

class SortformerFeatureLoader {
public:
    struct Chunk {
        // Mel frames startFeat - leftOffset ... endFeat + rc - 1, frame-major (128 per frame).
        std::vector<float> chunkFeatures;
        // Valid frames in chunkFeatures.
        std::int64_t chunkLength = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    // The Sortformer mel front end: 128 bands, FFT 512, hop 160, window 400 (symmetric Hann),
    // pre-emphasis 0.97, additive log floor 2^-24, 0 to 8 kHz. Fixed: it does not follow the
    // configuration's mel fields.
    static std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram();

    // Computes the recording's centred mel spectrogram in one pass.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or nothing when no further chunk can be cut.
    std::optional<Chunk> next();

    std::int64_t numChunks = 0;  // informational: (featLength - rc) / chunkLen, at least 0
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;
};

}  // namespace sonwright
