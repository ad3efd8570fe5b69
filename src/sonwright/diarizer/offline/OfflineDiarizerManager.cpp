// The offline diarizer's life: getting its models (with one purge-and-load-again fallback
// of its own), installing them and warming them up.

#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"

#include <chrono>
#include <stdexcept>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/ZeroCopyFeatureProvider.hpp"

namespace fs = std::filesystem;

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` and logs how long it took, or why it failed, at debug level; never throws.
template <class Step>
void timedWarmup(const AppLogger& logger, const char* done, const char* skipped, Step&& step) {
    const auto started = Clock::now();
    try {
        step();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        logger.debug(done + NumberText::fixed(seconds, 3) + "s");
    } catch (const std::exception& error) {
        logger.debug(std::string(skipped) + error.what());
    }
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    // An installed set is kept even when directory or configuration differ from those it was
    // loaded with; only forceRedownload gets past this check.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // Made absolute once, so that the loads, the removals and the log texts all name the same
    // place. The normalising works on the text alone: "/a/./b/../c" becomes "/a/c" without a look
    // at the disk.
    const fs::path folder = fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();

    if (forceRedownload) {
        // A removal that fails does not end the call: the load below then works with whatever is
        // left in the folder.
        try {
            purgeDiarizerRepo(folder);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }

    // Stays empty when the first load throws, which is what sends control on to the fallback.
    // Installing happens outside the try block, so an error from there is not mistaken for a
    // failed load.
    std::optional<OfflineDiarizerModels> loaded;
    try {
        loaded = OfflineDiarizerModels::load(folder, configuration);
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
    }
    if (loaded) {
        // Passes a copy, because the warm-up on the next line still reads loaded; both records
        // share the same model objects.
        initialize(*loaded);
        prewarmModelsIfNeeded(*loaded);
        logger_.info("Offline diarizer models loaded from " + folder.string());
        return;
    }

    logger_.info("Attempting fallback download and compilation");
    try {
        // Files already in the folder would be used again by the next load, so a damaged one has
        // to go first. With forceRedownload this is the second removal in one call.
        purgeDiarizerRepo(folder);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        loaded = OfflineDiarizerModels::load(folder, configuration);
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        // Passes on the load's own exception with its type kept. models_ has not been touched by
        // then, so an earlier set stays in use.
        throw;
    }
    initialize(*loaded);
    prewarmModelsIfNeeded(*loaded);
    logger_.info("Fallback download + compile completed in " + NumberText::fixed(loaded->compilationDuration, 2) +
                 "s at " + folder.string());
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// The two warm-ups are timed and caught separately, so a failing segmentation model does not keep
// the embedding stack from being run.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    timedWarmup(logger_, "Segmentation model prewarmed in ", "Segmentation prewarm skipped: ", [&] {
        if (!models.segmentationModel) throw std::invalid_argument("no segmentation model");
        prewarmSegmentationModel(*models.segmentationModel);
    });
    timedWarmup(logger_, "Embedding stack prewarmed in ", "Embedding prewarm skipped: ",
                [&] { prewarmEmbeddingStack(models); });
}

void OfflineDiarizerManager::prewarmSegmentationModel(const coreml::MLModel& segmentationModel) const {
    auto audio = coreml::MLMultiArray::make({1, 1, config_.samplesPerWindow()}, coreml::MLMultiArrayDataType::float32);
    const ZeroCopyFeatureProvider inputs({{"audio", coreml::MLFeatureValue(std::move(audio))}});
    (void)segmentationModel.prediction(inputs);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // The smallest segmentation whose tables and counts agree: one window with one frame, one
    // class and one speaker. The weight of 1 marks that speaker as active, and the log-probability
    // 0 means probability 1.
    SegmentationOutput segmentation;
    segmentation.logProbs = {{{0.0f}}};
    segmentation.speakerWeights = {{{1.0f}}};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    // The single frame spans the whole window, 10 s for a 10 s window; the floor of 0.001 keeps a
    // zero or negative setting from giving a frame without length.
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // Clamped before the cast, since a negative count would turn into a huge unsigned size.
    const std::vector<float> silence(static_cast<std::size_t>(std::max<std::int64_t>(0, config_.samplesPerWindow())), 0.0f);
    (void)extractor.extractEmbeddings(silence, segmentation);
}

// Removes the repository folder alone, so anything else kept in the models directory survives.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& directory) {
    // A missing folder removes nothing and is no error.
    fs::remove_all(directory / repositoryFolder);
}

}  // namespace sonwright
