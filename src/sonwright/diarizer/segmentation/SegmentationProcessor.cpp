/*
 * Runs the segmentation model on one chunk and converts its class scores to 0/1 speaker activity.
 * getSegments fills a fixed-size input array, calls the model, has readClassScores check and copy
 * out the scores, and passes them to powersetConversion. There each frame's best class selects a
 * row of powersetTable. If the scratch array cannot be allocated, plainPowersetConversion builds
 * the same result without it. Both the input and the scratch array come from the shared memory
 * optimizer.
 */
#include "sonwright/diarizer/segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <string>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr const char* segmentsName = "segments";

std::string shapeText(const MLMultiArray& array) { return MLMultiArray::describeShape(array.shape()); }

// The class scores of batch element 0, frame after frame, checked against the shape the
// conversion relies on: at least [batch, frames, 7] with every value of those frames present.
std::vector<float> readClassScores(const MLMultiArray& output, std::int64_t& frames) {
    // The rank is checked first because the shape is indexed at 1 and 2 below.
    if (output.rank() < 3) {
        throw DiarizerError::processingFailed("Segmentation output \"segments\" has the shape " + shapeText(output) +
                                              ", expected [batch, frames, 7]");
    }
    frames = output.shape()[1];
    const std::int64_t classes = output.shape()[2];
    if (classes != SegmentationProcessor::classCount) {
        throw DiarizerError::processingFailed("Segmentation output \"segments\" has " + std::to_string(classes) +
                                              " classes per frame (shape " + shapeText(output) + "), expected 7");
    }
    // One batch element's worth is enough, whatever the batch size: 589 frames of 7 classes need
    // 4123 values.
    const std::int64_t needed = frames * classes;
    if (output.count() < needed) {
        throw DiarizerError::processingFailed("Segmentation output \"segments\" holds " +
                                              std::to_string(output.count()) + " values (shape " + shapeText(output) +
                                              "), fewer than the " + std::to_string(needed) + " of its " +
                                              std::to_string(frames) + " frames");
    }
    std::vector<float> scores(static_cast<std::size_t>(needed));
    readFloats(output, scores);
    return scores;
}

}  // namespace

const std::array<SegmentationProcessor::PowersetRow, SegmentationProcessor::classCount>&
SegmentationProcessor::powersetTable() {
    // The result of powersetClass indexes these rows directly, so their order has to match the
    // model's class order; moving a row changes who is reported as speaking.
    static constexpr std::array<PowersetRow, classCount> table{{
        {0, 0, 0},
        {1, 0, 0},
        {0, 1, 0},
        {0, 0, 1},
        {1, 1, 0},
        {1, 0, 1},
        {0, 1, 1},
    }};
    return table;
}

std::int64_t SegmentationProcessor::powersetClass(std::span<const float> scores) {
    std::int64_t best = 0;
    for (std::size_t k = 1; k < scores.size(); ++k) {
        // The strict comparison keeps the earlier index on a tie, so seven equal scores give class
        // 0, which is silence.
        if (scores[k] > scores[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(k);
    }
    return best;
}

SegmentationProcessor::Segments SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                   const coreml::MLModel& segmentationModel,
                                                                   std::int64_t chunkSize) const {
    if (chunkSize < 0) {
        throw DiarizerError::processingFailed("Segmentation chunk size " + std::to_string(chunkSize) +
                                              " is negative");
    }
    // Input "audio" [1, 1, chunkSize]: the chunk's first samples, zeros after a short one.
    auto audio = memoryOptimizer->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // A longer chunk is cut and a shorter one is copied whole: with chunkSize 160000, 170000
    // samples give 160000 and 90000 give 90000. The cast to an unsigned size relies on the
    // negative check above.
    const auto copied = std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize));
    memoryOptimizer->optimizedCopy(audioChunk.first(copied), *audio, 0, true);

    const ZeroCopyDiarizerFeatureProvider inputs({{"audio", coreml::MLFeatureValue(audio)}});
    auto outputs = segmentationModel.prediction(inputs);
    const auto segments = outputs->multiArray(segmentsName);
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");

    std::int64_t frames = 0;
    const auto scores = readClassScores(*segments, frames);
    // The scores are already a copy, and a braced list is evaluated left to right, so the outputs
    // are moved only after the conversion.
    return {powersetConversion(scores, frames), std::move(outputs)};
}

// Marks the active speakers in the scratch array, then reads it back into nested vectors. The
// scores must hold at least frames × 7 values, as subspan does not check its range.
BinarizedSegments SegmentationProcessor::powersetConversion(std::span<const float> scores, std::int64_t frames) const {
    std::shared_ptr<MLMultiArray> scratch;
    try {
        scratch = memoryOptimizer->createAlignedArray({1, frames, localSpeakerCount}, MLMultiArrayDataType::float32);
    } catch (const DiarizerError&) {
        logger.debug("No aligned scratch array for the powerset conversion; converting directly");
        return plainPowersetConversion(scores, frames);
    }
    // Element (0, f, s) of the zero-filled scratch array; its rows may be padded.
    float* data = scratch->dataAs<float>();
    // The strides are taken from the array because with padded rows f * 3 + s would address the
    // wrong elements.
    const std::int64_t frameStride = scratch->strides()[1];
    const std::int64_t speakerStride = scratch->strides()[2];
    const auto& table = powersetTable();
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto row = scores.subspan(static_cast<std::size_t>(f * classCount), classCount);
        const auto& active = table[static_cast<std::size_t>(powersetClass(row))];
        for (std::int64_t s = 0; s < localSpeakerCount; ++s) {
            // Only the ones are written; inactive speakers rely on the array starting at zero.
            if (active[static_cast<std::size_t>(s)] != 0.0f) data[f * frameStride + s * speakerStride] = 1.0f;
        }
    }
    BinarizedSegments result(1);
    auto& batch = result.front();
    batch.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* row = data + f * frameStride;
        // The three reads are written out for localSpeakerCount = 3 and have to change with it.
        batch.push_back({row[0], row[speakerStride], row[2 * speakerStride]});
    }
    return result;
}

// Copies each frame's table row as its result, so class 5 gives 1, 0, 1. It has to agree with
// powersetConversion, since which of the two answers depends only on whether an allocation
// succeeded.
BinarizedSegments SegmentationProcessor::plainPowersetConversion(std::span<const float> scores, std::int64_t frames) {
    BinarizedSegments result(1);
    auto& batch = result.front();
    batch.reserve(static_cast<std::size_t>(frames));
    const auto& table = powersetTable();
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto row = scores.subspan(static_cast<std::size_t>(f * classCount), classCount);
        const auto& active = table[static_cast<std::size_t>(powersetClass(row))];
        batch.emplace_back(active.begin(), active.end());
    }
    return result;
}

}  // namespace sonwright
