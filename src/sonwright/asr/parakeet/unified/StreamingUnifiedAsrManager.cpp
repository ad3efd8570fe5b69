/*
 * Turns a stream of audio into text, window by window. Appending only stores converted samples;
 * processing and finishing plan windows over them, encode each one, decode the frames not yet
 * decoded and trim old samples. Without vocabulary rescoring, tokens go straight into the
 * transcript; with it, they wait in a segment beside their own copy of the audio until the segment
 * is rescored and joins the settled text. Models must be loaded before processing. Helpers ending
 * in Locked expect the caller to hold the mutex, and partial transcripts are queued under it but
 * delivered after its release.
 */
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>

#include "coreml/MLModel.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using Names = ModelNames::ParakeetUnified;

namespace {

// No separator is added, because a piece that begins a word carries its own leading space.
std::string joinedPieces(std::span<const TokenTiming> timings) {
    std::string text;
    for (const auto& timing : timings) text += timing.token;
    return text;
}

std::string trimmed(const std::string& text) { return std::string(SentencePieceWords::trimmingWhiteSpace(text)); }

}  // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))),
      windower_{config} {
    config_.validate();
}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

coreml::MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// The shared pointer keeps the encoder alive for the caller even if the manager unloads its models
// meanwhile.
std::shared_ptr<const coreml::MLModel> StreamingUnifiedAsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return models_.encoder;
}

// ---- Loading -------------------------------------------------------------------------------

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingUnifiedAsrManager::loadModels(std::optional<fs::path> to,
                                            std::optional<coreml::MLModelConfiguration> configuration,
                                            const DownloadProgressHandler& progressHandler) {
    {
        // Held only for the assignment, because the folder callback passed below takes the same
        // mutex in loadModelsFrom. A given configuration also stays in force for later loads.
        std::lock_guard lock(mutex_);
        if (configuration) mlConfiguration_ = std::move(*configuration);
    }
    // The streaming encoders are no variant of their own: the hub fetches the one asked for.
    const std::optional<std::string> variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    UnifiedModels::loadFromHub(to, Names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), variant,
                               progressHandler, [&](const fs::path& folder) { loadModelsFrom(folder); });
}

void StreamingUnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    // Held for the whole load, so no window is processed with a partly replaced set of models;
    // appending and processing wait until it ends.
    std::lock_guard lock(mutex_);
    logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
    models_.load(folder, Names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), encoderPrecision_,
                 mlConfiguration_, config_, config_.windowSamples(), logger_);
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             CtcModels ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
    // The session is built before any state changes, so a failure here leaves the former rescoring
    // in place.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, std::move(ctcModels), config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
    configureVocabularyRescoring(rescoringOf(std::move(session)), vocabulary.terms.size());
}

void StreamingUnifiedAsrManager::configureVocabularyRescoring(UnifiedVocabularyRescoring rescoring,
                                                              std::size_t termCount) {
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(rescoring);
        // Only audio arriving from now on is kept; the text so far stays in front.
        vocabAudio_.clear();
        // The kept audio starts at the end of what is buffered: with a buffer starting at sample
        // 16000 and holding 8000 samples, the new start is 24000.
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        // With rescoring set, the transcript is read from the settled text and the waiting tokens
        // only, so text gathered without it has to move over or it would vanish.
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

// ---- Streaming -----------------------------------------------------------------------------

void StreamingUnifiedAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    // Conversion runs before the lock is taken, so it does not hold up other calls.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    // Rescoring needs a second copy, because samples_ is trimmed as windows are consumed while a
    // segment may wait longer for its audio.
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::requireModelsLocked() const {
    if (!models_.mel || !models_.encoder || !models_.decoder || !models_.jointDecision) {
        throw ASRError::notInitialized();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    Notifications notifications;
    {
        std::lock_guard lock(mutex_);
        requireModelsLocked();
        // Windows are drained first, so that tokens decoded in this call can already count towards
        // the segment.
        drainWindowsLocked(false, notifications);
        maybeRescoreSegmentLocked(false, notifications);
    }
    notify(notifications);
}

std::string StreamingUnifiedAsrManager::finish() {
    Notifications notifications;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Without a tokenizer, decoded tokens would add no text, so finishing refuses to run
        // rather than return an empty transcript.
        if (!models_.tokenizer) throw ASRError::notInitialized();
        requireModelsLocked();
        drainWindowsLocked(true, notifications);
        maybeRescoreSegmentLocked(true, notifications);
        // Read after the forced rescoring, so the last segment is included. Nothing is cleared
        // here: transcript and token timings remain readable, and the next stream needs reset()
        // first.
        text = currentTranscriptLocked();
    }
    notify(notifications);
    return text;
}

void StreamingUnifiedAsrManager::drainWindowsLocked(bool isFinal, Notifications& notifications) {
    // The windower is given the stream's total length. Trimming does not change it, since the
    // start grows by what the buffer loses: 0 + 48000 becomes 16000 + 32000.
    while (const auto plan =
               windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal)) {
        processWindowLocked(*plan, notifications);
        trimSamplesLocked();
    }
}

void StreamingUnifiedAsrManager::processWindowLocked(const UnifiedStreamingWindower::WindowPlan& plan,
                                                     Notifications& notifications) {
    if (!models_.mel || !models_.encoder) throw ASRError::notInitialized();
    // Plans use positions in the whole stream, so the buffer's start is subtracted: sample 40000
    // with a buffer starting at 32000 is index 8000.
    const std::int64_t from = plan.startSample - samplesGlobalStart_;
    const std::int64_t to = plan.endSample - samplesGlobalStart_;
    if (from < 0 || static_cast<std::int64_t>(samples_.size()) < to) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The window has full length whatever the plan covers; a shorter last stretch is followed by
    // zeros, and the real length is passed along to the encoder.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + from, samples_.begin() + to, window.begin());
    const auto encoded = models_.encode(window, to - from);

    // Only frames not decoded before and followed by enough look-ahead.
    const std::int64_t first = windower_.decodedFrames - plan.startFrame;
    const std::int64_t last = encoded.validFrames - plan.rightContextFrames;
    if (first < 0 || first >= last) return;
    // With 100 frames decoded, a window starting at frame 80, 70 valid frames and 10 of
    // look-ahead, frames 20 to 59 of the window are decoded. The mark becomes 140, where the next
    // window continues.
    windower_.decodedFrames = plan.startFrame + last;
    if (!models_.rnntDecoder) return;
    const auto emissions = models_.rnntDecoder->decode(encoded.encoder, first, last, plan.startFrame);
    if (models_.tokenizer) {
        const auto& vocabulary = models_.tokenizer->vocabulary();
        const double rate = static_cast<double>(config_.sampleRate);
        const double frameSeconds = static_cast<double>(config_.frameSamples) / rate;
        for (const auto& emission : emissions) {
            const auto piece = vocabulary.find(emission.token);
            // A token without a vocabulary entry adds neither text nor a timing.
            if (piece == vocabulary.end()) continue;
            // Times count from the start of the stream, and a token lasts one frame here. At 16000
            // Hz with 1280 samples per frame, frame 50 gives 4.0 to 4.08 seconds.
            const double start = static_cast<double>(emission.frame * config_.frameSamples) / rate;
            const TokenTiming timing{unifiedPieceText(piece->second), emission.token, start, start + frameSeconds,
                                     emission.prob};
            // This queue is filled with or without rescoring and is not touched by it, so the
            // timings handed out carry the tokens as decoded.
            appendTokenTiming(pendingTokenTimings_, timing);
            if (vocabularyBoosting_) {
                appendTokenTiming(vocabTimings_, timing);
            } else {
                transcriptCache_ += timing.token;
            }
        }
    }
    // Queued at most once per window, as a copy of the transcript at this point.
    if (!emissions.empty() && partialCallback_) notifications.push_back(currentTranscriptLocked());
}

std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    if (!vocabularyBoosting_) return trimmed(transcriptCache_);
    return trimmed(rescoredTranscript_ + joinedPieces(vocabTimings_));
}

void StreamingUnifiedAsrManager::trimSamplesLocked() {
    // One window length behind the consumed position is retained for later windows. With 100000
    // samples consumed and a window of 40000, the buffer should start at 60000; if it starts at
    // 50000, 10000 are dropped. Early in the stream the difference is not positive and nothing
    // happens.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop <= 0 || static_cast<std::int64_t>(samples_.size()) < drop) return;
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
}

// Moves one finished segment from the waiting tokens to the settled text, rescored if possible.
// Unless forced, it waits until enough audio is held and a word boundary allows a cut, so calling
// it after each drain is cheap.
void StreamingUnifiedAsrManager::maybeRescoreSegmentLocked(bool force, Notifications& notifications) {
    if (!vocabularyBoosting_) return;
    const auto held = static_cast<std::int64_t>(vocabAudio_.size());
    if (vocabTimings_.empty()) {
        // With no token waiting, only the newest window's worth of audio is kept. This bounds the
        // copy during silence and still leaves audio for tokens decoded later.
        if (held > config_.windowSamples()) dropVocabAudioLocked(held - config_.windowSamples());
        return;
    }
    const auto segmentSamples = static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds);
    if (!force && held < segmentSamples) return;
    const auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut) return;

    const std::span<const TokenTiming> segment(vocabTimings_.data(), *cut);
    const std::string segmentText = joinedPieces(segment);
    const double segmentStart = static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate);
    const auto local = segmentLocalTimings(segment, segmentStart);
    std::string newText = segmentText;
    // A token before the kept audio (boosting configured mid-word) cannot be rescored.
    if (local.size() == *cut) {
        // An empty result keeps the decoded text. The timings passed are relative to the first
        // sample of the kept audio, which is passed whole, including any part after the cut.
        if (auto rescored = vocabularyBoosting_(segmentText, local, vocabAudio_)) {
            // Keeps the word boundary: after "the", a segment " cat" rescored to "hat" is appended
            // as " hat", not joined to the word before.
            newText = (segmentText.starts_with(' ') ? " " : "") + *rescored;
        }
    }
    rescoredTranscript_ += newText;
    // Erased in step with the append above; the transcript joins both parts, so a token left here
    // would appear twice.
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));

    if (vocabTimings_.empty()) {
        dropVocabAudioLocked(static_cast<std::int64_t>(vocabAudio_.size()));
    } else {
        // The next segment keeps a little audio before its first token. With a pre-roll of 0.5
        // seconds at 16000 Hz, a token at 12.0 seconds keeps audio from sample 184000.
        const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) *
                                                        static_cast<double>(config_.sampleRate));
        if (keepFrom > vocabAudioGlobalStart_) {
            dropVocabAudioLocked(
                std::min(static_cast<std::int64_t>(vocabAudio_.size()), keepFrom - vocabAudioGlobalStart_));
        }
    }
    // If the text did not change, the transcript reads the same as before, so no further partial
    // is queued.
    if (newText != segmentText && partialCallback_) notifications.push_back(currentTranscriptLocked());
}

// Audio and its start position move together, since token times are converted by that position.
// The count must not exceed the held samples; the callers in this class limit it.
void StreamingUnifiedAsrManager::dropVocabAudioLocked(std::int64_t count) {
    if (count <= 0) return;
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
    vocabAudioGlobalStart_ += count;
}

// Returns how many leading tokens form the segment. The last word is held back because its
// remaining pieces may still arrive: " he", "llo", " wor" gives 2. A single word, or tokens with
// no leading space, gives no cut unless forced, which takes everything.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    for (std::size_t i = timings.size(); i-- > 0;) {
        if (timings[i].token.starts_with(' ')) {
            if (i == 0) return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

// Shifts stream times to segment times: with a segment start of 10.0, a token at 12.5 becomes 2.5.
// Tokens starting earlier are left out, which the caller notices by the shorter list.
std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(std::span<const TokenTiming> timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        if (timing.startTime < segmentStartSeconds) continue;
        TokenTiming shifted = timing;
        shifted.startTime -= segmentStartSeconds;
        shifted.endTime = std::max(0.0, timing.endTime - segmentStartSeconds);
        local.push_back(std::move(shifted));
    }
    return local;
}

void StreamingUnifiedAsrManager::notify(const Notifications& notifications) const {
    if (notifications.empty()) return;
    PartialTranscriptCallback callback;
    {
        // The callback is copied under the lock and run without it, so it may call back into the
        // manager, for instance to read the transcript, without blocking on this mutex.
        std::lock_guard lock(mutex_);
        callback = partialCallback_;
    }
    if (!callback) return;
    for (const auto& transcript : notifications) callback(transcript);
}

// ---- State ---------------------------------------------------------------------------------

void StreamingUnifiedAsrManager::reset() {
    // Clears the stream only; the loaded models, the rescoring and the partial callback stay set
    // for the next one.
    std::lock_guard lock(mutex_);
    samples_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    samplesGlobalStart_ = 0;
    vocabAudioGlobalStart_ = 0;
    // Has to go with the zeroed start positions above, because windows are planned in stream
    // positions and old ones would not match the empty buffer.
    windower_.reset();
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

// The reset takes and releases the mutex itself, which is why the unloading locks again in a block
// of its own.
void StreamingUnifiedAsrManager::cleanup() noexcept {
    try {
        reset();
    } catch (...) {
        // The models go below whatever the decoder's reset said.
    }
    {
        std::lock_guard lock(mutex_);
        models_.unload();
    }
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return currentTranscriptLocked();
}

std::vector<float> StreamingUnifiedAsrManager::bufferedAudio() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    // Hands the queue over and leaves it empty, so each timing is returned once.
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    // Drains the same queue as consumeTokenTimings, so timings taken by one call are no longer
    // available to the other.
    return buildWordTimings(consumeTokenTimings());
}

}  // namespace sonwright
