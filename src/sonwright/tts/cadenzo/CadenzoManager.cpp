/*
 * Speaks English or IPA text by passing it through a phonemizer, a chunker, a symbol encoder and a
 * synthesizer, then joining the chunks' audio with silence. Initialization builds the model store,
 * synthesizer and phonemizer under one mutex and has to come before any synthesis. Synthesis calls
 * copy the shared pointer they need under that mutex and work without it, so a long synthesis does
 * not block other callers. English text is only a front step: its phonemes take the same path as
 * IPA given directly.
 */
#include "sonwright/tts/cadenzo/CadenzoManager.hpp"

#include <exception>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "sonwright/tts/cadenzo/CadenzoSymbols.hpp"
#include "sonwright/tts/cadenzo/CadenzoSynthesizer.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"
#include "sonwright/tts/shared/PhonemeChunker.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

namespace sonwright {

namespace fs = std::filesystem;

CadenzoManager::CadenzoManager(CadenzoVariant variant, std::optional<fs::path> directory,
                               coreml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), noiseScale_(noiseScale),
      speed_(speed) {}

CadenzoManager::~CadenzoManager() = default;

std::unique_ptr<CadenzoManager> CadenzoManager::downloadAndCreate(CadenzoVariant variant,
                                                                  std::optional<fs::path> directory,
                                                                  coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<CadenzoManager>(variant, std::move(directory), computeUnits);
    manager->initialize();
    return manager;
}

void CadenzoManager::initialize() {
    // Held through downloads and loading, so a second caller waits and then returns at the check
    // below. isAvailable() and new syntheses wait as well, and so never see a synthesizer without
    // its phonemizer.
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
    auto store = std::make_shared<CadenzoModelStore>(variant_, directory_, computeUnits_);
    // Loads through a local pointer before any member is set. If this throws, the manager stays
    // uninitialized and a later call starts afresh.
    store->loadIfNeeded();
    store_ = store;
    synthesizer_ = std::make_shared<const CadenzoSynthesizer>(store, variant_);

    StyleTTS2Phonemizer::Lexicon words;
    StyleTTS2Phonemizer::Lexicon caseSensitiveWords;
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
        const auto lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
        G2PModel::shared().ensureModelsAvailable();
        const auto symbols = CadenzoSymbols::symbolStrings();
        // The lexicon loader gets the model's own symbols as the allowed set.
        const std::unordered_set<std::string> allowedTokens(symbols.begin(), symbols.end());
        LexiconAssetCache lexicon;
        lexicon.ensureLoaded(lexiconFolder, allowedTokens);
        const auto loaded = lexicon.lexicons();
        words = *loaded.word;
        caseSensitiveWords = *loaded.caseSensitive;
        logger_.info("Cadenzo " + std::string(rawValue(variant_)) + " ready — lexicon " + std::to_string(words.size()) +
                     " entries, compute " + std::string(coreml::computeUnitsName(computeUnits_)));
    } catch (const std::exception& error) {
        const std::string description = error.what();
        logger_.warning("English frontend load failed (" + description +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + description);
        // The failure may come after a lexicon was already copied, so both are emptied to avoid a
        // half-filled front end.
        words.clear();
        caseSensitiveWords.clear();
    }
    // Set on the failure path too, so a null phonemizer_ means not initialized or cleaned up,
    // never a failed front end.
    phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(std::move(words), std::move(caseSensitiveWords));
}

bool CadenzoManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

std::vector<float> CadenzoManager::synthesize(std::string_view text, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the phonemizer alive if cleanup() runs meanwhile. The lock must end with
        // this block, since synthesizeIPA() takes the same non-recursive mutex.
        phonemizer = phonemizer_;
    }
    if (!phonemizer) throw CadenzoError::notInitialized();
    std::string ipa;
    try {
        ipa = phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw CadenzoError::phonemizationFailed(error.what());
    }
    return synthesizeIPA(ipa, noiseSeed);
}

std::vector<float> CadenzoManager::synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed) {
    std::shared_ptr<const CadenzoSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw CadenzoError::notInitialized();
    const auto chunks = PhonemeChunker::chunk(ipa, CadenzoConstants::maxPhonemeChunkChars);
    if (chunks.empty()) throw CadenzoError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> joined;
    // The index counts skipped chunks too, so a chunk's seed depends on its position alone: with
    // noiseSeed 7, chunk 2 gets 9 even if chunk 1 had no known symbol.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto ids = CadenzoSymbols::intersperse(CadenzoSymbols::sequence(chunks[i]));
        if (ids.size() < 2) continue;  // no known symbol: no audio and no pause
        // The pause goes in front of the chunk, chosen by the previous chunk's ending, so nothing
        // is appended after the last one. A previous chunk ending in "." gives 5280 zeros, 0.22 s
        // at 24 kHz.
        if (i > 0) joined.insert(joined.end(), static_cast<std::size_t>(pauseSamples(chunks[i - 1])), 0.0F);
        // Seeds wrap around like every unsigned 64-bit sum.
        const auto samples = synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + i);
        joined.insert(joined.end(), samples.begin(), samples.end());
    }
    // Reached with nothing joined when, for example, the only chunk had no known symbol.
    if (joined.empty()) throw CadenzoError::inputProcessingFailed("synthesis produced no audio");
    return joined;
}

void CadenzoManager::cleanup() {
    std::lock_guard lock(mutex_);
    // A synthesis in progress shares this store through its synthesizer, so unloading reaches it
    // too; resetting the pointers alone would leave the models loaded until it finished.
    if (store_) store_->unload();
    store_.reset();
    synthesizer_.reset();
    phonemizer_.reset();
}

int CadenzoManager::pauseSamples(std::string_view chunk) {
    // Spaces and tabs are trimmed, line breaks are not.
    const auto isBlank = [](UChar32 scalar) { return scalar == U'\t' || u_charType(scalar) == U_SPACE_SEPARATOR; };
    std::int32_t end = static_cast<std::int32_t>(chunk.size());
    UChar32 last = -1;
    // Walks back one code point at a time, U8_PREV moving end to the start of each. For "ok? " it
    // skips the space, stops at "?" and gives 6720. An empty or all-blank chunk leaves last at -1,
    // and malformed UTF-8 yields a negative scalar; both fall to the default of 1920.
    while (end > 0) {
        UChar32 scalar = 0;
        U8_PREV(chunk.data(), 0, end, scalar);
        if (!isBlank(scalar)) {
            last = scalar;
            break;
        }
    }
    switch (last) {
        case U'?': return 6720;
        case U'!': return 5760;
        case U'.': return 5280;
        case U';': return 3840;
        case U':': return 3120;
        case U',': return 2160;
        default: return 1920;
    }
}

}  // namespace sonwright
