#pragma once
// Audio and models for the streaming diarizer's tests.
//
// "Speakers" are amplitude levels (see support/TinyDiarizerBundles.hpp): a stretch of a
// speaker is a square wave of ±level, so each 270-sample frame of it has the mean amplitude
// `level` exactly. The in-process models stand in for the bundles where a test needs an
// output the bundles never give.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"
#include "support/FunctionModel.hpp"

namespace sonwright::diarizertest {

constexpr std::int64_t frameSamples = 270;
constexpr std::int64_t chunkSamples = 160'000;

struct Stretch {
    std::int64_t start;  // samples
    std::int64_t end;    // samples, exclusive
    float level;
};

// `length` samples of silence with the stretches written in.
inline std::vector<float> speakerAudio(std::int64_t length, const std::vector<Stretch>& stretches) {
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    for (const auto& stretch : stretches) {
        for (std::int64_t i = stretch.start; i < stretch.end && i < length; ++i) {
            samples[static_cast<std::size_t>(i)] = (i % 2 == 0) ? stretch.level : -stretch.level;
        }
    }
    return samples;
}

// The stretch of frames [first, end) of the chunk starting at `chunkStart` samples.
inline Stretch frames(std::int64_t chunkStart, std::int64_t first, std::int64_t end, float level) {
    return {chunkStart + first * frameSamples, chunkStart + end * frameSamples, level};
}

// What a test compares of a speaker turn (its identity aside).
struct Turn {
    std::string speaker;
    float start;
    float end;
    float quality;
    bool operator==(const Turn&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Turn& turn) {
    return os << turn.speaker << " " << turn.start << "-" << turn.end << " q" << turn.quality;
}

inline std::vector<Turn> turnsOf(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Turn> turns;
    for (const auto& s : segments) turns.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return turns;
}

using ModelFunction = testsupport::FunctionBackend::Function;

// A model with the segmentation model's interface ("audio" [1, 1, 160000] -> "segments").
inline std::shared_ptr<coreml::MLModel> segmentationModel(ModelFunction function,
                                                          coreml::MLMultiArray::Shape segmentsShape = {1, 589, 7}) {
    coreml::MLModelDescription description;
    description.inputs = {testsupport::arrayFeature("audio", {1, 1, chunkSamples})};
    description.outputs = {testsupport::arrayFeature("segments", std::move(segmentsShape))};
    return testsupport::makeFunctionModel(description, std::move(function));
}

// A model with the embedding model's interface ("waveform" [3, 160000], "mask" [3, frames]
// -> "embedding" [3, 256]).
inline std::shared_ptr<coreml::MLModel> embeddingModel(ModelFunction function, std::int64_t frames = 589) {
    coreml::MLModelDescription description;
    description.inputs = {testsupport::arrayFeature("waveform", {3, chunkSamples}),
                          testsupport::arrayFeature("mask", {3, frames})};
    description.outputs = {testsupport::arrayFeature("embedding", {3, 256})};
    return testsupport::makeFunctionModel(description, std::move(function));
}

}  // namespace sonwright::diarizertest
