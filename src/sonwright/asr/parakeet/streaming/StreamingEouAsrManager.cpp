/*
 * Buffered audio is decoded one chunk at a time: decodeChunkLocked computes mel features, runs the
 * encoder on the caches left by the chunk before, decodes the valid frames and then records
 * tokens, times and the utterance-end state. A load supplies the models and a zeroed cache set,
 * and both must be present before a chunk can be decoded. Methods that read or change this state
 * first refuse calls made from a callback and then take mutex_, while those ending in Locked rely
 * on their caller holding it. Callbacks owed by a chunk are gathered in a ChunkOutcome and run by
 * notifyLocked once that chunk is recorded.
 */
#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <fstream>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"
#include "sonwright/asr/parakeet/streaming/RnntDecoder.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Used for both the spectrogram and the pre-cache shape, which must agree with the encoder's
// 128-band input.
constexpr std::int64_t melBands = 128;
// Shapes of the channel, time and length caches. They must match the encoder's declared inputs and
// do not depend on the chunk size.
const EncoderCacheManager::CacheConfig encoderCacheConfig{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};

// Multiplies before dividing, so only the final fraction of a millisecond is dropped: 2,560
// samples at 16,000 Hz give 160, and 15 samples give 0.
std::int64_t milliseconds(std::int64_t samples) { return samples * 1'000 / ASRConstants::sampleRate; }

}  // namespace

// What one load brings: replaced together, so a failed load leaves the previous set in place.
struct StreamingEouAsrManager::Models {
    std::shared_ptr<const MLModel> encoder;
    std::shared_ptr<const Tokenizer> tokenizer;
    // Carries decoding state from chunk to chunk, so resetStreamLocked must reset it along with
    // the caches.
    std::unique_ptr<RnntDecoder> rnntDecoder;
};

// The encoder's cache inputs, carried from one chunk to the next, and as many spare arrays of
// the same shapes, into which the encoder writes the next chunk's caches. The two sets swap
// after every chunk, so caches change hands without being allocated or copied per chunk, and
// a chunk that fails leaves the current set as it was.
struct StreamingEouAsrManager::Caches {
    static constexpr std::size_t count = 4;
    // Index k means the same cache in inputNames, outputNames, current and spare, so a change of
    // order has to be made in all of them and in zeroed.
    static constexpr std::array<const char*, count> inputNames{"pre_cache", "cache_last_channel", "cache_last_time",
                                                               "cache_last_channel_len"};
    static constexpr std::array<const char*, count> outputNames{"new_pre_cache", "new_cache_last_channel",
                                                                "new_cache_last_time", "new_cache_last_channel_len"};

    std::array<std::shared_ptr<MLMultiArray>, count> current;
    std::array<std::shared_ptr<MLMultiArray>, count> spare;  // null where the encoder's output cannot be backed

    // The pre-cache is made separately because its length depends on the chunk size. The result
    // must follow the order of inputNames.
    static std::array<std::shared_ptr<MLMultiArray>, count> zeroed(StreamingChunkSize size) {
        auto initial = EncoderCacheManager::createInitialCaches(encoderCacheConfig);
        return {EncoderCacheManager::createZeroArray({1, melBands, StreamingChunkSizes::preCacheSize(size)},
                                                     MLMultiArrayDataType::float32),
                std::move(initial.channel), std::move(initial.time), std::move(initial.len)};
    }

    // Spares only for the outputs the encoder declares with the cache's type and element
    // count; the others are taken as the encoder returns them.
    static Caches zeroed(StreamingChunkSize size, const MLModel& encoder) {
        Caches caches{zeroed(size), {}};
        for (std::size_t k = 0; k < count; ++k) {
            caches.spare[k] = EncoderCacheManager::makeSpare(encoder, outputNames[k], *caches.current[k]);
        }
        return caches;
    }
};

// Loads no model: the spectrogram is built once and reused for every chunk, and decoding throws
// notInitialized until a load has succeeded.
StreamingEouAsrManager::StreamingEouAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : ChunkedStreamingEngine("StreamingEouAsrManager", "one of its own callbacks", "StreamingEOU",
                             configuration.value_or(MLModelConfigurationUtils::defaultConfiguration(
                                 coreml::MLComputeUnits::cpuAndNeuralEngine))),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      eouDebounceMs_(eouDebounceMs),
      melProcessor_(std::make_unique<AudioMelSpectrogram>(
          ASRConstants::sampleRate, melBands, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1,
          AudioMelSpectrogram::defaultLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false)) {
    logger_.info("Initialized with chunk size: " + std::to_string(StreamingChunkSizes::durationMs(chunkSize_)) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

// Defined here because Models, Caches and AudioMelSpectrogram are incomplete types in the header,
// and unique_ptr needs the full type to delete them.
StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// ---- Settings and state ------------------------------------------------------------------

std::string StreamingEouAsrManager::displayName() const {
    // Takes no lock, as chunkSize_ is const.
    return "Parakeet EOU 120M (" + std::to_string(StreamingChunkSizes::durationMs(chunkSize_)) + "ms)";
}

bool StreamingEouAsrManager::eouDetected() const {
    // Checked before locking: callbacks run while mutex_ is held, so a call from inside one has to
    // be refused rather than wait for a lock its own thread holds.
    refuseReentry("eouDetected");
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    refuseReentry("eouDebounceMs");
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    refuseReentry("setEouDebounceMs");
    std::lock_guard lock(mutex_);
    // Applies from the next decoded chunk, even to a debounce window that is already open, because
    // the window stores its start and not its deadline.
    eouDebounceMs_ = milliseconds;
}

coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    refuseReentry("configuration");
    std::lock_guard lock(mutex_);
    return modelConfiguration_;
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    refuseReentry("processedChunks");
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

// ---- Loading -----------------------------------------------------------------------------

Repo StreamingEouAsrManager::modelRepoLocked() const { return StreamingChunkSizes::repo(chunkSize_); }

fs::path StreamingEouAsrManager::defaultModelsRoot() const {
    return MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming");
}

std::set<std::string> StreamingEouAsrManager::requiredModelFilesLocked() const {
    return ModelNames::ParakeetEOU::requiredModels();
}

void StreamingEouAsrManager::loadFolderLocked(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    auto models = std::make_unique<Models>();
    models->encoder = MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, modelConfiguration_);
    std::shared_ptr<const MLModel> decoder =
        MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, modelConfiguration_);
    std::shared_ptr<const MLModel> joint = MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, modelConfiguration_);
    models->tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);

    std::shared_ptr<const MLModel> fused;
    // Read at each load, so a change of the variable has no effect on models already loaded.
    if (platform::Environment::get("QUIRN_EOU_FUSED") == "1") {
        const fs::path fusedPath = folder / fusedModelFile;
        std::error_code ignored;
        // The error_code overload makes a failed lookup count as "not found" instead of throwing,
        // so loading goes on with the separate decoder and joint.
        if (fs::exists(fusedPath, ignored)) {
            fused = MLModel::load(fusedPath, modelConfiguration_);
            logger_.info("QUIRN_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("QUIRN_EOU_FUSED=1 set but " + std::string(fusedModelFile) + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    // fused is null unless it was asked for and found; the separate decoder and joint are handed
    // over in either case.
    models->rnntDecoder = std::make_unique<RnntDecoder>(std::move(decoder), std::move(joint), std::move(fused));
    // Sized from the encoder just loaded, not the one in models_, because the spares must fit the
    // outputs of the encoder that will write them.
    auto caches = std::make_unique<Caches>(Caches::zeroed(chunkSize_, *models->encoder));

    // Encoder and caches change over together, after the loading and allocation steps that can
    // throw, so the spares always belong to the encoder in use.
    models_ = std::move(models);
    caches_ = std::move(caches);
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// Touches the caches only: decoder state, token lists, counters and buffered samples stay as they
// are.
void StreamingEouAsrManager::resetStates() {
    refuseReentry("resetStates");
    std::lock_guard lock(mutex_);
    resetCachesLocked();
}

// The new set is complete before it is assigned, so a throw leaves the old one in place;
// resetStreamLocked handles that case by dropping it.
void StreamingEouAsrManager::resetCachesLocked() {
    if (models_) {
        caches_ = std::make_unique<Caches>(Caches::zeroed(chunkSize_, *models_->encoder));
    } else {
        // Without an encoder there are no output declarations to size spares from, so they stay
        // null. A later load replaces this set.
        caches_ = std::make_unique<Caches>(Caches{Caches::zeroed(chunkSize_), {}});
    }
}

// ---- Streaming ---------------------------------------------------------------------------

std::int64_t StreamingEouAsrManager::chunkSamplesLocked() const {
    return StreamingChunkSizes::chunkSamples(chunkSize_);
}

// The chunk loop advances by this much per chunk, and decodeChunkLocked adds the same amount to
// the stream position. If the two differed, utterance-end times would drift from the audio.
std::int64_t StreamingEouAsrManager::shiftSamplesLocked() const {
    return StreamingChunkSizes::shiftSamples(chunkSize_);
}

std::string StreamingEouAsrManager::finish() {
    refuseReentry("finish");
    std::lock_guard lock(mutex_);
    runChunkLoopLocked();
    // Stays empty when there is no remainder to decode, and then no further callback runs.
    std::optional<ChunkOutcome> last;
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, StreamingChunkSizes::chunkSamples(chunkSize_),
                                             [&](std::span<const float> chunk) { last = decodeChunkLocked(chunk); });
    // Runs after processRemainingAudio has returned, so a throwing callback cannot interrupt its
    // work on the buffer. Such an exception also leaves before the lists are cleared, which keeps
    // the transcript available.
    if (last) notifyLocked(*last);
    if (!models_) return "";
    std::string text = transcriptLocked();
    // The id, time and raw-piece lists run in parallel, entry i of each describing the same token,
    // so they have to be emptied together and after the transcript is built.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::resetStreamLocked() {
    resetCommonStateLocked();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // releaseLocked is noexcept and calls this method, so an exception escaping from the cache
    // allocation would terminate the program.
    try {
        resetCachesLocked();
    } catch (const std::exception& error) {
        // A stream must not go on from the previous stream's caches: without caches the next
        // chunk reports notInitialized.
        caches_.reset();
        logger_.error(std::string("Cannot create the encoder caches: ") + error.what());
    }
    if (models_) models_->rnntDecoder->resetState();
}

void StreamingEouAsrManager::releaseLocked() noexcept {
    // Comes first because it still uses the loaded models to reset the decoder and to build
    // caches; those new caches are released again two lines below.
    resetStreamLocked();
    models_.reset();
    caches_.reset();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    refuseReentry("injectSilence");
    // The isfinite test is needed beside the sign test, since NaN compares false with 0 and would
    // pass it.
    if (!std::isfinite(seconds) || seconds < 0) {
        throw ASRError::processingFailed("injectSilence takes a finite number of seconds, 0 or more, not " +
                                         NumberText::shortest(seconds));
    }
    // Stays a double until the size check, because casting an oversized value to an integer is
    // undefined. For example, 1.5 s gives 24,000 samples and 0.00005 s gives 0.8, truncated to 0.
    const double samples = std::trunc(seconds * static_cast<double>(ASRConstants::sampleRate));
    std::lock_guard lock(mutex_);
    const auto room = static_cast<double>(audioBuffer_.max_size() - audioBuffer_.size());
    const std::string refusal = "injectSilence(" + NumberText::shortest(seconds) + "): " + NumberText::shortest(samples) +
                                " samples cannot be held in the sample buffer";
    // Equality is refused too: a count near max_size is too large for a double to hold exactly, so
    // room may have been rounded up.
    if (samples >= room) throw ASRError::processingFailed(refusal);
    try {
        // Only appends; the zeros are decoded by a later chunk loop or finish. If the allocation
        // fails, resize leaves the buffer unchanged.
        audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(samples), 0.0f);
    } catch (const std::bad_alloc&) {
        throw ASRError::processingFailed(refusal);
    } catch (const std::length_error&) {
        throw ASRError::processingFailed(refusal);
    }
}

void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk) {
    refuseReentry("processChunkAndDecode");
    std::lock_guard lock(mutex_);
    // The chunk bypasses the sample buffer but advances the stream position and chunk count like a
    // buffered one. If decoding throws, no callback runs.
    notifyLocked(decodeChunkLocked(chunk));
}

// Until the decoder has succeeded, results go to locals and the spare arrays only; the current
// caches, lists and counters move on afterwards.
StreamingEouAsrManager::ChunkOutcome StreamingEouAsrManager::decodeChunkLocked(std::span<const float> chunk) {
    if (!models_ || !caches_) throw ASRError::notInitialized();

    // Every chunk is pre-emphasised on its own (no preceding sample).
    const auto mel = melProcessor_->computeFlat(chunk, 0);
    const auto audioSignal = melProcessor_->makeMelArray(mel, AudioMelSpectrogram::Layout::melMajor,
                                                         AudioMelSpectrogram::Layout::melMajor);
    const auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Counts mel frames, not audio samples.
    audioLength->setValue(0, mel.melLength);

    MLDictionaryFeatureProvider::Dictionary inputs{{"audio_signal", audioSignal}, {"audio_length", audioLength}};
    coreml::MLPredictionOptions options;
    for (std::size_t k = 0; k < Caches::count; ++k) {
        inputs.emplace(Caches::inputNames[k], caches_->current[k]);
        // The encoder reads current and writes spare, so the two must be different arrays. With a
        // null spare no backing is offered, and the returned array is picked up from the outputs
        // below.
        if (caches_->spare[k]) options.outputBackings.emplace(Caches::outputNames[k], caches_->spare[k]);
    }
    const auto outputs = models_->encoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)), options);

    // The next caches: the spares the encoder wrote into, or the arrays it returned; a cache
    // the encoder does not give keeps its value.
    auto next = caches_->current;
    for (std::size_t k = 0; k < Caches::count; ++k) {
        // Replaces pointers in a local copy, so a failure further down discards them and the next
        // attempt starts from the same caches.
        if (auto array = outputs->multiArray(Caches::outputNames[k])) next[k] = std::move(array);
    }
    const auto raw = outputs->multiArray("encoded_output");
    if (!raw) throw ASRError::processingFailed("Missing encoder output");
    const auto encoded = ModelOutputArrays::float32(raw, "encoded_output");

    // The decoder keeps its state when it fails, so nothing below changes before it succeeds.
    const std::int64_t validOutputLen = StreamingChunkSizes::validOutputLen(chunkSize_);
    const DecodeResult decoded = models_->rnntDecoder->decodeWithEOU(encoded, 0, 0, validOutputLen);

    for (std::size_t k = 0; k < Caches::count; ++k) {
        // A backed output is its spare: the old array becomes the spare for the next chunk.
        if (caches_->spare[k] && next[k] == caches_->spare[k]) caches_->spare[k] = caches_->current[k];
        caches_->current[k] = std::move(next[k]);
    }
    // Chunks are appended end to end without a separator. finish leaves this buffer alone; only a
    // stream reset empties it.
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    const auto& ids = decoded.tokenIds;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), ids.begin(), ids.end());
    for (const std::int64_t id : ids) {
        auto piece = models_->tokenizer->piece(id);
        // The placeholder keeps this list as long as the id list when the vocabulary has no piece
        // for an id.
        accumulatedRawTokenStrings_.push_back(piece ? std::move(*piece) : "<id:" + std::to_string(id) + ">");
    }
    const std::int64_t frameMs = StreamingChunkSizes::frameDurationMs(chunkSize_);
    for (const std::int64_t frame : decoded.tokenFrames) {
        // Decoder frames count from the start of the chunk, so the frames of earlier chunks are
        // added. With 4 valid frames of 80 ms, frame 1 after three chunks is at (3 × 4 + 1) × 80 =
        // 1,040 ms.
        accumulatedTokenTimestampsMs_.push_back((processedChunks_ * validOutputLen + frame) * frameMs);
    }

    ChunkOutcome outcome;
    // A partial is owed only by a chunk with tokens and an utterance end only by one without, so
    // no chunk owes both.
    if (!ids.empty()) owePartialLocked(outcome);
    // Adds the shift, not the chunk length, so audio shared by overlapping chunks is counted once.
    totalSamplesProcessed_ += StreamingChunkSizes::shiftSamples(chunkSize_);

    // The end-of-utterance token opens the debounce window; the chunks that close it need only
    // decode nothing. Any decoded text cancels a pending end.
    const std::int64_t now = totalSamplesProcessed_;
    if (!ids.empty()) {
        eouFirstDetectedAt_.reset();
    } else {
        // Keeps the first position, so a repeated end token does not restart the window.
        if (decoded.eouDetected && !eouFirstDetectedAt_) eouFirstDetectedAt_ = now;
        // Tested once per chunk, so confirmation falls on a chunk boundary. With 1,280 ms and a
        // window opened at sample 32,000, the first empty chunk reaching sample 52,480 or later
        // confirms. A debounce of 0 confirms at once, as 0 >= 0.
        if (eouFirstDetectedAt_ && !eouDetected_ && milliseconds(now - *eouFirstDetectedAt_) >= eouDebounceMs_) {
            // Stays set until the stream is reset, even if more text follows, so later end tokens
            // confirm nothing new.
            eouDetected_ = true;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" +
                         std::to_string(milliseconds(now)) + "ms)");
            accumulatedEouTimestampsMs_.push_back(milliseconds(now));
            // The pointer to eouCallback_ holds until notifyLocked runs because setEouCallback
            // needs the same lock. The end is latched and timed even when no callback is set.
            if (eouCallback_) outcome.calls.push_back({&eouCallback_, transcriptLocked()});
        }
    }
    // Comes last because the token times and the log line above need the index of this chunk,
    // counted from 0.
    ++processedChunks_;
    return outcome;
}

const Tokenizer* StreamingEouAsrManager::tokenizerLocked() const {
    // Valid only while the lock is held, since a load or cleanup may replace models_.
    return models_ ? models_->tokenizer.get() : nullptr;
}

// ---- Callbacks and results ---------------------------------------------------------------

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    refuseReentry("setEouCallback");
    std::lock_guard lock(mutex_);
    // An empty callback switches the report off, as decodeChunkLocked tests it before queuing a
    // call.
    eouCallback_ = std::move(callback);
}

// Returns a copy taken under the lock. A chunk decoded between this call and getRawTokenStrings
// can make the two lists differ in length.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    refuseReentry("getTokenTimestampsMs");
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    refuseReentry("getRawTokenStrings");
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    refuseReentry("getEouTimestampsMs");
    std::lock_guard lock(mutex_);
    // Holds at most one entry, because the latch blocks a second confirmation until a reset, which
    // also empties the list.
    return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    refuseReentry("saveDebugFeatures");
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    JsonNumbers::write(json, "mel_features", debugFeatureBuffer_);
    json["count"] = debugFeatureBuffer_.size();
    // The whole text is built before the file is opened, so a failure here does not truncate an
    // existing file.
    const std::string text = json.dump(2);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the last buffered bytes, so the check below also catches a write that fails
    // only at that point.
    out.close();
    if (!out) {
        throw fs::filesystem_error("cannot write the debug features", file, std::make_error_code(std::errc::io_error));
    }
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

}  // namespace sonwright
