/*
 * Turns a recording into text by decoding long windows one after another and stitching their
 * tokens together. Samples are cut by the layout, each window is zero-padded, encoded and decoded,
 * and the merged tokens then become text and, where wanted, timings and a rescored transcript. The
 * streaming calls just collect converted samples, and finish() sends them down the same path as
 * transcribe(). One non-recursive mutex guards models, buffer and callback: methods ending in
 * Locked expect it to be held, the public ones take it themselves. Models have to be loaded before
 * anything is transcribed.
 */
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"

#include <algorithm>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using Names = ModelNames::ParakeetUnified;

UnifiedAsrManager::UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))) {
    // A refused config throws out of the constructor, so no engine ever exists with one.
    config_.validate();
}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

// Returned by value under the lock, because loadModels can replace the configuration from another
// thread.
coreml::MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// ---- Loading -------------------------------------------------------------------------------

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void UnifiedAsrManager::loadModels(std::optional<fs::path> to, std::optional<coreml::MLModelConfiguration> configuration,
                                   const DownloadProgressHandler& progressHandler) {
    {
        // The lock covers just this assignment. loadModelsFrom, called below through the callback,
        // takes the same mutex and would deadlock if it were still held. The new configuration has
        // to be stored first because loadModelsFrom reads it from the member, and it stays in
        // place even if loading fails.
        std::lock_guard lock(mutex_);
        if (configuration) mlConfiguration_ = std::move(*configuration);
    }
    const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::int8 ? "offline" : "offline-fp16";
    // Loading is handed over as a callback so that it can run again after a purge and a fresh
    // download.
    UnifiedModels::loadFromHub(to, std::string(Names::offlineEncoderFile(encoderPrecision_)), variant, progressHandler,
                               [&](const fs::path& folder) { loadModelsFrom(folder); });
}

void UnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
    // The window length is given in samples: at 16 kHz it is 15 * 16000 = 240000, which with a mel
    // step of 160 samples gives the 240000 / 160 + 1 = 1501 frames the encoder input expects. The
    // lock is held for the whole load, so a transcription started meanwhile waits.
    models_.load(folder, std::string(Names::offlineEncoderFile(encoderPrecision_)), encoderPrecision_, mlConfiguration_,
                 config_, 15 * config_.sampleRate, logger_);
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

// The caller shares ownership, so a model obtained here stays alive after cleanup() for as long as
// the pointer is held.
std::shared_ptr<const coreml::MLModel> UnifiedAsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return models_.encoder;
}

std::shared_ptr<const coreml::MLModel> UnifiedAsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return models_.decoder;
}

std::shared_ptr<const coreml::MLModel> UnifiedAsrManager::jointDecisionModel() const {
    std::lock_guard lock(mutex_);
    return models_.jointDecision;
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    // The session is built before the lock is taken, so transcription can go on meanwhile and an
    // exception leaves the current rescoring untouched.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, std::move(ctcModels), config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
    configureVocabularyRescoring(rescoringOf(std::move(session)), vocabulary.terms.size());
}

void UnifiedAsrManager::configureVocabularyRescoring(UnifiedVocabularyRescoring rescoring, std::size_t termCount) {
    {
        std::lock_guard lock(mutex_);
        // A transcription already running holds the lock and finishes with the previous rescoring.
        vocabularyBoosting_ = std::move(rescoring);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

// ---- Transcription -------------------------------------------------------------------------

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples);
}

std::string UnifiedAsrManager::transcribe(const platform::PCMBuffer& buffer) {
    // Resampling needs no engine state and runs unlocked. The overload called next takes the mutex
    // itself, so it must not be held here.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples);
}

std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
    // The tokenizer is checked here because decodedTokensLocked dereferences it before its first
    // window; the other models are checked per window.
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto merged = decodedTokensLocked(samples);
    return rescoreLocked(textLocked(merged), merged, samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto merged = decodedTokensLocked(samples);
    const double rate = static_cast<double>(config_.sampleRate);
    auto timings = tokenTimings(merged, static_cast<double>(config_.frameSamples) / rate,
                                models_.tokenizer->vocabulary(), static_cast<double>(samples.size()) / rate);
    std::string text = textLocked(merged);
    // Rescoring replaces the text alone. The returned timings keep the decoded pieces, so their
    // words can differ from the text. An absent result keeps the decoded text.
    if (vocabularyBoosting_) {
        if (auto rescored = vocabularyBoosting_(text, timings, {samples.begin(), samples.end()})) text = std::move(*rescored);
    }
    return {std::move(text), std::move(timings)};
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokensLocked(std::span<const float> samples) {
    const auto total = static_cast<std::int64_t>(samples.size());
    // Only the seam services of the processor are used; they never read the audio.
    ChunkProcessor processor = ChunkProcessor::make(nullptr, total);
    // This has to agree with the overlap the layout leaves between windows, since the merge joins
    // neighbours on that basis.
    processor.overlapSeconds = 2.0;
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;
    const auto& pieces = models_.tokenizer->vocabulary();
    // Copied into the container type the processor takes. The two id tables below depend on the
    // vocabulary alone, so they are built once and reused at each seam.
    const ChunkProcessor::Vocabulary vocabulary(pieces.begin(), pieces.end());
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    const std::int64_t window = layout_.windowSamples();
    std::vector<ChunkToken> merged;
    for (const std::int64_t start : layout_.chunkStarts(total)) {
        // The last window may be short: in a 20 s clip of 320000 samples, a window starting at
        // 208000 ends at 320000, not at 448000.
        const std::int64_t end = std::min(total, start + window);
        auto tokens = transcribeWindowLocked(samples, start, end);
        // While nothing has been decoded yet, as after leading silence, there is no seam to merge
        // and the window's tokens are taken as they are.
        merged = merged.empty() ? std::move(tokens) : processor.mergeChunks(merged, tokens, spliceSafe, caseVariants);
    }
    // The sort must be stable: several tokens can be emitted on one frame, and swapping them would
    // scramble the pieces of a word.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(merged, vocabulary);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindowLocked(std::span<const float> samples,
                                                                  std::int64_t chunkStart, std::int64_t chunkEnd) {
    if (!models_.mel || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
    // The buffer has the model's fixed length and zeros fill what the audio leaves. The range must
    // not exceed that length, as the copy does not check it. The true length goes to encode
    // separately, so padding can be told from audio.
    std::vector<float> window(static_cast<std::size_t>(models_.mel->windowSamples), 0.0f);
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
    const auto encoded = models_.encode(window, chunkEnd - chunkStart);
    // Every window starts from the blank.
    models_.rnntDecoder->reset();
    // The last argument moves frame numbers from the window to the recording, which merging and
    // timings rely on. With 1280-sample frames, a window starting at sample 204800 has offset 160,
    // so its frame 5 becomes 165. The division rounds down.
    const auto emissions =
        models_.rnntDecoder->decode(encoded.encoder, 0, encoded.validFrames, chunkStart / config_.frameSamples);
    std::vector<ChunkToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions) tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

std::string UnifiedAsrManager::textLocked(const std::vector<ChunkToken>& merged) const {
    std::vector<std::int64_t> ids;
    ids.reserve(merged.size());
    for (const auto& token : merged) ids.push_back(token.token);
    // All ids are decoded in one call, so a word whose pieces come from two windows is still
    // joined.
    return models_.tokenizer->decode(ids);
}

std::string UnifiedAsrManager::rescoreLocked(const std::string& text, const std::vector<ChunkToken>& merged,
                                             std::span<const float> samples) const {
    // Timings are built only when there is a rescoring to use them. They are made as in
    // transcribeWithTimings, so both routes give the rescoring the same input.
    if (!vocabularyBoosting_ || !models_.tokenizer) return text;
    const double rate = static_cast<double>(config_.sampleRate);
    const auto timings = tokenTimings(merged, static_cast<double>(config_.frameSamples) / rate,
                                      models_.tokenizer->vocabulary(), static_cast<double>(samples.size()) / rate);
    return vocabularyBoosting_(text, timings, {samples.begin(), samples.end()}).value_or(text);
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                         const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        const auto piece = vocabulary.find(token.token);
        if (piece == vocabulary.end()) continue;
        // With 0.08 s frames, a token on frame 25 runs from 2.00 to 2.08 s. A second token on that
        // frame starts at 2.00 too, which shortens the first to zero length. Tokens are expected
        // in time order.
        const double start = static_cast<double>(token.timestamp) * secondsPerFrame;
        appendTokenTiming(timings, {unifiedPieceText(piece->second), token.token, start, start + secondsPerFrame,
                                    token.confidence});
    }
    // The final frame can reach past the end of the audio. An end of 2.08 s in a 2.05 s clip
    // becomes 2.05; if the clip ended before the token's start, the end would equal the start, so
    // a duration is never negative.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    }
    return timings;
}

// ---- The streaming interface ---------------------------------------------------------------

void UnifiedAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    // Conversion fills a local vector outside the lock, so a failure leaves the buffer as it was.
    // Buffers appended from several threads land in the order in which they get the lock.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), converted.begin(), converted.end());
}

void UnifiedAsrManager::processBufferedAudio() {}

std::string UnifiedAsrManager::finish() {
    std::string text;
    PartialTranscriptCallback callback;
    {
        std::lock_guard lock(mutex_);
        // The audio stays buffered until the text is in hand, so a failure can be retried.
        text = transcribeLocked(bufferedSamples_);
        bufferedSamples_.clear();
        lastTranscript_ = text;
        // The callback is copied under the lock and called after its release, so it may call back
        // into the engine without deadlocking. It is called for an empty text too.
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

// Models, callback and vocabulary rescoring are kept, so the next recording can start without
// loading again.
void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

// Taking the lock lets a running transcription finish before its models are unloaded. The
// configuration, callback and rescoring remain for a later load.
void UnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    models_.unload();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    // A failed finish() leaves the earlier transcript here, because the text is stored after
    // transcription succeeds.
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

std::vector<float> UnifiedAsrManager::bufferedAudio() const {
    std::lock_guard lock(mutex_);
    return bufferedSamples_;
}

}  // namespace sonwright
