/*
 * Finds or downloads a compiled LS-EEND bundle, reads its geometry from its metadata, and runs it
 * on a caller's input one chunk at a time. Loading ends in the constructor that takes a loaded
 * model, so the configuration is decoded and validated before an LSEENDModel exists. A prediction
 * reads and writes arrays bound to the LSEENDInput, and the rows after the warm-up are then copied
 * out into a flat vector. The lock covers both the run and that copy.
 */
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"

#include <cstring>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDInput.hpp"
#include "sonwright/download/ModelCache.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// Built on the first call, so it does not depend on the order in which other static objects are
// initialised.
const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

// The configuration text of the bundle's creator-defined metadata, decoded and checked.
LSEENDMetadata readMetadata(const coreml::MLModel& model) {
    const auto& entries = model.modelDescription().creatorDefinedMetadata;
    const auto config = entries.find("config");
    if (config == entries.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    auto metadata = LSEENDMetadata::decodeFromModel(config->second);
    // A downloaded configuration is outside input: a zero head count or a wild size must not
    // reach a division or an allocation.
    metadata.validate();
    return metadata;
}

// Gives text such as "[160, 16, 1]" for the stride error message.
std::string describeStrides(const coreml::MLMultiArray::Shape& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits)
    : LSEENDModel(coreml::MLModel::load(modelURL, coreml::MLModelConfiguration{.computeUnits = computeUnits})) {}

// `model` must not be null, as it is dereferenced here. model_ has to stay declared before
// metadata_ in the class: members are initialised in declaration order, and metadata_ is read
// through model_.
LSEENDModel::LSEENDModel(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)), metadata_(readMetadata(*model_)) {}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              coreml::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& progressHandler) {
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    fs::create_directories(base);
    // The repository may keep its bundles under a sub-path. The same relativePath names the bundle
    // in the hub and below repoFolder, so the download has to land exactly where modelURL points.
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = base / folderName(repo);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto subPath = sonwright::subPath(repo);
    const std::string relativePath = subPath ? std::string(*subPath) + "/" + fileName : fileName;
    const fs::path modelURL = repoFolder / relativePath;

    // A folder left empty or half-filled by an interrupted download is not a bundle: it is
    // fetched (and resumed) like a missing one, instead of failing to load from then on.
    const auto isWhole = [&] {
        return ModelCache::incompleteFiles(modelURL.parent_path(), {modelURL.filename().string()}).empty();
    };
    if (!isWhole()) {
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relativePath + "…");
        ModelHub::downloadSubdirectory(repo, relativePath, repoFolder, DownloadConfig{1800.0, 1'048'576, 120.0, 4},
                                       progressHandler);
    }
    // The lambda looks at the disk again, so this tests what the download really left behind
    // rather than trusting its normal return.
    if (!isWhole()) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                                ". " + "Expected HF path: " + fileName);
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

// Takes no lock itself: the overload it calls does, and locking a std::mutex twice from one thread
// is undefined behaviour.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::vector<float> probabilities;
    predict(input, probabilities);
    return probabilities;
}

void LSEENDModel::predict(LSEENDInput& input, std::vector<float>& probabilities) const {
    // Held until the probabilities are copied, so another prediction through this model cannot
    // overwrite the output arrays between the run and the read.
    std::lock_guard lock(lock_);
    // The outputs land in the input's bound arrays; the returned provider is not read.
    model_->prediction(input, input.predictionOptions());
    readProbabilities(*input.outputProbs(), input.warmupFrames(), metadata_.chunkSize, metadata_.maxSpeakers,
                      probabilities);
}

void LSEENDModel::readProbabilities(const coreml::MLMultiArray& probs, std::int64_t warmupFrames,
                                    std::int64_t chunkSize, std::int64_t maxSpeakers, std::vector<float>& destination) {
    // A negative warm-up counts as 0. With chunkSize 10 and warmupFrames 3, 7 frames remain and
    // reading starts at row 10 − 7 = 3.
    const std::int64_t frames = chunkSize - std::max<std::int64_t>(warmupFrames, 0);
    // A warm-up that covers the whole chunk is a normal case, not an error: nothing is appended.
    if (frames < 1 || maxSpeakers < 1) return;
    const auto& strides = probs.strides();
    // Each row is copied with one memcpy, which is right only when neighbouring speakers are
    // adjacent in memory.
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           describeStrides(strides) + ".");
    }
    const auto& shape = probs.shape();
    // The last dimension may be wider than maxSpeakers; the extra columns are skipped. These
    // checks come before the resize, so a refused array leaves `destination` as it was.
    if (shape.size() != 3 || shape[1] != chunkSize || shape[2] < maxSpeakers ||
        probs.dataType() != coreml::MLMultiArrayDataType::float32) {
        throw LSEENDError::inferenceFailed("Probs must be Float32 [1, " + std::to_string(chunkSize) + ", " +
                                           std::to_string(maxSpeakers) + "]; the model produced " + probs.description() +
                                           ".");
    }
    // Rows can be padded: with maxSpeakers 10 and a row stride of 16, the source advances 16
    // floats per row while the output advances 10.
    const std::int64_t rowStride = strides[1];
    const float* source = probs.dataAs<float>() + (chunkSize - frames) * rowStride;
    const std::size_t start = destination.size();
    destination.resize(start + static_cast<std::size_t>(frames * maxSpeakers));
    // Taken after the resize, which may move the vector's storage. Earlier contents stay in front
    // of `start`.
    float* out = destination.data() + start;
    for (std::int64_t row = 0; row < frames; ++row) {
        std::memcpy(out + row * maxSpeakers, source + row * rowStride, static_cast<std::size_t>(maxSpeakers) * sizeof(float));
    }
}

}  // namespace sonwright
