#pragma once
// The front door of PocketTTS speech synthesis: one language pack, initialised once, that
// speaks text with a built-in voice (by name) or a cloned voice (its data).
//
//     PocketTtsManager manager("alba", PocketTtsLanguage::german);
//     manager.initialize();                                   // downloads and loads the pack
//     auto wav = manager.synthesize("Guten Tag.");            // WAV bytes, 24 kHz mono
//     auto frames = manager.synthesizeStreaming("Guten Tag.");
//     while (auto frame = frames.next()) play(frame->samples);
//     auto session = manager.makeSession();                   // text piece by piece
//     auto voice = manager.cloneVoice(referenceWav);          // works before initialize() too
//
// The manager holds no models: its model store downloads and loads them, and every synthesis
// runs the synthesizer with that store bound. The synthesis roads need initialize() (else
// PocketTTSError modelNotFound "PocketTTS model not initialized", with nothing logged);
// cleanup() only clears that flag, so initialize() makes the manager usable again without
// reloading. Only the session roads take a seed; the others draw a fresh one every call.
// Errors of the store, synthesizer, voice cloner and file system pass through unchanged.
//
// Thread-safe: the flag and the default voice are read at the start of each call, which then
// runs without holding the manager; streams and sessions outlive the call that made them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLRuntimeCapabilities.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/pockettts/PocketTtsComputeUnits.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"
#include "sonwright/download/PocketTtsPrecision.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

class PocketTtsModelStore;
class PocketTtsSession;

class PocketTtsManager {
public:
    // Creates the model store (`directory` none: the synthesis cache); reads nothing.
    // `capabilities` are the runtime's, which decide whether `aneState` can run.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaultUnits(),
                              coreml::MLRuntimeCapabilities capabilities = coreml::MLRuntimeCapabilities::current());
    ~PocketTtsManager();
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    PocketTtsLanguage language() const noexcept { return language_; }
    bool isAvailable() const;

    // Loads the store (downloading what is missing), then logs "PocketTtsManager initialized".
    // A failure leaves the manager as it was.
    void initialize();

    // WAV bytes of the whole text; no voice: the default voice.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        std::string_view text, std::optional<std::string> voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature, bool deEss = true,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // The frames as they are generated. Fails at the call when not initialised, when the
    // voice cannot be resolved or when the setup fails; generation errors end the stream.
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // A started session (see PocketTtsSession); the voice name is resolved first.
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);

    // Removes an existing file at `outputFile` (before the initialisation check), speaks the
    // text as synthesize() does, writes the WAV bytes and logs "Saved synthesized audio to: "
    // with the file name only.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                          std::optional<std::string> voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // The voice used when a call names none; not checked until a synthesis uses it.
    void setDefaultVoice(std::string voice);
    // Makes the synthesis roads refuse until the next initialize(); the loaded models stay,
    // and streams and sessions already handed out keep running.
    void cleanup();

    // Whether a Mimi encoder already lies beside the loaded pack (false before initialize()).
    bool isVoiceCloningAvailable() const;
    // A cloned voice from an audio file or 24 kHz mono samples; the encoder is fetched and
    // loaded on first use. No initialize() needed.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    // cloneVoice(audioFile), saved to `voiceFile`; a failed save drops the clone.
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    // Cloned-voice files (see PocketTtsVoiceCloner::saveVoice and loadVoice).
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& voiceFile) const;
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& voiceFile) const;

private:
    // The voice to use: `voice`, else the default. Throws when not initialised.
    std::string checkedVoice(const std::optional<std::string>& voice) const;
    void requireInitialized() const;

    const AppLogger logger_{"PocketTtsManager"};
    const std::unique_ptr<PocketTtsModelStore> modelStore_;
    const PocketTtsLanguage language_;

    mutable std::mutex mutex_;  // guards the fields below
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonwright
