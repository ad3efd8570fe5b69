#pragma once
// The front door of StyleTTS2 speech synthesis: English text, IPA phonemes or symbol ids
// spoken in the voice of a reference recording, as mono float samples at 24 kHz.
//
//     auto manager = StyleTTS2Manager::downloadAndCreate();
//     auto samples = manager->synthesize("Hello there.", "voice.wav");
//
// initialize() fetches what is missing into the synthesis cache (the stage models, the
// grapheme-to-phoneme files and the English lexicon) and loads the stage models. Text is
// phonemized (lexicon first, the shared neural model for unknown words), cut into phoneme
// chunks of at most 255 characters, and each chunk runs through the stage pipeline with the
// same reference style and seed; the chunks are joined end to end.
//
// Thread-safe: initialize() and cleanup() are serialised by a lock; a synthesis works on the
// objects that were in place when it started, so cleanup() never pulls a model from under it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MelExtractor.hpp"

namespace sonwright {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    // Loads nothing. `directory` none selects the synthesis cache's models root.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    ~StyleTTS2Manager();
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager over `cacheDirectory`, initialized; initialize()'s errors pass through.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // Does nothing once ready. Otherwise: a new model store loaded (downloading when
    // needed), the grapheme-to-phoneme files and the lexicon file ensured, the shared neural
    // model loaded, this manager's own lexicon read (a lexicon that cannot be fetched or read
    // only warns and leaves the lexicons empty), then the phonemizer, mel extractor and
    // pipeline. Throws the store's, downloader's and neural model's errors; the manager is
    // then not ready.
    void initialize();

    bool isAvailable() const;

    // English text. Throws notInitialized, the phonemizer's errors, unsupportedReferenceAudio
    // (unreadable audio, or "reference audio at <file name> yielded 0 mel frames") and the
    // pipeline's errors; a failing chunk drops the chunks before it.
    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // IPA encoded as one sequence after the pad id; not chunked.
    std::vector<float> synthesizeIPA(const std::string& ipa, const std::filesystem::path& referenceAudio,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Symbol ids used unchanged (no pad added).
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Symbol ids with a reference mel from referenceMel(from:).
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);

    // The reference mel of an audio file, for reuse; zero frames are returned as they are.
    // Throws notInitialized and unsupportedReferenceAudio.
    StyleTTS2Mel referenceMel(const std::filesystem::path& referenceAudio) const;

    // Unloads the models and drops the pipeline; initialize() may follow.
    void cleanup();

private:
    struct Parts {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    // The current parts; notInitialized when the manager is not ready.
    Parts ready() const;
    // The mel of a reference file, refusing a mel without frames.
    static StyleTTS2Mel framedReferenceMel(const StyleTTS2MelExtractor& extractor,
                                           const std::filesystem::path& referenceAudio);

    AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    Parts parts_;
};

}  // namespace sonwright
