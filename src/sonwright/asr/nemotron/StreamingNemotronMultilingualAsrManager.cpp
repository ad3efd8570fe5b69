/*
 * Manages the settings and the per-stream state of a multilingual recogniser: caches, decoder
 * state, prompt id, language and the optional forced prefix. Public methods take the lock and do
 * their work directly or through a method ending in Locked, which expects the lock to be held
 * already. A reset clears the buffers, builds a new stream state and then, if the forced prefix is
 * on, feeds the language tag through the decoder so that decoding starts as if the tag had just
 * been emitted.
 */
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Builds the state of a stream that has heard nothing: new caches, zeroed decoder arrays and the
// blank as last token. The encoderState argument is kept only when encoder is null or declares no
// states; otherwise a new state replaces it.
NemotronMultilingualStreamState NemotronMultilingualStreamState::fresh(
    const NemotronMultilingualStreamingConfig& config, const coreml::MLModel* encoder,
    std::shared_ptr<coreml::MLState> encoderState) {
    // Everything is made before anything is stored: a failure changes nothing.
    NemotronMultilingualStreamState state;
    // The third shape, {1}, is the one-element array that holds the cache length.
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The encoder counts a fresh stream's cache from 1, not 0.
    caches.len->dataAs<std::int32_t>()[0] = 1;
    state.cacheChannel = std::move(caches.channel);
    state.cacheTime = std::move(caches.time);
    state.cacheLen = std::move(caches.len);
    const bool stateful = encoder != nullptr && !encoder->modelDescription().states.empty();
    state.encoderState = stateful ? encoder->makeState() : std::move(encoderState);
    // hState and cState have the same shape but are separate arrays, since the decoder takes and
    // returns them as two features.
    const std::vector<std::int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    state.cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // A loaded configuration is validated: its blank id fits in 32 bits.
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);
    return state;
}

// Puts the blank rescue back to its start. It runs whenever the stream state is replaced, so that
// no open span or frame position of the old stream is applied to the new one. The two blank
// counters in the statistics go back to 0 as well.
void StreamingNemotronMultilingualAsrManager::Fields::resetRescueState() {
    rescueFrameCursor = 0;
    rescueSpanStartFrame = 0;
    rescueSpanLastSpeechFrame = 0;
    rescueSpanSpeechWindows = 0;
    rescueSpanPreRollFrames = 0;
    rescueSilentWindowRun = 0;
    statistics.detectedBlankSpanCount = 0;
    statistics.blankRescueCount = 0;
    rescueSpanOpen = false;
    rescueSpanOverflowed = false;
    inBlankRescue = false;
    rescueSpanAudio.clear();
    rescuePreRollTail.clear();
}

// The set is built on the first call and lives until the program ends, so the reference may be
// kept.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Loads no model. The last token and the prompt id are taken from the default configuration, so
// they agree with it until a load replaces all three.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<coreml::MLModelConfiguration> configuration)
    : fields_(std::make_unique<Fields>()) {
    fields_->mlConfiguration = configuration.value_or(
        MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine));
    fields_->stream.lastToken = static_cast<std::int32_t>(fields_->config.blankIdx);
    fields_->currentPromptId = static_cast<std::int32_t>(fields_->config.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// Throws when the calling thread already holds the mutex, as it does inside a partial callback,
// where waiting would never end. For the same reason a method that holds the lock must call the
// Locked variants and not the public ones. The result has to be kept in a variable, or the lock is
// released at once.
std::unique_lock<platform::OwnedMutex> StreamingNemotronMultilingualAsrManager::lock(const char* operation) const {
    if (mutex_.heldByCurrentThread()) {
        throw ASRError::processingFailed(std::string("StreamingNemotronMultilingualAsrManager.") + operation +
                                         " was called from inside its partial callback; call it after the callback "
                                         "has returned");
    }
    return std::unique_lock(mutex_);
}

// ---- Language and prompt -------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    const auto held = lock("setPartialCallback");
    fields_->partialCallback = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(std::optional<std::string> language) {
    const auto held = lock("setLanguage");
    // Looked up before anything is stored, so if this throws, the earlier prompt and language
    // stay.
    const std::int64_t id = fields_->config.promptId(language);
    // A loaded configuration is validated, so its prompt ids fit; the defaults do too.
    fields_->currentPromptId = static_cast<std::int32_t>(id);
    fields_->currentLanguageCode = language;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    if (!fields_->useForcedPrefix) return;
    // A failed seeding is only logged: the new prompt id and language stay in force. Without a
    // language there is no tag, and the call returns without touching the decoder.
    try {
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Turning it on seeds the current stream at once. Turning it off does not take back a tag already
// fed; the decoder state keeps it until the states are reset.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const auto held = lock("setForcedPrefix");
    fields_->useForcedPrefix = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (!enabled) return;
    try {
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const auto held = lock("forcedPrefixEnabled");
    return fields_->useForcedPrefix;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    const auto held = lock("setPromptId");
    // Checked before the narrowing cast, which would otherwise change the value: 2147483647 is
    // accepted, 2147483648 is refused. The current language code is left alone, so a forced prefix
    // still follows setLanguage.
    if (promptId < std::numeric_limits<std::int32_t>::min() || promptId > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Prompt id " + std::to_string(promptId) +
                                         " does not fit in 32 bits; the prompt stays " +
                                         std::to_string(fields_->currentPromptId));
    }
    fields_->currentPromptId = static_cast<std::int32_t>(promptId);
}

std::int32_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const auto held = lock("promptId");
    return fields_->currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const auto held = lock("detectedLanguage");
    // Empty until a language has been recorded or forced since the last reset.
    return fields_->firstDetectedLanguage;
}

void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(std::string language) {
    const auto held = lock("recordDetectedLanguage");
    // The first language wins until a reset. A successful forced prefix fills the same field, so a
    // language recorded after it is ignored.
    if (!fields_->firstDetectedLanguage) fields_->firstDetectedLanguage = std::move(language);
}

// ---- Stream state --------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    // Unlike setLanguage and setForcedPrefix, this lets an exception from the decoder reach the
    // caller.
    const auto held = lock("applyForcedPrefixIfNeeded");
    applyForcedPrefixLocked();
}

// Runs one decoder step with the language tag as input and stores the resulting state, with the
// tag as last token. The step starts from the current state, so in the middle of a stream it
// advances that state instead of starting afresh. The caller holds the lock.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    Fields& f = *fields_;
    auto& stream = f.stream;
    // The tag is fed to the bare prediction network: fused models alone cannot be seeded.
    if (!f.useForcedPrefix || !f.currentLanguageCode || !f.models.tokenizer || !f.models.decoder || !stream.hState ||
        !stream.cState) {
        return;
    }
    const std::string& code = *f.currentLanguageCode;
    const auto tag = f.models.tokenizer->langTagTokenId(code);
    // Tag ids are token ids; one beyond 32 bits cannot be fed to the network.
    if (!tag || *tag < 0 || *tag > std::numeric_limits<std::int32_t>::max()) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    const auto tagId = static_cast<std::int32_t>(*tag);
    // Fresh token arrays: the seeding runs outside any decode step.
    const auto tokens = f.models.tokenInputs(tagId, true);
    const coreml::MLDictionaryFeatureProvider inputs{{"token", tokens.first},
                                                     {"token_length", tokens.second},
                                                     {"h_in", stream.hState},
                                                     {"c_in", stream.cState}};
    // This may throw, but nothing in the stream has been changed by then.
    const auto outputs = f.models.decoder->prediction(inputs);
    auto h = outputs->multiArray("h_out");
    auto c = outputs->multiArray("c_out");
    // Both outputs are checked before either is stored, so that h, c and the last token always
    // come from the same step.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    stream.hState = std::move(h);
    stream.cState = std::move(c);
    stream.lastToken = tagId;
    if (!f.firstDetectedLanguage) f.firstDetectedLanguage = code;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) + " for " + code);
}

// Replaces just the stream and rescue state: buffered audio, collected tokens and the detected
// language stay. Exceptions reach the caller, whereas reset logs them.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    const auto held = lock("resetStates");
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    Fields& f = *fields_;
    // The new state is complete before it is assigned, so an exception leaves the old stream and
    // the rescue state in place. The present encoder state is passed along for an encoder that
    // declares no states of its own.
    f.stream = NemotronMultilingualStreamState::fresh(f.config, f.models.encoder.get(), f.stream.encoderState);
    f.resetRescueState();
}

void StreamingNemotronMultilingualAsrManager::reset() {
    const auto held = lock("reset");
    resetLocked();
}

// Prepares for new audio but keeps the models, the prompt id, the chosen language and the
// vocabulary terms. The caller holds the lock.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    Fields& f = *fields_;
    f.audioBuffer.clear();
    // The offset refers to positions in audioBuffer, so the two are cleared together.
    f.audioBufferOffset = 0;
    f.accumulatedTokenIds.clear();
    f.accumulatedTokenTimings.clear();
    f.lastFinishTokenTimings.clear();
    f.processedChunks = 0;
    f.absoluteFrameBase = 0;
    // Cleared before the seeding below, which may set it again to the forced language.
    f.firstDetectedLanguage.reset();
    // Text of the previous stream must not count as the beginning of a term in the next one.
    if (f.vocabularyBias) f.vocabularyBias->resetMatchState();
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    if (!f.useForcedPrefix) return;
    try {
        // Has to follow the state reset, which zeroes the decoder arrays and sets the last token
        // to blank and would wipe out the seed.
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    const auto held = lock("cleanup");
    // Comes first because it creates new caches and decoder arrays, which the lines below then
    // release.
    resetLocked();
    auto& models = fields_->models;
    models.melExtractor.reset();
    models.prefetchMelExtractor.reset();
    // This drops only this recogniser's reference; a model that a shared set or another recogniser
    // also holds stays loaded.
    models.encoder.reset();
    models.decoder.reset();
    models.joint.reset();
    models.tokenizer.reset();
    auto& stream = fields_->stream;
    stream.cacheChannel.reset();
    stream.cacheTime.reset();
    stream.cacheLen.reset();
    stream.melCache.reset();
    // Without these arrays a later forced prefix returns early instead of running the decoder.
    stream.hState.reset();
    stream.cState.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// ---- Readable state ------------------------------------------------------------------------

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    // Returns a copy made under the lock, so the caller's value does not follow later loads.
    const auto held = lock("config");
    return fields_->config;
}

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    const auto held = lock("mlConfiguration");
    return fields_->mlConfiguration;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
    const auto held = lock("statistics");
    // Also a copy; the two blank counters in it start again from 0 at each successful state reset.
    return fields_->statistics;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    const auto held = lock("appendTerminalPunctuation");
    return fields_->appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    // Waits for any call that holds the lock, so the flag does not change in the middle of one.
    const auto held = lock("setAppendTerminalPunctuation");
    fields_->appendTerminalPunctuation = enabled;
}

}  // namespace sonwright
