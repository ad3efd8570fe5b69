/*
 * Computes the mel frames of the whole recording once, in the constructor, then lets next() slide
 * a window over them. startFeat and endFeat are the cursor: each successful call moves startFeat
 * by the new frames only, so neighbouring chunks overlap by their context.
 */
#include "sonwright/diarizer/sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "sonwright/shared/AudioMelSpectrogram.hpp"

namespace sonwright {

std::unique_ptr<AudioMelSpectrogram> SortformerFeatureLoader::makeMelSpectrogram() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, AudioMelSpectrogram::defaultLogFloor,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
    auto mel = makeMelSpectrogram()->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq = std::move(mel.mel);
    featLength = mel.melLength;
    featSeqLength = mel.melLength;
    // Encoder frames become mel frames here; next() works in mel frames only.
    lc = config.chunkLeftContext * config.subsamplingFactor;
    rc = config.chunkRightContext * config.subsamplingFactor;
    chunkLen = config.chunkLen * config.subsamplingFactor;
    // Used as the stride into featSeq, so it must equal the 128 bands that makeMelSpectrogram()
    // fixes.
    melFeatures = config.melFeatures;
    numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    // With lc 8, chunkLen 48, rc 56 and 200 frames, the calls cut frames 0-103, 40-151 and 88-199,
    // then stop because 192 + 56 exceeds 200.
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    if (endFeat + rc > featLength) return std::nullopt;  // the look-ahead has not all arrived
    Chunk chunk;
    chunk.leftOffset = std::min(lc, startFeat);
    const auto first = static_cast<std::size_t>((startFeat - chunk.leftOffset) * melFeatures);
    const auto last = static_cast<std::size_t>((endFeat + rc) * melFeatures);
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(first),
                               featSeq.begin() + static_cast<std::ptrdiff_t>(std::min(last, featSeq.size())));
    const auto frames = static_cast<std::int64_t>(chunk.chunkFeatures.size()) / melFeatures;
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(frames, featSeqLength - startFeat + chunk.leftOffset));
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonwright
