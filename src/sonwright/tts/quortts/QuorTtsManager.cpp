/*
 * Runs speech requests from text, phonemes or token ids through one shared path. Text is turned
 * into phonemes, phonemes into ids, and ids go with the resampled prompt audio to the synthesizer.
 * The store and synthesizer appear together once initialization succeeds and vanish together on
 * cleanup; requests before or after that throw notInitialized. The mutex guards only the shared
 * pointers, and slow work runs on copies of them outside the lock.
 */
#include "sonwright/tts/quortts/QuorTtsManager.hpp"

#include <exception>

#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsModelStore.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"

namespace sonwright {

namespace fs = std::filesystem;

// Only records the settings; nothing is loaded until initialize(). Without a variant the default
// one is used.
QuorTtsManager::QuorTtsManager(std::optional<fs::path> directory, std::optional<std::string> variant,
                               std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(variant ? std::move(*variant) : ModelNames::QuorTts::defaultVariant()),
      computeUnitsOverride_(computeUnitsOverride) {}

QuorTtsManager::~QuorTtsManager() = default;

std::unique_ptr<QuorTtsManager> QuorTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                  std::optional<std::string> variant,
                                                                  std::optional<coreml::MLComputeUnits> computeUnitsOverride) {
    // If initialize() throws, the unique_ptr destroys the manager and the exception reaches the
    // caller, so a returned manager is ready.
    auto manager = std::make_unique<QuorTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

void QuorTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isAvailable()) return;
    // Loading runs outside the lock, so requests on a ready manager are never held up by it.
    auto store = std::make_shared<QuorTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    // The store is still local here: a failed load leaves the members untouched, and a later call
    // starts again with a new store.
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<const QuorTtsSynthesizer>(store);
    {
        // Both pointers are set under one lock, since isAvailable() tests only the synthesizer and
        // must not report ready while the store is missing.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("QuorTTS ready (variant: " + variant_ + ")");
}

bool QuorTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Hands out a shared copy, so the store object outlives a concurrent cleanup() for as long as the
// caller holds it.
std::shared_ptr<QuorTtsModelStore> QuorTtsManager::loadedStore() const {
    std::lock_guard lock(mutex_);
    if (!store_) throw QuorTtsError::notInitialized();
    return store_;
}

std::shared_ptr<const QuorTtsSynthesizer> QuorTtsManager::loadedSynthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw QuorTtsError::notInitialized();
    return synthesizer_;
}

// Built on first use and kept from then on, even across cleanup(). Threads that arrive together
// may each build one; the second check under the lock keeps the first stored, and the others
// return that one and drop their own.
std::shared_ptr<const QuorTtsG2p> QuorTtsManager::englishG2p() {
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Built outside the lock: reading the lexicon takes a while and holds no shared state.
    auto g2p = std::make_shared<const QuorTtsG2p>();
    std::lock_guard lock(mutex_);
    if (!g2p_) g2p_ = std::move(g2p);
    return g2p_;
}

QuorTtsSynthesisResult QuorTtsManager::synthesize(std::string_view text, const fs::path& promptAudio,
                                                  std::string_view promptText, float speed, std::uint64_t seed) {
    // Called only for its exception: an uninitialized manager fails here, before the lexicon is
    // read.
    loadedStore();
    std::string phonemes;
    std::string promptPhonemes;
    {
        // The converter is immutable and the normalizer stateless: no lock while they read.
        const auto g2p = englishG2p();
        phonemes = g2p->phonemize(text);
        promptPhonemes = g2p->phonemize(promptText);
    }
    return synthesizePhonemes(phonemes, promptAudio, promptPhonemes, speed, seed);
}

QuorTtsSynthesisResult QuorTtsManager::synthesizePhonemes(std::string_view phonemes, const fs::path& promptAudio,
                                                          std::string_view promptPhonemes, float speed,
                                                          std::uint64_t seed) {
    // A copy, because the store pointer returned by loadedStore() is released at the end of this
    // statement.
    const QuorTtsTokenizer tokenizer = loadedStore()->tokenizer();
    const std::vector<std::int64_t> textIds = tokenizer.tokenIds(phonemes);
    const std::vector<std::int64_t> promptIds = tokenizer.tokenIds(promptPhonemes);
    return speak(promptIds, textIds, promptAudio, speed, seed);
}

QuorTtsSynthesisResult QuorTtsManager::synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                                          const fs::path& promptAudio,
                                                          std::span<const std::int64_t> promptTokenIds, float speed,
                                                          std::uint64_t seed) {
    // The order changes here: the public methods take the text first, speak() takes the prompt
    // first.
    return speak(promptTokenIds, tokenIds, promptAudio, speed, seed);
}

QuorTtsSynthesisResult QuorTtsManager::speak(std::span<const std::int64_t> promptTokenIds,
                                             std::span<const std::int64_t> textTokenIds, const fs::path& promptAudio,
                                             float speed, std::uint64_t seed) const {
    // Fetched before the audio is read, so a missing initialization is reported ahead of a bad
    // prompt file; the held pointer keeps the synthesizer alive if cleanup() runs meanwhile.
    const auto synthesizer = loadedSynthesizer();
    std::vector<float> prompt;
    try {
        prompt = AudioConverter(static_cast<double>(QuorTtsConstants::melSampleRate)).resampleAudioFile(promptAudio);
    } catch (const std::exception& error) {
        // Only loading and resampling are wrapped as invalidPromptAudio; errors from the synthesis
        // below keep their own kind.
        throw QuorTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    return synthesizer->synthesize(promptTokenIds, textTokenIds, prompt, speed, seed);
}

void QuorTtsManager::cleanup() {
    std::shared_ptr<QuorTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Unloading happens after the lock is released, so other callers are not held up. The pointer
    // is null when nothing was loaded or cleanup() already ran, which makes repeated calls
    // harmless.
    if (store) store->unload();
}

}  // namespace sonwright
