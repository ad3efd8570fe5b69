#pragma once
// The front door of Cadenzo speech synthesis: English text or IPA phoneme text spoken by one
// of two model sizes, as mono float samples at 24 kHz.
//
//     auto manager = CadenzoManager::downloadAndCreate(CadenzoVariant::micro);
//     auto samples = manager->synthesize("Hello there.", 7);
//
// initialize() fetches the variant's models when missing and loads the encoder; the
// synthesizer models load on first need. English text goes through the StyleTTS2 phonemizer
// with this manager's own lexicon filtered to Cadenzo's symbols; if that front end cannot be
// prepared, initialize() still succeeds (with a warning) and IPA keeps working. Phoneme text
// is cut into chunks of at most 240 characters, chunk i is spoken with seed noiseSeed + i,
// and the chunks are joined with a pause chosen by the punctuation ending the one before.
//
// Thread-safe: initialize() and cleanup() are serialised by a lock; a synthesis works on the
// objects in place when it started (after cleanup() its next chunk fails notInitialized).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/cadenzo/CadenzoConstants.hpp"

namespace sonwright {

class CadenzoModelStore;
class CadenzoSynthesizer;
class StyleTTS2Phonemizer;

class CadenzoManager {
public:
    static constexpr int sampleRate = CadenzoConstants::sampleRate;

    explicit CadenzoManager(CadenzoVariant variant = CadenzoVariant::micro,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                            float noiseScale = CadenzoConstants::defaultNoiseScale,
                            float speed = CadenzoConstants::defaultSpeed);
    ~CadenzoManager();
    CadenzoManager(const CadenzoManager&) = delete;
    CadenzoManager& operator=(const CadenzoManager&) = delete;

    // A manager with the default noise scale and speed, initialized; initialize()'s errors
    // pass through.
    static std::unique_ptr<CadenzoManager> downloadAndCreate(
        CadenzoVariant variant = CadenzoVariant::micro, std::optional<std::filesystem::path> directory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // Does nothing once ready. Throws the store's errors (the manager keeps nothing then);
    // an English front-end failure only warns and leaves a phonemizer with empty lexicons.
    void initialize();

    bool isAvailable() const;

    // English text through the phonemizer (its failure: phonemizationFailed), then as IPA.
    std::vector<float> synthesize(std::string_view text, std::uint64_t noiseSeed = 0);
    // Throws notInitialized, inputProcessingFailed ("no speakable phonemes in input", "synthesis
    // produced no audio") and the chunks' errors; a failing chunk drops the audio before it.
    std::vector<float> synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed = 0);

    // Unloads every model and drops the front end; initialize() may follow.
    void cleanup();

    // The silence after a chunk, from its last character once spaces and tabs are trimmed:
    // "?" 6720, "!" 5760, "." 5280, ";" 3840, ":" 3120, "," 2160, anything else 1920.
    static int pauseSamples(std::string_view chunk);

private:
    AppLogger logger_{"CadenzoManager"};
    CadenzoVariant variant_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    float noiseScale_;
    float speed_;

    mutable std::mutex mutex_;
    std::shared_ptr<CadenzoModelStore> store_;
    std::shared_ptr<const CadenzoSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace sonwright
