/*
 * Fetches, loads and caches the pieces of one speech variant, one method per piece. The getters
 * that fetch share a pattern: look in the cache under the mutex, do the slow work unlocked on
 * local values, then lock again to store the result. loadIfNeeded comes first for most uses,
 * because it sets the repository folder that voicePack and mandarinG2PPipeline need. The Japanese
 * getter can work that folder out itself, while the French and Spanish ones read a lexicon cache
 * outside it. Variant, compute units and clock are constant after construction and are therefore
 * read without the lock.
 */
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"

#include <chrono>

#include "coreml/MLModel.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/tts/g2p/MultilingualG2PModel.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2pwModel.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new stage here. The return after it serves a value outside the listed stages.
coreml::MLComputeUnits unitsOf(RozuriZivStage stage, const RozuriZivComputeUnits& units) {
    switch (stage) {
        case RozuriZivStage::albert: return units.albert;
        case RozuriZivStage::postAlbert: return units.postAlbert;
        case RozuriZivStage::alignment: return units.alignment;
        case RozuriZivStage::prosody: return units.prosody;
        case RozuriZivStage::noise: return units.noise;
        case RozuriZivStage::vocoder: return units.vocoder;
        case RozuriZivStage::tail: return units.tail;
    }
    return units.albert;
}

// The fallback of the French phonemizer: a word the lexicon lacks, read by the shared
// multilingual model (fetched first when missing). It holds nothing of the store.
std::optional<std::string> frenchFallback(const std::string& word) {
    // Runs on each fallback word and has to precede shared(), which needs the files in place.
    RozuriZivResourceDownloader::ensureMultilingualG2PAssets();
    const auto tokens = MultilingualG2PModel::shared().phonemize(word, MultilingualG2PLanguage::french);
    // No result stays distinct from an empty one: a missing token list gives nullopt, an empty
    // list gives an empty string. Tokens are joined without a separator, so "b", "a" becomes "ba".
    if (!tokens) return std::nullopt;
    std::string joined;
    for (const auto& token : *tokens) joined += token;
    return joined;
}

}  // namespace

// A null clock is replaced here, so clock_ is never null and spanishLexicon can use it without a
// check.
RozuriZivModelStore::RozuriZivModelStore(std::optional<std::filesystem::path> directory,
                                         RozuriZivComputeUnits computeUnits, RozuriZivVariant variant,
                                         std::shared_ptr<const platform::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<const platform::SystemClock>()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant) {}

RozuriZivModelStore::~RozuriZivModelStore() = default;

coreml::MLModelConfiguration RozuriZivModelStore::configuration(RozuriZivStage stage,
                                                                const RozuriZivComputeUnits& units) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = unitsOf(stage, units);
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

void RozuriZivModelStore::loadIfNeeded() {
    {
        // A non-empty models_ stands for the whole load, since the models, vocabulary and folder
        // are stored together. If an earlier call failed only on the default voice, this one
        // returns here without trying that voice again; voicePack fetches it when asked.
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const auto folder = RozuriZivResourceDownloader::ensureModels(variant_, directory_);

    logger_.info("Loading 7 RozuriZiv CoreML models from " + folder.string() + "...");
    const auto start = Clock::now();
    // Filled locally, so an exception at the third bundle, say, frees the two already loaded and
    // leaves models_ empty for the next call to start over.
    std::map<RozuriZivStage, std::shared_ptr<coreml::MLModel>> loaded;
    for (const auto stage : allRozuriZivStages) {
        const std::string name(bundleName(stage));
        const auto bundle = folder / name;
        // With an error_code, exists() returns false instead of throwing, so a path that cannot be
        // examined is also reported as modelNotLoaded.
        std::error_code error;
        if (!std::filesystem::exists(bundle, error)) throw RozuriZivError::modelNotLoaded(name);
        const auto stageStart = Clock::now();
        loaded.emplace(stage, coreml::MLModel::load(bundle, configuration(stage, computeUnits_)));
        logger_.info("  loaded " + name + " in " + NumberText::fixed(secondsSince(stageStart) * 1000.0, 0) + " ms");
    }
    logger_.info("All 7 RozuriZiv models loaded in " + NumberText::fixed2(secondsSince(start)) + "s");

    // Read before anything is stored: a bad vocabulary must not leave models_ filled, or the next
    // call would return early without a vocabulary.
    auto vocab = std::make_shared<const RozuriZivVocab>(RozuriZivVocab::load(folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");

    {
        // One locked block for the three fields, so no other thread sees models without their
        // vocabulary or folder.
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    // Has to follow the block above: voicePack locks the same non-recursive mutex and reads
    // repoDirectory_. The returned pack is dropped because the cache keeps it.
    voicePack(defaultVoice(variant_));
}

bool RozuriZivModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == allRozuriZivStages.size() && vocab_ != nullptr;
}

// The shared pointer is copied while the lock is held, so the caller's model survives a cleanup()
// that follows at once.
std::shared_ptr<coreml::MLModel> RozuriZivModelStore::model(RozuriZivStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw RozuriZivError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

std::shared_ptr<const RozuriZivVocab> RozuriZivModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw RozuriZivError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const RozuriZivVoicePack> RozuriZivModelStore::voicePack(std::string_view voice) {
    const std::string name(voice);
    std::filesystem::path folder;
    {
        std::lock_guard lock(mutex_);
        // The cache is searched before the folder is checked, so a cached voice needs no file
        // access. The folder is copied out because the download runs unlocked.
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw RozuriZivError::modelNotLoaded("voice pack (repo not initialized)");
        folder = *repoDirectory_;
    }
    const auto file = RozuriZivResourceDownloader::ensureVoicePack(name, folder, variant_);
    auto pack = std::make_shared<const RozuriZivVoicePack>(RozuriZivVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        // Assignment replaces a pack that an overlapping request stored meanwhile. Both callers
        // still get the pack they read themselves.
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

void RozuriZivModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    // Emptying models_ is what makes the next loadIfNeeded do its work again.
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexicon_.reset();
    spanishLexiconRetryAfter_.reset();
}

std::shared_ptr<const MandarinG2P> RozuriZivModelStore::mandarinG2PPipeline() {
    std::optional<std::filesystem::path> repository;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        repository = repoDirectory_;
    }
    // Checked before the repository, so a store of another variant reports the wrong variant even
    // when nothing has been loaded.
    if (variant_ != RozuriZivVariant::mandarin) {
        throw RozuriZivError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repository) throw RozuriZivError::modelNotLoaded("Mandarin G2P (repo not initialized)");

    const auto folder = RozuriZivResourceDownloader::ensureMandarinG2P(*repository);
    auto dict = MandarinPinyinDict::load(folder / RozuriZivConstants::g2pPinyinSingleFile,
                                         folder / RozuriZivConstants::g2pPinyinPhrasesFile);

    // Stays empty when there is no table folder or when parsing throws: load() runs before
    // emplace() gets its argument, so a failure cannot leave a half-built value.
    std::optional<MandarinJiebaHmm> hmm;
    if (const auto hmmFolder = RozuriZivResourceDownloader::ensureMandarinJiebaHmm(*repository)) {
        try {
            hmm.emplace(MandarinJiebaHmmTables::load(*hmmFolder));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(hmm->tables().emit().size()) + ")");
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                            "); HMM segmentation disabled.");
        }
    }
    auto g2pw = loadG2pwIfAvailable(*repository);

    // Taken before the moves below. Afterwards the dictionary's sizes could not be relied on, and
    // g2pw would be null and be logged as "off" even when the model is in use.
    const auto phrases = dict.phrases().size();
    const auto singles = dict.singles().size();
    const bool jieba = hmm.has_value();
    const bool polyphones = g2pw != nullptr;
    // Built as non-const so that the custom lexicon can still be set; it becomes const for callers
    // once stored.
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), std::move(g2pw));
    {
        // The lexicon as it stands now, so that one set while the pipeline was being built holds.
        std::lock_guard lock(mutex_);
        pipeline->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" + std::to_string(singles) +
                 ", jieba=" + (jieba ? "true" : "false") + ", g2pw=" + (polyphones ? "on" : "off") + ")");
    return pipeline;
}

// Turns a missing folder or a standard exception during loading into a null pointer, which the
// pipeline takes as having no polyphone model. It touches no field guarded by the mutex, so the
// caller need not hold it.
std::shared_ptr<const MandarinG2pwModel> RozuriZivModelStore::loadG2pwIfAvailable(
    const std::filesystem::path& repoDirectory) const {
    const auto folder = RozuriZivResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        // The two text resources come first, so a failure in either skips the model load.
        auto tokenizer = MandarinBertTokenizer::load(*folder / RozuriZivConstants::g2pwVocabFile);
        auto catalog = MandarinPolyphoneCatalog::load(*folder / RozuriZivConstants::g2pwPolyphonicCharsFile);
        coreml::MLModelConfiguration configuration;
        // Fixed for this model; the store's computeUnits_ apply to the stage models only.
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        auto model = coreml::MLModel::load(*folder / RozuriZivConstants::g2pwModelBundle, configuration);
        return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                         MandarinBertTokenizer::defaultMaxLength);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

std::shared_ptr<JapaneseG2P> RozuriZivModelStore::japaneseG2PPipeline() {
    std::optional<std::filesystem::path> repository;
    {
        std::lock_guard lock(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        repository = repoDirectory_;
    }
    if (variant_ != RozuriZivVariant::japanese) {
        throw RozuriZivError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    }
    // Not loaded yet: the folder the load would use, so the phonemizer works before it.
    const auto folder = RozuriZivResourceDownloader::ensureJapaneseG2P(
        repository ? *repository : RozuriZivResourceDownloader::repositoryDirectory(variant_, directory_));
    auto phonemizer = std::make_shared<JapaneseG2P>(folder);
    {
        std::lock_guard lock(mutex_);
        // repoDirectory_ is left as it was, so using Japanese before a load does not make
        // voicePack usable.
        japaneseG2P_ = phonemizer;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return phonemizer;
}

std::shared_ptr<FrenchG2P> RozuriZivModelStore::frenchG2PPipeline() {
    {
        std::lock_guard lock(mutex_);
        if (frenchG2P_) return frenchG2P_;
    }
    if (variant_ != RozuriZivVariant::french) {
        throw RozuriZivError::inputProcessingFailed("French G2P requested on a non-french store");
    }
    // The shared lexicon of the synthesis cache, whatever the store's own models folder.
    auto lexicon = RozuriZivLexicon::load(
        RozuriZivResourceDownloader::ensureLexiconCache(RozuriZivConstants::frenchLexiconCacheFile));
    // Counted now because the lexicon is moved into the phonemizer on the next line.
    const auto entries = lexicon.lower.size();
    auto phonemizer = std::make_shared<FrenchG2P>(std::move(lexicon), frenchFallback);
    {
        std::lock_guard lock(mutex_);
        frenchG2P_ = phonemizer;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return phonemizer;
}

std::shared_ptr<const RozuriZivLexicon> RozuriZivModelStore::spanishLexicon() {
    // One object for all stores in the process. It is never put in spanishLexicon_, so a failure
    // does not block a later success.
    static const auto empty = std::make_shared<const RozuriZivLexicon>(RozuriZivLexicon::empty());
    {
        std::lock_guard lock(mutex_);
        if (spanishLexicon_) return spanishLexicon_;
        // The comparison is strict: after a failure at 100 s on the clock the retry time is 400 s,
        // so a request at 399 s gets the empty lexicon and one at 400 s tries again.
        if (spanishLexiconRetryAfter_ && clock_->now() < *spanishLexiconRetryAfter_) return empty;
    }
    try {
        auto lexicon = std::make_shared<const RozuriZivLexicon>(RozuriZivLexicon::load(
            RozuriZivResourceDownloader::ensureLexiconCache(RozuriZivConstants::spanishLexiconCacheFile)));
        {
            std::lock_guard lock(mutex_);
            spanishLexicon_ = lexicon;
        }
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon->lower.size()) + " exceptions)");
        return lexicon;
    } catch (const std::exception& error) {
        logger_.warning(std::string("Spanish lexicon unavailable (") + error.what() + "); using spelling rules only");
        std::lock_guard lock(mutex_);
        // Counted from the end of the failed attempt, so a slow download does not use up the
        // waiting time.
        spanishLexiconRetryAfter_ = clock_->now() + spanishLexiconRetryInterval;
        return empty;
    }
}

void RozuriZivModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // Swapping the pipeline and saving the lexicon share one lock with the storing step of
    // mandarinG2PPipeline. A pipeline being built meanwhile either picks up the new lexicon when
    // it is stored or is already cached and is replaced here.
    if (mandarinG2P_) {
        // A new pipeline value: callers still converting with the old one are not disturbed.
        auto pipeline = std::make_shared<MandarinG2P>(*mandarinG2P_);
        // Passes a copy, since the original is still needed for the move into
        // mandarinCustomLexicon_ below.
        pipeline->setCustomLexicon(lexicon);
        mandarinG2P_ = std::move(pipeline);
    }
    mandarinCustomLexicon_ = std::move(lexicon);
}

// Returns a copy, so later changes to the store's lexicon do not reach the caller.
MandarinCustomLexicon RozuriZivModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

std::optional<std::filesystem::path> RozuriZivModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace sonwright
