/*
 * Keeps one engine's installed model set and serves the small operations around it. A set goes in
 * through install as three shared pointers to const data, replaced together under mutex_. Readers
 * copy pointers under the same lock and work on the copies after releasing it, so replacing or
 * dropping a set does not pull data from under a running call. The other methods pack arrays into
 * model inputs or hand token work to AsrTokenProcessing.
 */
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"

#include <cstring>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/MLArrayCache.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

std::shared_ptr<const std::set<std::int64_t>> defaultPunctuationIds() {
    // Built on the first call and shared by every engine afterwards. Both iterators must point
    // into one container, so punctuationTokens() has to give a reference to the same one each
    // time.
    static const auto ids = std::make_shared<const std::set<std::int64_t>>(ASRConstants::punctuationTokens().begin(),
                                                                          ASRConstants::punctuationTokens().end());
    return ids;
}

}  // namespace

// Starts vocabulary_ and punctuationTokenIds_ with non-null defaults, which lets decode and
// convertTokensToText dereference them without a check; only models_ may be null.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)),
      vocabulary_(std::make_shared<const AsrVocabulary>()),
      punctuationTokenIds_(defaultPunctuationIds()) {
    if (models) install(std::move(*models));
    // The first transcription then finds its audio, length and state arrays ready.
    sharedMLArrayCache().prewarm({{{1, 240000}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, 640}, MLMultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
}

// Copying all three under one lock matters: separate reads could pair new models with an old
// vocabulary.
AsrManager::Snapshot AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return {models_, vocabulary_, punctuationTokenIds_};
}

std::shared_ptr<const AsrModels> AsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

void AsrManager::install(AsrModels models) {
    // The vocabulary must be taken before models is moved from below. A set without one gets an
    // empty vocabulary, which keeps vocabulary_ non-null.
    auto vocabulary = models.vocabulary ? models.vocabulary : std::make_shared<const AsrVocabulary>();
    const auto ids = ASRConstants::punctuationTokenIds(*vocabulary);
    auto punctuation = std::make_shared<const std::set<std::int64_t>>(ids.begin(), ids.end());
    auto installed = std::make_shared<const AsrModels>(std::move(models));
    // The new objects are built before this point, so readers wait for the pointer swaps and not
    // for the id lookup.
    std::lock_guard lock(mutex_);
    models_ = std::move(installed);
    vocabulary_ = std::move(vocabulary);
    punctuationTokenIds_ = std::move(punctuation);
}

void AsrManager::loadModels(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    install(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() { sharedMLArrayCache().clear(); }

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        // A transcription already running keeps the set alive through its snapshot. The vocabulary
        // and punctuation ids stay, so token conversion still works after cleanup.
        models_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::int64_t AsrManager::decoderLayerCount() const {
    const auto models = this->models();
    return models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride()) return *config_.melChunkContextOverride();
    const auto models = this->models();
    return !(models && AsrModelVersions::isV3Family(models->version));
}

bool AsrManager::isAvailable() const {
    const auto models = this->models();
    if (!models || !models->decoder || !models->joint || !models->preprocessor) return false;
    // The tdtCtc110m edition may lack a separate encoder: runInference then takes the
    // preprocessor's output as the encoder's.
    return models->version == AsrModelVersion::tdtCtc110m || models->encoder != nullptr;
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& features) {
    coreml::MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& [name, array] : features) {
        if (array) dictionary.insert_or_assign(name, coreml::MLFeatureValue(array));
        else dictionary.erase(name);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    auto audio = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
    // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
    // Otherwise all n values are written, so nothing a pooled array held before remains.
    if (n > 0) std::memcpy(audio->dataAs<float>(), samples.data(), samples.size() * sizeof(float));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The declared length may be shorter than the array: 100000 real samples padded to 240000 give
    // a [1, 240000] array with a length of 100000.
    length->setValue(0, actualLength.value_or(n));
    return createFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

std::string AsrManager::convertTokensToText(std::span<const std::int64_t> ids) const {
    // The temporary snapshot lives until the call is done, so a concurrent loadModels cannot free
    // the vocabulary in use.
    return AsrTokenProcessing::convertTokensToText(ids, *snapshot().vocabulary);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                        std::span<const std::int64_t> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const std::int64_t> tokenDurations) const {
    return AsrTokenProcessing::createTokenTimings(tokenIds, timestamps, confidences, tokenDurations,
                                                  *snapshot().vocabulary);
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const {
    return AsrTokenProcessing::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

AsrTokenProcessing::DeduplicationResult AsrManager::removeDuplicateTokenSequence(
    std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
    const std::optional<std::vector<std::int64_t>>& previousTimestamps,
    const std::optional<std::vector<std::int64_t>>& currentTimestamps, std::int64_t frameTolerance,
    const std::optional<std::set<std::int64_t>>& punctuationTokens) const {
    // Absent punctuationTokens are passed on as absent, not replaced by the installed ids.
    return AsrTokenProcessing::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps,
                                                            currentTimestamps, frameTolerance, punctuationTokens,
                                                            config_.tdtConfig().boundarySearchFrames, logger_);
}

}  // namespace sonwright
