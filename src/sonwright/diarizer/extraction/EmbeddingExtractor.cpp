/*
 * Turns one stretch of audio and a set of activity masks into one embedding per mask by running a
 * model once for each sufficiently active mask. getEmbeddings checks the masks, fills the waveform
 * input once, then rewrites the mask input before each prediction. Audio shorter than the model's
 * window is repeated to fill it, and the mask is cut to the frames that audio covers and repeated
 * in the same way, so that the two stay roughly aligned. Results keep the order of the masks, with
 * zeros for those skipped.
 */
#include "sonwright/diarizer/extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Completes values[0, length) by repeating its first `filled` values end to end: value i
// becomes value i mod filled. Each pass copies what is already there, doubling the run.
void repeatToLength(float* values, std::int64_t filled, std::int64_t length) {
    // Without this check an empty run would copy nothing and loop forever. From 3 values to 10,
    // the passes copy 3 and then 4; source and target never overlap because `count` is at most
    // `filled`.
    if (filled <= 0) return;
    while (filled < length) {
        const std::int64_t count = std::min(length - filled, filled);
        std::memcpy(values + filled, values, static_cast<std::size_t>(count) * sizeof(float));
        filled += count;
    }
}

float activityOf(const std::vector<float>& mask) {
    float sum = 0.0f;
    for (float value : mask) sum += value;
    return sum;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    // Tests the member, because the parameter has already been moved from.
    if (!wespeakerModel_) throw DiarizerError::processingFailed("EmbeddingExtractor needs an embedding model");
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

EmbeddingExtractor::~EmbeddingExtractor() = default;

std::int64_t EmbeddingExtractor::validFrameCount(std::int64_t frames, std::int64_t sampleCount) {
    // A full window covers every frame; below it the product stays far from overflowing.
    if (sampleCount >= waveformLength) return frames;
    // Rounds to the nearest frame: 80000 of 160000 samples over 589 frames is 294.5 and gives 295.
    // Very short audio can round to 0 frames.
    const std::int64_t covered = (frames * std::max<std::int64_t>(sampleCount, 0) + waveformLength / 2) / waveformLength;
    return std::min(frames, covered);
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    // Every mask is later copied by the first one's frame count, so a shorter one would be read
    // past its end.
    for (std::size_t i = 1; i < masks.size(); ++i) {
        if (static_cast<std::int64_t>(masks[i].size()) != frames) {
            logger_.error("Mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
                          " frames, the first mask " + std::to_string(frames));
            throw DiarizerError::invalidArrayBounds();
        }
    }

    // "waveform" [3, 160000]: the audio from its first element on (samples past ten seconds
    // spill into rows 1 and 2), row 0 completed by repetition when the audio is shorter.
    auto waveform = memoryOptimizer_->createAlignedArray({waveformRows, waveformLength}, MLMultiArrayDataType::float32);
    auto maskArray = memoryOptimizer_->createAlignedArray({waveformRows, frames}, MLMultiArrayDataType::float32);
    const auto sampleCount = static_cast<std::int64_t>(audio.size());
    memoryOptimizer_->optimizedCopy(audio.first(std::min<std::size_t>(audio.size(), waveformRows * waveformLength)),
                                    *waveform, 0);
    if (sampleCount > 0 && sampleCount < waveformLength) {
        repeatToLength(waveform->dataAs<float>(), sampleCount, waveformLength);  // row 0 is contiguous
    }

    const std::int64_t validFrames = validFrameCount(frames, sampleCount);
    float* maskRow = maskArray->dataAs<float>();  // row 0: the first `frames` storage elements
    // Built once around both arrays; each pass of the loop changes the model's input by writing
    // through maskRow, so the predictions have to run one after another.
    const ZeroCopyDiarizerFeatureProvider inputs(
        {{"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(maskArray)}});

    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        // Activity is summed over the whole mask, including frames past the audio, and a sum equal
        // to the threshold still runs the model. The zero embedding keeps result i paired with
        // mask i.
        if (minActivityThreshold > activityOf(mask)) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // Clears the previous mask, which would otherwise remain when validFrames is 0 and nothing
        // is copied.
        std::fill(maskRow, maskRow + frames, 0.0f);
        std::copy_n(mask.begin(), validFrames, maskRow);
        // With 295 valid frames of 589, the first 294 are copied in behind them.
        if (validFrames >= 1 && validFrames < frames) repeatToLength(maskRow, validFrames, frames);

        const auto outputs = wespeakerModel_->prediction(inputs);
        std::vector<float> embedding(embeddingSize, 0.0f);
        // If the model returns no such output, the embedding stays all zeros and is still added.
        if (const auto output = outputs->multiArray("embedding")) {
            // Checked before reading, since readFloats is handed a buffer of embeddingSize values
            // to fill.
            if (output->count() < embeddingSize) {
                throw DiarizerError::processingFailed("Embedding output \"embedding\" holds " +
                                                      std::to_string(output->count()) + " values (shape " +
                                                      MLMultiArray::describeShape(output->shape()) +
                                                      "), fewer than the 256 of one embedding");
            }
            readFloats(*output, embedding);
        }
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

}  // namespace sonwright
