/*
 * Loads the offline model from a local path or a download and runs it on one window of mel
 * features at a time. Both loaders end in the constructor, which allocates the two input arrays
 * that runOffline then reuses for each prediction. runOffline turns frame-by-frame features into
 * the model's band-by-band layout, pads the rest of the window with zeros, passes the real length
 * alongside and returns a copy of the output. Because calls share the input arrays, calls on one
 * instance must not overlap.
 */
#include "sonwright/diarizer/sortformer/offline/OfflineSortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CompiledPackage.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"

namespace sonwright {

using coreml::MLMultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& offlineSortformerModelsLogger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

// Stores the unrounded duration through elapsed and returns the same one as text with two
// decimals, so 1.236 s is logged as 1.24. The steady clock keeps changes of the system time out of
// it.
std::string seconds(Clock::time_point start, double* elapsed) {
    *elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *elapsed);
    return text;
}

// Writes frames [0, frames) of time-major `source` (bands values per frame) into the band-major
// storage `destination` (band f of frame t at f x bandStride + t). Tiles of 16 frames by 8 bands
// write whole 64-byte lines of 8 band rows at a time: band rows 12 KB apart share a cache set,
// and 8 of them still fit its ways.
void transpose(const float* source, std::int64_t frames, std::int64_t bands, float* destination,
               std::int64_t bandStride) {
    constexpr std::int64_t frameBlock = 16;
    constexpr std::int64_t bandBlock = 8;
    std::int64_t t0 = 0;
    // Takes only full groups of 16 frames and leaves t0 at the first frame not yet written: of 100
    // frames, 96 are done here and 4 by the last loop.
    for (; t0 + frameBlock <= frames; t0 += frameBlock) {
        std::int64_t f0 = 0;
        for (; f0 + bandBlock <= bands; f0 += bandBlock) {
            // Each tile is gathered first so that a band's 16 values can be written in one run,
            // while the source is read frame by frame in storage order.
            float tile[bandBlock][frameBlock];
            for (std::int64_t i = 0; i < frameBlock; ++i) {
                for (std::int64_t j = 0; j < bandBlock; ++j) tile[j][i] = source[(t0 + i) * bands + f0 + j];
            }
            for (std::int64_t j = 0; j < bandBlock; ++j) {
                std::copy_n(tile[j], frameBlock, destination + (f0 + j) * bandStride + t0);
            }
        }
        for (; f0 < bands; ++f0) {
            for (std::int64_t t = t0; t < t0 + frameBlock; ++t) destination[f0 * bandStride + t] = source[t * bands + f0];
        }
    }
    for (std::int64_t t = t0; t < frames; ++t) {
        for (std::int64_t f = 0; f < bands; ++f) destination[f * bandStride + t] = source[t * bands + f];
    }
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<coreml::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Room for one full window, 1 x 128 x 3,072 values; shorter input is padded instead of
    // reshaping the array.
    melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                     MLMultiArrayDataType::float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      coreml::MLComputeUnits computeUnits) {
    const auto started = Clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // A .mlmodelc bundle is already compiled and loads directly; any other extension goes through
    // CompiledPackage. The measured time covers this step either way.
    auto model = modelPath.extension() == ".mlmodelc" ? coreml::MLModel::load(modelPath, configuration)
                                                      : CompiledPackage::load(modelPath, configuration);
    double elapsed = 0;
    const auto text = seconds(started, &elapsed);
    offlineSortformerModelsLogger().info("Loaded offline Sortformer model in " + text +
                                         "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    const auto started = Clock::now();
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
    offlineSortformerModelsLogger().info("Downloading offline Sortformer model: " + name + "...");
    auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                       DownloadConfig::defaultConfig, progressHandler);
    const auto found = models.find(name);
    // A missing entry and a null model are treated alike, so the constructor is not handed an
    // empty pointer from here.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    }
    double elapsed = 0;
    offlineSortformerModelsLogger().info("Offline Sortformer model loaded from HuggingFace in " +
                                         seconds(started, &elapsed) + "s");
    return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const std::int64_t bands = config_.melFeatures;
    const std::int64_t window = config_.windowMelFrames();
    const std::int64_t available = static_cast<std::int64_t>(melTimeMajor.size()) / bands;
    // Limited by the caller's count, the data present and the window. A negative count becomes 0,
    // which yields an all-zero window of length 0.
    const std::int64_t frames = std::clamp<std::int64_t>(std::min(validMelFrames, available), 0, window);

    auto& mel = *melArray_;
    float* storage = mel.dataAs<float>();
    // Strides come from the array because an aligned allocation may place bands farther apart than
    // their 3,072 values.
    const std::int64_t bandStride = mel.strides()[1];
    const std::int64_t frameStride = mel.strides()[2];
    // transpose copies runs of 16 neighbouring floats, so it fits only when consecutive frames are
    // adjacent; the other branch steps by frameStride.
    if (frameStride == 1) {
        transpose(melTimeMajor.data(), frames, bands, storage, bandStride);
        // Clears what a longer previous window left behind, since the array is reused.
        for (std::int64_t f = 0; f < bands; ++f) std::fill(storage + f * bandStride + frames, storage + f * bandStride + window, 0.0f);
    } else {
        for (std::int64_t f = 0; f < bands; ++f) {
            for (std::int64_t t = 0; t < window; ++t) {
                storage[f * bandStride + t * frameStride] = t < frames ? melTimeMajor[static_cast<std::size_t>(t * bands + f)] : 0.0f;
            }
        }
    }
    melLengthArray_->dataAs<std::int32_t>()[melLengthArray_->storageOffset(std::int64_t{0})] =
        static_cast<std::int32_t>(frames);

    const coreml::MLDictionaryFeatureProvider inputs{
        {"mel", coreml::MLFeatureValue::fromMultiArray(melArray_)},
        {"mel_length", coreml::MLFeatureValue::fromMultiArray(melLengthArray_)},
    };
    const auto outputs = mainModel_->prediction(inputs);
    const auto predictions = outputs->multiArray("speaker_preds");
    // The type is checked before the values are read as floats; a missing output and a wrong type
    // raise the same error.
    if (!predictions || predictions->dataType() != MLMultiArrayDataType::float32) {
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    }
    // Copied into a vector the caller owns. The length is whatever the model produced;
    // processComplete compares it with the frames it needs.
    std::vector<float> values(static_cast<std::size_t>(predictions->count()));
    readFloats(*predictions, values);
    return values;
}

}  // namespace sonwright
