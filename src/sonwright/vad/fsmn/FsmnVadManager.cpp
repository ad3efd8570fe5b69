/*
 * Detects speech in audio by running two models chunk by chunk and handing the joined silence
 * probabilities to FsmnVadDecision. A file is first resampled and then takes the same path as
 * samples. Each chunk goes through the preprocessor, is padded to a fixed scorer length and is
 * scored. The models are shared by all calls on one manager, and detect holds the lock while they
 * run.
 */
#include "sonwright/vad/fsmn/FsmnVadManager.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/vad/fsmn/FsmnVadDecision.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr float sampleScale = 32768.0f;  // the models take 16-bit sample values

// The first length that fits wins, so scorerLengths must be in ascending order for this to be the
// smallest fit. A run longer than every entry gets the last one.
std::int64_t scorerLength(std::int64_t frames) {
    for (const auto length : FsmnVadManager::scorerLengths) {
        if (length >= frames) return length;
    }
    return std::end(FsmnVadManager::scorerLengths)[-1];
}

std::string shapeOf(const MLMultiArray& array) { return MLMultiArray::describeShape(array.shape()); }

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioFile) {
    // Conversion happens before the lock is taken, with a converter local to this call, so it does
    // not hold up other detections.
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return detect(std::span<const float>(samples));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    // The helpers below take no lock themselves, so they must be reached with it held.
    std::lock_guard lock(mutex_);
    return FsmnVadDecision::decide(silenceProbabilities(audio));
}

// Joins the chunks' frames into one sequence without duplicates. Empty audio returns an empty
// result without running a model.
std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    std::vector<float> silence;
    const auto total = static_cast<std::int64_t>(audio.size());
    std::int64_t start = 0;
    while (start < total) {
        const auto end = std::min(start + chunkSamples, total);
        const auto chunk = chunkSilence(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // Every chunk but the first repeats the last two frames of the one before.
        const auto skip = static_cast<std::size_t>(start == 0 ? 0 : overlapFrames);
        // Nothing new came out of this chunk, which includes a first chunk too short for a single
        // frame.
        if (chunk.size() <= skip) break;
        silence.insert(silence.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
        if (end == total) break;
        // A chunk that gave too few frames to move on would score the same samples forever.
        const auto next = (static_cast<std::int64_t>(silence.size()) - overlapFrames) * samplesPerFrame;
        if (next <= start) break;
        start = next;
    }
    return silence;
}

// Returns one probability per preprocessor frame, or throws ASRError when a model output is
// missing or has an unusable shape.
std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> chunk) const {
    // Preprocessor: "waveform" float32 [1, N], the samples times 32768 → "features" [1, E, 400].
    const auto samples = static_cast<std::int64_t>(chunk.size());
    auto waveform = MLMultiArray::make({1, samples}, MLMultiArrayDataType::float32);
    std::transform(chunk.begin(), chunk.end(), waveform->dataAs<float>(), [](float sample) { return sample * sampleScale; });
    const auto preprocessed = models_.preprocessor()->prediction(coreml::MLDictionaryFeatureProvider{{"waveform", waveform}});
    const auto features = preprocessed->multiArray("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features->rank() < 2) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` has shape " + shapeOf(*features) +
                                         ", expected [1, frames, 400]");
    }
    const auto frames = features->shape()[1];
    if (frames == 0) return {};

    // Scorer: "feats" float32 [1, T, 400], the features padded with zero frames to the
    // smallest scorer length that holds them. A longer run is cut at the largest length; the
    // "scores" check below then refuses it.
    const auto length = scorerLength(frames);
    const auto copiedValues = std::min(frames, length) * featureSize;
    // Checked before copying, since the copy trusts the frame count and would otherwise read past
    // the end of the features.
    if (features->count() < copiedValues) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` has shape " + shapeOf(*features) +
                                         ", expected [1, frames, 400]");
    }
    // Only the copied values are written below, so the padding frames depend on the new array
    // being zero-filled.
    auto feats = MLMultiArray::make({1, length, featureSize}, MLMultiArrayDataType::float32);
    auto* destination = feats->dataAs<float>();
    // A raw copy is valid only for tightly packed floats; other types or strides go through the
    // element accessor.
    if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
        std::memcpy(destination, features->dataPointer(), static_cast<std::size_t>(copiedValues) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < copiedValues; ++i) destination[i] = features->value(i).floatValue();
    }
    const auto scored = models_.scorer()->prediction(coreml::MLDictionaryFeatureProvider{{"feats", feats}});
    const auto scores = scored->multiArray("scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    // More rows than frames is normal because of the padding; fewer would leave frames without a
    // score.
    if (scores->rank() != 3 || scores->shape()[1] < frames || scores->shape()[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer `scores` has shape " + shapeOf(*scores) + " for " +
                                         std::to_string(frames) + " feature frames of shape " + shapeOf(*features));
    }

    // Column 0 of each frame is its silence probability.
    std::vector<float> silence(static_cast<std::size_t>(frames));
    // Rows past `frames` belong to the padding and are left out.
    for (std::int64_t i = 0; i < frames; ++i) silence[static_cast<std::size_t>(i)] = scores->value({0, i, 0}).floatValue();
    return silence;
}

}  // namespace sonwright
