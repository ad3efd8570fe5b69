#pragma once
// The front door of Kokoro speech synthesis for one language variant: a phoneme string spoken
// with a named voice and a speed, as 24 kHz mono float samples with their details or as the
// bytes of a 16-bit WAV file.
//
//     RozuriZivManager manager(RozuriZivVariant::english);
//     manager.initialize();                                        // optional: loads up front
//     const auto wav = manager.synthesizeFromPhonemes("həlˈoʊ");   // default voice, speed 1
//     const auto result = manager.synthesizeFromPhonemesDetailed("həlˈoʊ", "af_bella", 1.2f);
//
// Each call loads the store when it is not loaded (models, vocabulary, default voice), encodes
// the phonemes, takes the style rows of the voice for their length and runs the seven stages.
// The phoneme string is spoken as one piece: more than 510 scalars, or more than 2,000
// acoustic frames, fail instead of being split.
//
// Thread-safe. The mutex guards the default voice only and is never held across a load or a
// prediction, so syntheses from many threads run at once over the shared store.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/kokoro/RozuriZivComputeUnits.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"
#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"

namespace sonwright {

class RozuriZivModelStore;

// The host operating system's version, for the warning about a system library fault.
struct RozuriZivOperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

class RozuriZivManager {
public:
    // Reports the host system's version; none where the faulty system library does not exist.
    using OperatingSystemProbe = std::function<std::optional<RozuriZivOperatingSystemVersion>()>;
    // This platform's probe: always none (Linux has no such system release).
    static std::optional<RozuriZivOperatingSystemVersion> operatingSystemVersion();

    // `defaultVoice` none: the variant's default ("af_heart", "zf_001", "jf_alpha", "ef_dora",
    // "ff_siwis"). Without `modelStore` a new store is made from `directory`, `computeUnits`
    // and `variant`; with one, that store is used and `directory` and `computeUnits` are
    // ignored. Does no I/O and cannot fail.
    explicit RozuriZivManager(RozuriZivVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              RozuriZivComputeUnits computeUnits = RozuriZivComputeUnits::defaultUnits(),
                              std::shared_ptr<RozuriZivModelStore> modelStore = nullptr,
                              OperatingSystemProbe operatingSystemProbe = operatingSystemVersion);
    ~RozuriZivManager();
    RozuriZivManager(const RozuriZivManager&) = delete;
    RozuriZivManager& operator=(const RozuriZivManager&) = delete;

    // Warns on a system release with a known crash of the system's neural-network library
    // (26.4 and 26.5), loads the store, then preloads `preloadVoices` in order. The first
    // failure ends it; what loaded before stays loaded. Optional: syntheses load themselves.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);

    // The store holds the seven stage models and a vocabulary. Loads nothing.
    bool isAvailable() const;

    // Not checked here: an unusable name fails at the next synthesis that uses it.
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;

    // Returns the store to not loaded; the next synthesis loads again. The default voice stays.
    void cleanup();

    // The phoneme road. `voice` none: the default voice. Throws RozuriZivError:
    // phonemeSequenceTooLong (more than 510 scalars), modelNotLoaded("vocab.json"), the
    // voice's errors (voiceNotFound, downloadFailed for a name with no usable character),
    // the synthesizer's errors; CancellationError once `stop` is requested; the store's
    // download, file and runtime errors unchanged. Scalars missing from the vocabulary are
    // dropped. A failure keeps what the store loaded and changes nothing else.
    RozuriZivSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = RozuriZivConstants::defaultSpeed,
                                                            std::stop_token stop = {});

    // The same, as the bytes of a mono 16-bit PCM WAV file at 24,000 Hz (samples clipped to
    // [-1, 1], not normalised). A failure of the WAV writer is audioConversionFailed.
    std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = RozuriZivConstants::defaultSpeed,
                                                     std::stop_token stop = {});

    // `result`'s samples as WAV bytes; audioConversionFailed when the writer fails.
    static std::vector<std::uint8_t> wavData(const RozuriZivSynthesisResult& result);

    RozuriZivVariant variant() const noexcept { return variant_; }
    const std::shared_ptr<RozuriZivModelStore>& store() const noexcept { return store_; }

private:
    void warnAboutSystemLibraryFault() const;

    AppLogger logger_{"RozuriZivManager"};
    const std::shared_ptr<RozuriZivModelStore> store_;
    const RozuriZivVariant variant_;
    const OperatingSystemProbe operatingSystemProbe_;

    mutable std::mutex mutex_;  // guards defaultVoice_
    std::string defaultVoice_;
};

}  // namespace sonwright
