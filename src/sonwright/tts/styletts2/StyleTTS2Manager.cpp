/*
 * Runs speech synthesis on a set of loaded parts that is published and dropped as a whole.
 * initialize() builds the set under the mutex, and cleanup() clears it under the same mutex. Each
 * synthesis copies the set through ready() and then works without holding the lock. Text goes
 * through the phonemizer, the chunker and the text cleaner to become symbol ids, the reference
 * recording becomes a mel, and both end in the synthesizer.
 */
#include "sonwright/tts/styletts2/StyleTTS2Manager.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"
#include "sonwright/tts/shared/PhonemeChunker.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// Whatever standard exception the converter throws becomes unsupportedReferenceAudio with its
// message kept, so callers have one error to handle for a bad recording.
std::vector<float> loadReferenceAudio(const fs::path& file) {
    try {
        return AudioConverter(StyleTTS2Constants::sampleRate).resampleAudioFile(file);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

void StyleTTS2Manager::initialize() {
    std::lock_guard lock(mutex_);
    // The synthesizer pointer doubles as the ready flag. The lock is held through all the loading,
    // so a second caller waits and then returns here, and isAvailable() and ready() also block
    // until loading ends.
    if (parts_.synthesizer) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    // The store is assigned before the steps that may throw. After a failure it stays behind while
    // `parts_` is still empty, so the manager is not ready, and the next initialize() replaces it.
    store_ = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store_->loadIfNeeded();
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    // The lexicon only speeds up and sharpens pronunciation: without it (not fetched, or not
    // readable) every word goes to the neural model.
    std::optional<fs::path> lexiconFolder;
    std::string lexiconFailure;
    try {
        lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    } catch (const StyleTTS2Error& error) {
        // Kept as text and thrown again in the block below, so that a failed fetch and a failed
        // read end in the same warning.
        lexiconFailure = error.what();
    }
    G2PModel::shared().ensureModelsAvailable();

    std::unordered_set<std::string> allowedTokens;
    for (const auto& symbol : StyleTTS2TextCleaner::symbols()) allowedTokens.insert(symbol);
    LexiconAssetCache lexicon;
    StyleTTS2Phonemizer::Lexicon words;
    StyleTTS2Phonemizer::Lexicon caseSensitiveWords;
    try {
        if (!lexiconFolder) throw std::runtime_error(lexiconFailure);
        lexicon.ensureLoaded(*lexiconFolder, allowedTokens);
        const auto loaded = lexicon.lexicons();
        // Copied out because `lexicon` ends with this call, while the phonemizer keeps the words.
        // If loading throws before this point, both lexicons stay empty and the phonemizer is
        // still built.
        words = *loaded.word;
        caseSensitiveWords = *loaded.caseSensitive;
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(words.size()) + " lower entries, " +
                     std::to_string(caseSensitiveWords.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
    }

    Parts parts;
    parts.phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(words), std::move(caseSensitiveWords));
    parts.melExtractor = std::make_shared<const StyleTTS2MelExtractor>(
        StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength,
        StyleTTS2Constants::melNMels, StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
        StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
    parts.synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store_);
    // Published in one step after every part has been built. An exception earlier leaves `parts_`
    // empty, so no caller can see a half-filled set.
    parts_ = std::move(parts);
    logger_.info("StyleTTS2 ready (compute units: " + std::string(coreml::computeUnitsName(computeUnits_)) + ")");
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer != nullptr;
}

// Returns copies of the shared pointers, not references. The caller's copy keeps the objects alive
// when cleanup() empties `parts_` in the meantime.
StyleTTS2Manager::Parts StyleTTS2Manager::ready() const {
    std::lock_guard lock(mutex_);
    if (!parts_.synthesizer) throw StyleTTS2Error::notInitialized();
    return parts_;
}

StyleTTS2Mel StyleTTS2Manager::framedReferenceMel(const StyleTTS2MelExtractor& extractor,
                                                  const fs::path& referenceAudio) {
    auto mel = extractor.compute(loadReferenceAudio(referenceAudio));
    // The public referenceMel() lets an empty mel through; the synthesis calls that start from a
    // file stop here instead, before the pipeline runs.
    if (mel.frames == 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudio.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return mel;
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudio, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    const auto parts = ready();
    const auto ipa = parts.phonemizer->phonemize(text);
    const auto chunks = PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars());
    // Computed once, before the loop, and reused for every chunk, so a long text reads and
    // transforms the recording only once.
    const auto mel = framedReferenceMel(*parts.melExtractor, referenceAudio);
    // Covers an empty chunk list as well as a single chunk. The whole phoneme string is encoded
    // here, not the chunk, so anything the chunker changed or dropped has no effect.
    if (chunks.size() < 2) {
        return parts.synthesizer->synthesize(StyleTTS2TextCleaner::encode(ipa, true), mel.mel, mel.frames, alpha, beta,
                                             noiseSeed);
    }
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        const auto samples = parts.synthesizer->synthesize(StyleTTS2TextCleaner::encode(chunk, true), mel.mel,
                                                           mel.frames, alpha, beta, noiseSeed);
        joined.insert(joined.end(), samples.begin(), samples.end());
    }
    return joined;
}

// The encoding happens before the token overload checks readiness, so an encoding error would
// surface ahead of notInitialized.
std::vector<float> StyleTTS2Manager::synthesizeIPA(const std::string& ipa, const fs::path& referenceAudio, float alpha,
                                                   float beta, std::uint64_t noiseSeed) {
    return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const fs::path& referenceAudio, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    const auto parts = ready();
    const auto mel = framedReferenceMel(*parts.melExtractor, referenceAudio);
    return parts.synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel,
                                                std::int64_t referenceMelFrames, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    // The temporary returned by ready() lives until the end of the full expression, so it holds
    // the synthesizer for the whole call.
    return ready().synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2Mel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    // Needs only the mel extractor, yet goes through ready(), so the complete pipeline must be
    // initialized first.
    return ready().melExtractor->compute(loadReferenceAudio(referenceAudio));
}

void StyleTTS2Manager::cleanup() {
    std::lock_guard lock(mutex_);
    // Tests the store rather than the synthesizer, because a failed initialize() can leave a store
    // without parts. A second cleanup() finds no store and changes nothing.
    if (store_) store_->unload();
    store_.reset();
    parts_ = {};
}

}  // namespace sonwright
