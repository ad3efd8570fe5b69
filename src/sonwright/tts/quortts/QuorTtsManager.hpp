#pragma once
// The front door of QuorTts voice-cloning synthesis: speaks text in the voice of a short
// prompt recording whose transcript is known, as 48 kHz mono samples.
//
//     auto manager = QuorTtsManager::downloadAndCreate();
//     auto result = manager->synthesize("Hello there.", "prompt.wav", "What the prompt says.");
//
// Three roads lead to the synthesizer: English text (normalized and read by the QuorTts G2P,
// built on the first text request from the library's resource folder and kept), phoneme
// strings (mapped to ids by the loaded tokenizer) and token ids. The prompt file is read at
// 24 kHz mono.
//
// Thread-safe: only state changes run under the manager's lock; downloads, loading, the text
// front end (an immutable converter once built) and synthesis run outside it, so several
// requests may read text and synthesize at once. Of two initialize() calls that overlap, the
// one that finishes last stays in place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/quortts/QuorTtsConstants.hpp"
#include "sonwright/tts/quortts/QuorTtsSynthesizer.hpp"

namespace sonwright {

class QuorTtsG2p;
class QuorTtsModelStore;

class QuorTtsManager {
public:
    // Stores the values only. No directory means the synthesis cache; no variant the default
    // of ModelNames::QuorTts ("gpu" unless SONWRIGHT_QUORTTS_VARIANT says "ane").
    explicit QuorTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                            std::optional<std::string> variant = std::nullopt,
                            std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~QuorTtsManager();
    QuorTtsManager(const QuorTtsManager&) = delete;
    QuorTtsManager& operator=(const QuorTtsManager&) = delete;

    // A manager, initialized; initialize()'s errors pass through and no manager is returned.
    static std::unique_ptr<QuorTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt, std::optional<std::string> variant = std::nullopt,
        std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    // Downloads what the cache lacks and loads the models; returns at once when ready. The
    // store's errors pass through and leave the manager as it was.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const;

    // English text and its prompt's transcript through the G2P (its errors pass through).
    QuorTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                      std::string_view promptText, float speed = QuorTtsConstants::defaultSpeed,
                                      std::uint64_t seed = QuorTtsConstants::defaultSeed);
    // Phoneme strings, one token per Unicode scalar; unknown symbols are skipped and logged.
    QuorTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                              std::string_view promptPhonemes,
                                              float speed = QuorTtsConstants::defaultSpeed,
                                              std::uint64_t seed = QuorTtsConstants::defaultSeed);
    QuorTtsSynthesisResult synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                              const std::filesystem::path& promptAudio,
                                              std::span<const std::int64_t> promptTokenIds,
                                              float speed = QuorTtsConstants::defaultSpeed,
                                              std::uint64_t seed = QuorTtsConstants::defaultSeed);
    // Every road throws QuorTtsError: notInitialized ("QuorTTS is not initialized. Call
    // initialize() first.") before initialize() or after cleanup(), invalidPromptAudio
    // ("cannot load <path>: <reason>") for a prompt file that cannot be read, and the
    // synthesizer's errors.

    // The English front end, built on first use and kept, cleanup() included. A failed build
    // (QuorTtsError tokenizerFailed, e.g. "bundled G2P resources missing") keeps nothing. Two
    // first requests at once may both build it; the first to finish is kept.
    std::shared_ptr<const QuorTtsG2p> englishG2p();

    // Unloads the models; initialize() may follow.
    void cleanup();

private:
    std::shared_ptr<QuorTtsModelStore> loadedStore() const;
    std::shared_ptr<const QuorTtsSynthesizer> loadedSynthesizer() const;
    QuorTtsSynthesisResult speak(std::span<const std::int64_t> promptTokenIds,
                                 std::span<const std::int64_t> textTokenIds, const std::filesystem::path& promptAudio,
                                 float speed, std::uint64_t seed) const;

    AppLogger logger_{"QuorTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;
    std::shared_ptr<QuorTtsModelStore> store_;
    std::shared_ptr<const QuorTtsSynthesizer> synthesizer_;
    std::shared_ptr<const QuorTtsG2p> g2p_;
};

}  // namespace sonwright
