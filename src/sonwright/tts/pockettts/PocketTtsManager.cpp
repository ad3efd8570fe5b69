/*
 * Checks that the manager is ready, settles which voice to use and runs the synthesizer with this
 * manager's model store bound. Each speech or session call takes the mutex just long enough to
 * read the flag and, for named voices, copy the name; the synthesis itself then runs unlocked
 * inside Synth::withModelStore. Those calls need a successful initialize() first. Cloning and
 * voice files never look at the flag: they go straight to the store or to the voice cloner.
 */
#include "sonwright/tts/pockettts/PocketTtsManager.hpp"

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceCloner.hpp"

namespace fs = std::filesystem;

namespace sonwright {

using Synth = PocketTtsSynthesizer;

// The language goes to the store, which picks the pack by it, and is also kept here because the
// synthesizer takes it as an argument on every call.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits,
                                   coreml::MLRuntimeCapabilities capabilities)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        computeUnits, capabilities)),
      language_(language),
      defaultVoice_(std::move(defaultVoice)) {}

// Defined here because the header only forward-declares PocketTtsModelStore, and unique_ptr needs
// the complete type to delete it.
PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // The store returns at once when it is loaded, so a manager after cleanup() reloads nothing.
    modelStore_->loadIfNeeded();
    {
        // Reached only when the load returned without throwing. The mutex is taken this late so
        // that isAvailable() and setDefaultVoice() do not wait for a download.
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// For the calls that bring their own voice data and so have no use for the default voice.
void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Reads the flag and the default voice under one lock and returns a copy, so a later
// setDefaultVoice() cannot change the voice of a call already running. With the default "alba", no
// voice gives "alba"; a name that is given is used as it stands, even an empty one.
std::string PocketTtsManager::checkedVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice.value_or(defaultVoice_);
}

// The initialisation check and the choice of voice happen in synthesizeDetailed(); this keeps only
// the audio of its result.
std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    requireInitialized();
    // The nullopt argument is the seed, left open so that each call draws its own. The lambda may
    // borrow the arguments by reference because its result is used before this method returns.
    return Synth::withModelStore(*modelStore_, [&] {
               return Synth::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                        language_);
           })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           std::optional<std::string> voice,
                                                                           float temperature, bool deEss,
                                                                           int maxTokensPerChunk) {
    // Settled before the store is bound, so an uninitialised manager throws without reaching the
    // synthesizer.
    const auto name = checkedVoice(voice);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice,
                                                           float temperature, int maxTokensPerChunk) {
    const auto name = checkedVoice(voice);
    // The binding covers the setup of the stream; the caller pulls the frames after this method
    // has returned.
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, int maxTokensPerChunk) {
    requireInitialized();
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const auto name = checkedVoice(voice);
    // Sessions start from voice data, so the name is looked up first, which may download the
    // voice. The shared pointer keeps the data alive while the session is made, even if the
    // store's cache entry is replaced meanwhile.
    const auto voiceData = modelStore_->voiceData(name);
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(*voiceData, temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireInitialized();
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputFile,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    // An earlier file goes first, so a failed synthesis never leaves old audio under the name.
    fs::remove(outputFile);
    const auto wav = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    // The writer takes a string. Building it from the byte range, not from a C string, keeps the
    // zero bytes that WAV data contains.
    AssetDownloader::defaultDataWriter(std::string(wav.begin(), wav.end()), outputFile);
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

// Takes effect from the next call that names no voice; calls under way hold their own copy from
// checkedVoice().
void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    // The store's cloneVoice() throws when no encoder is loaded, so this has to come first. It
    // returns at once when the encoder is already there.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& voiceFile) {
    // Cloning comes before the save, so `voiceFile` is not touched when the encoder or the cloning
    // fails.
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& voiceFile) const {
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& voiceFile) const {
    return PocketTtsVoiceCloner::loadVoice(voiceFile);
}

}  // namespace sonwright
