#pragma once
// The front door of Kokoro speech synthesis for one language variant: a text (or a phoneme
// string) spoken with a named voice and a speed, as 24 kHz mono float samples with their
// details or as the bytes of a 16-bit WAV file.
//
//     RozuriZivManager manager(RozuriZivVariant::english);
//     manager.initialize();                                        // optional: loads up front
//     const auto wav = manager.synthesize("Hello there!");         // default voice, speed 1
//     const auto result = manager.synthesizeDetailed("Hello there!", "af_bella", 1.2f);
//     const auto direct = manager.synthesizeFromPhonemes("həlˈoʊ");
//
// The text road normalises the text for its language (the finite-state normalizer; English
// also its rule passes), converts it with the variant's front end (English phonemizer over the
// pronunciation lexicon and the neural G2P model, Mandarin pipeline, Japanese, Spanish or
// French converter) and speaks the phonemes on the phoneme road. Mandarin text without Han
// characters and Japanese text written only in Latin, IPA and punctuation characters are taken
// as phonemes already.
//
// The phoneme road loads the store when it is not loaded (models, vocabulary, default voice),
// encodes the phonemes, takes the style rows of the voice for their length and runs the seven
// stages. A text is spoken as one piece: more than 510 phoneme scalars, or more than 2,000
// acoustic frames, fail instead of being split.
//
// Thread-safe. The mutex guards the default voice, the English custom lexicon and the cached
// English phonemizer, and is never held across a load, a conversion or a prediction, so
// syntheses from many threads run at once over the shared store.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/kokoro/RozuriZivComputeUnits.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"
#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"

namespace sonwright {

class LexiconAssetCache;
class MandarinCustomLexicon;
class RozuriZivEnglishPhonemizer;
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
    // (26.4 and 26.5), loads the store, prepares the variant's front end (English: the neural
    // G2P models, loaded, and the pronunciation lexicon; Spanish: the exception lexicon;
    // French: the phonemizer and the multilingual G2P models), then preloads `preloadVoices`
    // in order. The first failure ends it; what loaded before stays loaded. Optional: syntheses
    // load themselves.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);

    // The store holds the seven stage models and a vocabulary. Loads nothing.
    bool isAvailable() const;

    // Not checked here: an unusable name fails at the next synthesis that uses it.
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;

    // Returns the store to not loaded and drops the English phonemizer; the next synthesis
    // loads again. The default voice, the custom lexicons and the loaded English lexicon stay.
    void cleanup();

    // ---- The text road ---------------------------------------------------------------------

    // What the front end made of a text: the normalised text (none when the text was taken as
    // phonemes) and the phoneme string.
    struct FrontendResolution {
        std::optional<std::string> normalizedText;
        std::string phonemes;
        bool operator==(const FrontendResolution&) const = default;
    };

    // `text` through the variant's front end, then the phoneme road; the result carries the
    // normalised text and the phonemes. Throws the phoneme road's errors and the front end's:
    // RozuriZivError inputProcessingFailed for a text that gives no phonemes ("(empty input)",
    // "Japanese G2P received empty text.", "G2P produced no phonemes for '<text>'."), download,
    // dictionary and model errors of the language pieces, and what the neural G2P models
    // throw. A text of more than 510 phonemes fails with phonemeSequenceTooLong.
    RozuriZivSynthesisResult synthesizeDetailed(std::string_view text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = RozuriZivConstants::defaultSpeed,
                                                std::stop_token stop = {});
    // The same audio as the bytes of a mono 16-bit PCM WAV file at 24,000 Hz.
    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = RozuriZivConstants::defaultSpeed, std::stop_token stop = {});
    // The phoneme string the text road would speak; loads what the front end needs and
    // synthesizes nothing. Throws as the front end does.
    std::string phonemes(std::string_view text);
    // The front end's work alone (see the class comment for each variant).
    FrontendResolution resolveFrontend(std::string_view text);

    // Fixed Mandarin pronunciations, for pipelines built later and one already built. Only
    // the Mandarin front end reads them; accepted by every variant.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Fixed English pronunciations (word → phoneme string), in force from the next English
    // resolution on.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);

    // Every scalar of `text` is Latin (with diacritics), IPA, Greek, a combining mark, a
    // phonetic extension or ASCII punctuation and space, dashes, quotes or ellipsis; no digit.
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);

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
    void prepareFrontend();
    // The cached English phonemizer, or a new one: over the pronunciation lexicon when it can
    // be had (then cached), else over the neural G2P model alone (not cached, so the next
    // resolution tries again). Never throws.
    std::shared_ptr<const RozuriZivEnglishPhonemizer> ensureEnglishPhonemizer();
    std::shared_ptr<const RozuriZivEnglishPhonemizer> unstoredEnglishPhonemizer(
        std::unordered_set<std::string> punctuation) const;
    // `phonemes` when they hold a letter; else inputProcessingFailed quoting the caller's text.
    static std::string nonEmpty(std::string phonemes, std::string_view text);

    AppLogger logger_{"RozuriZivManager"};
    const std::shared_ptr<RozuriZivModelStore> store_;
    const RozuriZivVariant variant_;
    const OperatingSystemProbe operatingSystemProbe_;
    const std::unique_ptr<LexiconAssetCache> englishLexiconCache_;

    mutable std::mutex mutex_;  // guards the fields below
    std::string defaultVoice_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    std::shared_ptr<const RozuriZivEnglishPhonemizer> englishPhonemizer_;
};

}  // namespace sonwright
