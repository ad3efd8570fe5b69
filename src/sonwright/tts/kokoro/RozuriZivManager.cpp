/*
 * Sets up a manager around a new or supplied model store and turns phoneme strings into samples or
 * WAV bytes. Models, vocabulary and voices come from the store, while the default voice and the
 * cached English phonemizer are kept here under the mutex. The store must be loaded before its
 * vocabulary is requested, and each synthesis sees to that itself, so initialize() only moves the
 * cost forward.
 */
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"

#include "sonwright/shared/AudioConverterError.hpp"
#include "sonwright/shared/AudioWAV.hpp"
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/g2p/english/RozuriZivEnglishPhonemizer.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"

namespace sonwright {

std::optional<RozuriZivOperatingSystemVersion> RozuriZivManager::operatingSystemVersion() { return std::nullopt; }

// The initialisers read the `variant` parameter because store_ is declared, and so initialised,
// before variant_. The qualified sonwright::defaultVoice is needed because the plain name would
// not reach the free function here.
RozuriZivManager::RozuriZivManager(RozuriZivVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, RozuriZivComputeUnits computeUnits,
                                   std::shared_ptr<RozuriZivModelStore> modelStore,
                                   OperatingSystemProbe operatingSystemProbe)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<RozuriZivModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      operatingSystemProbe_(std::move(operatingSystemProbe)),
      englishLexiconCache_(std::make_unique<LexiconAssetCache>()),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(sonwright::defaultVoice(variant))) {}

// Defined here because the header only forward-declares LexiconAssetCache, and destroying its
// unique_ptr needs the complete type.
RozuriZivManager::~RozuriZivManager() = default;

void RozuriZivManager::warnAboutSystemLibraryFault() const {
    // Calling an empty std::function would throw, so a missing probe is treated as an unknown
    // version.
    const auto version = operatingSystemProbe_ ? operatingSystemProbe_() : std::nullopt;
    // The patch number is not compared: 26.5.1 warns, 26.6.0 does not.
    if (!version || version->major != 26 || (version->minor != 4 && version->minor != 5)) return;
    logger_.warning(
        "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis (EXC_BAD_ACCESS in "
        "libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 line still crashes.");
}

void RozuriZivManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    warnAboutSystemLibraryFault();
    store_->loadIfNeeded();
    prepareFrontend();
    if (!preloadVoices) return;
    for (const auto& voice : *preloadVoices) store_->voicePack(voice);
}

bool RozuriZivManager::isAvailable() const { return store_->isLoaded(); }

void RozuriZivManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string RozuriZivManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void RozuriZivManager::cleanup() {
    // Runs before the lock is taken, so threads asking for the default voice do not wait for the
    // store.
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

RozuriZivSynthesisResult RozuriZivManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
    store_->loadIfNeeded();
    const auto vocab = store_->vocabulary();
    // The default voice is copied once under its own lock, so a change made during the synthesis
    // affects later ones only. A `voice` holding an empty string is not none and is looked up as
    // given.
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const auto ids = vocab->encode(phonemes);
    // The length is measured on the phoneme string, not on the ids, from which encode has dropped
    // unknown scalars.
    const auto styles = pack->slice(static_cast<std::ptrdiff_t>(RozuriZivVocab::phonemeLength(phonemes)));
    auto result = RozuriZivSynthesizer::synthesize(ids, styles.styleS, styles.styleTimbre, speed, *store_,
                                                   std::move(stop));
    result.phonemes = std::string(phonemes);
    return result;
}

std::vector<std::uint8_t> RozuriZivManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed, std::stop_token stop) {
    return wavData(synthesizeFromPhonemesDetailed(phonemes, voice, speed, std::move(stop)));
}

std::vector<std::uint8_t> RozuriZivManager::wavData(const RozuriZivSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (const AudioConverterError& error) {
        // Only AudioConverterError is translated; other exceptions, such as a failed allocation,
        // pass through unchanged.
        throw RozuriZivError::audioConversionFailed(error.what());
    }
}

}  // namespace sonwright
