#pragma once
// Everything the Kokoro pipeline loads from disk for one language variant: the seven stage
// models, the phoneme vocabulary, the voice packs and the variant's language pieces (the
// Mandarin pipeline, the Japanese and French phonemizers, the Spanish exception lexicon). Each
// is fetched into the synthesis cache on its first request (RozuriZivResourceDownloader),
// parsed once and kept until cleanup().
//
//     RozuriZivModelStore store(std::nullopt, RozuriZivComputeUnits::defaultUnits(), RozuriZivVariant::english);
//     store.loadIfNeeded();                          // models, vocabulary, default voice
//     auto albert = store.model(RozuriZivStage::albert);
//     auto bella = store.voicePack("af_bella");
//
// Thread-safe. The mutex guards the store's own fields only and is never held across a
// download or a model load, so other calls run while one waits there; overlapping first loads
// (or overlapping requests for one voice) both do the full work and the last to finish leaves
// its result. Models, vocabulary, voice packs and language pieces are handed out as shared
// pointers, so a cleanup() (or a new Mandarin custom lexicon, which replaces the cached
// pipeline by a copy) never changes them under a caller still using them.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "coreml/MLModelConfiguration.hpp"
#include "platform/Clock.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/kokoro/RozuriZivComputeUnits.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

class FrenchG2P;
class JapaneseG2P;
class MandarinG2P;
class MandarinG2pwModel;
class RozuriZivVocab;
class RozuriZivVoicePack;
struct RozuriZivLexicon;

class RozuriZivModelStore {
public:
    // `directory` is the models root handed to the model download (none: the synthesis
    // cache). `clock` (none: the system clock) times the Spanish lexicon's retry. Loads nothing.
    RozuriZivModelStore(std::optional<std::filesystem::path> directory, RozuriZivComputeUnits computeUnits,
                        RozuriZivVariant variant, std::shared_ptr<const platform::Clock> clock = nullptr);
    ~RozuriZivModelStore();
    RozuriZivModelStore(const RozuriZivModelStore&) = delete;
    RozuriZivModelStore& operator=(const RozuriZivModelStore&) = delete;

    // Returns at once when the stage models are loaded. Otherwise fetches the variant's
    // repository (ensureModels), loads the seven bundles in stage order and "vocab.json",
    // stores them together, then preloads the variant's default voice. Throws
    // RozuriZivError modelNotLoaded(<bundle name>) for a bundle missing on disk; download,
    // file, runtime and reader errors pass through unchanged. A failure before the models
    // are stored stores nothing; a failing default voice leaves the models stored.
    void loadIfNeeded();

    // The seven stage models and the vocabulary are loaded.
    bool isLoaded() const;

    // Throw RozuriZivError modelNotLoaded with the stage's bundle name, or "vocab.json".
    std::shared_ptr<coreml::MLModel> model(RozuriZivStage stage) const;
    std::shared_ptr<const RozuriZivVocab> vocabulary() const;

    // The pack of `voice`, fetched (ensureVoicePack) and read on its first request. Throws
    // modelNotLoaded("voice pack (repo not initialized)") before a load; the downloader's and
    // reader's errors pass through. A failed request caches nothing.
    std::shared_ptr<const RozuriZivVoicePack> voicePack(std::string_view voice);

    // ---- Language pieces ----------------------------------------------------------------
    // Each is built on its first successful request and kept until cleanup(); a failed
    // request keeps nothing. A request on a store of another variant throws RozuriZivError
    // inputProcessingFailed ("Mandarin G2P requested on a non-mandarin store", and so on).

    // The Mandarin pipeline over the repository's dictionaries (required), segmentation
    // tables and polyphone model (both optional: the pipeline goes without them after a log
    // line), carrying the store's Mandarin custom lexicon. Needs a load first: throws
    // modelNotLoaded("Mandarin G2P (repo not initialized)") before one. Download, file and
    // dictionary errors pass through.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    // The Japanese phonemizer over the repository's dictionary; works before loadIfNeeded().
    // Download and dictionary errors pass through.
    std::shared_ptr<JapaneseG2P> japaneseG2PPipeline();
    // The French phonemizer over the shared French lexicon, its unknown words read by the
    // shared multilingual G2P model (fetched on the first such word). Download and lexicon
    // errors pass through.
    std::shared_ptr<FrenchG2P> frenchG2PPipeline();
    // The Spanish exception lexicon; the empty lexicon (after a warning) when it cannot be
    // had, and then, without another attempt, until 300 s of the clock have passed. Never throws.
    std::shared_ptr<const RozuriZivLexicon> spanishLexicon();
    // Kept for Mandarin pipelines built later, and put into one already built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;

    static constexpr std::chrono::seconds spanishLexiconRetryInterval{300};

    // Drops the models, vocabulary, repository folder, voice packs and language pieces, and
    // forgets the Spanish lexicon's retry time; keeps the Mandarin custom lexicon. Touches no file.
    void cleanup();

    // The repository folder of the last successful load; none before it and after cleanup().
    std::optional<std::filesystem::path> repoDirectory() const;
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    const RozuriZivComputeUnits& computeUnits() const noexcept { return computeUnits_; }
    RozuriZivVariant variant() const noexcept { return variant_; }

    // The load configuration of `stage`: its compute units and low-precision accumulation.
    static coreml::MLModelConfiguration configuration(RozuriZivStage stage, const RozuriZivComputeUnits& units);

private:
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    AppLogger logger_{"RozuriZivModelStore"};
    const std::shared_ptr<const platform::Clock> clock_;
    const std::optional<std::filesystem::path> directory_;
    const RozuriZivComputeUnits computeUnits_;
    const RozuriZivVariant variant_;

    mutable std::mutex mutex_;  // guards the fields below
    std::map<RozuriZivStage, std::shared_ptr<coreml::MLModel>> models_;
    std::shared_ptr<const RozuriZivVocab> vocab_;
    std::unordered_map<std::string, std::shared_ptr<const RozuriZivVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    std::shared_ptr<FrenchG2P> frenchG2P_;
    std::shared_ptr<const RozuriZivLexicon> spanishLexicon_;
    std::optional<platform::Clock::TimePoint> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
};

}  // namespace sonwright
