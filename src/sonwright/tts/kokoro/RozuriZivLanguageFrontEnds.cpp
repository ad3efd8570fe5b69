// The manager's text road: each variant's normalisation and converter in front of the phoneme
// road, the English phonemizer it builds and caches, and the front-end preparation of initialize().
#include <unicode/uchar.h>

#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/english/RozuriZivEnglishPhonemizer.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"
#include "sonwright/tts/kokoro/g2p/spanish/SpanishG2P.hpp"
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"
#include "sonwright/tts/shared/NemoTextNormalizer.hpp"

namespace sonwright {
namespace {

using Language = NemoTextNormalizer::Language;

// The mask covers all Unicode letter categories, modifier letters included, so a stress mark such
// as U+02C8 or a length mark such as U+02D0 counts as a letter.
bool isLetter(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_L_MASK) != 0; }

// A vocabulary symbol the English phonemizer may keep as punctuation: neither a letter, nor a
// number, nor white space (judged by the symbol's first scalar).
bool isPunctuationSymbol(std::string_view symbol) {
    // The test works by exclusion: ',' and '$' both qualify, while the stress mark U+02C8, a
    // modifier letter, does not.
    const auto c = static_cast<UChar32>(rozuriZivFirstScalar(symbol));
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0 && !u_isUWhiteSpace(c);
}

// The gaps matter as much as the ranges. Digits lie between 0x2F and 0x3A, so '3' (0x33) fails,
// and kana and Han characters lie above 0x203A, so U+3042 fails too.
bool inJapanesePhoneticRange(char32_t c) {
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || c == 0xAB ||
           c == 0xBB || (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2039 && c <= 0x203A);
}

}  // namespace

bool RozuriZivManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    // Stops at the first scalar that is invalid or outside the ranges. An empty text never enters
    // the loop and yields true, which is why resolveFrontend tests for emptiness before relying on
    // this answer.
    for (const auto& scalar : rozuriZivScalars(text)) {
        if (!scalar.valid || !inJapanesePhoneticRange(scalar.value)) return false;
    }
    return true;
}

// Judges the converter's output by its content, not its length: a string of spaces and commas
// alone is refused, and one letter anywhere is enough. The error quotes `text`, so callers pass
// the original input and not its normalised form.
std::string RozuriZivManager::nonEmpty(std::string phonemes, std::string_view text) {
    for (const auto& scalar : rozuriZivScalars(phonemes)) {
        if (scalar.valid && isLetter(scalar.value)) return phonemes;
    }
    throw RozuriZivError::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

void RozuriZivManager::prepareFrontend() {
    switch (variant_) {
        case RozuriZivVariant::english:
            RozuriZivResourceDownloader::ensureG2PAssets();
            G2PModel::shared().ensureModelsAvailable();
            RozuriZivResourceDownloader::ensureEnglishLexicon();  // optional: its failure is logged there
            return;
        case RozuriZivVariant::mandarin:
        case RozuriZivVariant::japanese: return;  // built on first use
        case RozuriZivVariant::spanish: store_->spanishLexicon(); return;
        case RozuriZivVariant::french:
            store_->frenchG2PPipeline();
            RozuriZivResourceDownloader::ensureMultilingualG2PAssets();
            return;
    }
}

RozuriZivManager::FrontendResolution RozuriZivManager::resolveFrontend(std::string_view text) {
    switch (variant_) {
        case RozuriZivVariant::english: {
            auto normalized = EnglishTextNormalizer::normalizeForFrontend(text);
            // The shared pointer keeps this phonemizer alive through the conversion, even if a
            // concurrent cleanup or setEnglishCustomLexicon drops the cached one.
            const auto phonemizer = ensureEnglishPhonemizer();
            auto phonemes = phonemizer->phonemize(
                normalized, [](const std::string& word) { return G2PModel::shared().phonemize(word); });
            return {std::move(normalized), std::move(phonemes)};
        }
        case RozuriZivVariant::mandarin: {
            store_->loadIfNeeded();
            auto normalized = NemoTextNormalizer::normalize(text, Language::mandarin);
            // The check reads the normalised text, so Han characters that the normaliser writes in
            // place of digits would count. Without any, the normalised text itself becomes the
            // phoneme string, and the empty first field tells the caller that no conversion took
            // place.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, std::move(normalized)};
            auto phonemes = store_->mandarinG2PPipeline()->phonemize(normalized);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RozuriZivVariant::japanese: {
            // Taken before any normalisation: "həlˈoʊ" is returned unchanged, while "həlˈoʊ 3"
            // goes to the converter because of its digit. Empty text goes on as well, so that the
            // converter reports it as an error.
            if (!text.empty() && looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, std::string(text)};
            auto normalized =
                NemoTextNormalizer::normalize(JapaneseCutlet::foldingHalfWidthForms(text), Language::japanese);
            auto phonemes = store_->japaneseG2PPipeline()->phonemize(normalized);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RozuriZivVariant::spanish: {
            auto normalized = NemoTextNormalizer::normalize(text, Language::spanish);
            const auto lexicon = store_->spanishLexicon();
            auto phonemes = nonEmpty(SpanishG2P::phonemize(normalized, *lexicon), text);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RozuriZivVariant::french: {
            auto normalized = NemoTextNormalizer::normalize(text, Language::french);
            auto phonemes = nonEmpty(store_->frenchG2PPipeline()->phonemize(normalized), text);
            return {std::move(normalized), std::move(phonemes)};
        }
    }
    throw RozuriZivError::inputProcessingFailed("unknown variant");
}

std::string RozuriZivManager::phonemes(std::string_view text) { return resolveFrontend(text).phonemes; }

RozuriZivSynthesisResult RozuriZivManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    // The stop token is not looked at during this step; a stop requested meanwhile can take effect
    // only once the phoneme road hands the token to the synthesizer.
    auto resolution = resolveFrontend(text);
    auto result = synthesizeFromPhonemesDetailed(resolution.phonemes, voice, speed, std::move(stop));
    // These moves must follow the synthesis, since the phoneme road reads resolution.phonemes
    // through a string view.
    result.normalizedText = std::move(resolution.normalizedText);
    result.phonemes = std::move(resolution.phonemes);
    return result;
}

std::vector<std::uint8_t> RozuriZivManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed, std::stop_token stop) {
    return wavData(synthesizeDetailed(text, voice, speed, std::move(stop)));
}

// The lexicon goes to the store, not to a field of the manager, so it also reaches other managers
// that were given the same store.
void RozuriZivManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void RozuriZivManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

std::shared_ptr<const RozuriZivEnglishPhonemizer> RozuriZivManager::unstoredEnglishPhonemizer(
    std::unordered_set<std::string> punctuation) const {
    // Guards the read of englishCustomLexicon_. The mutex is not recursive, so callers must have
    // released it before coming here.
    std::lock_guard lock(mutex_);
    return std::make_shared<const RozuriZivEnglishPhonemizer>(
        std::unordered_map<std::string, RozuriZivEnglishPhonemizer::Tokens>{},
        std::unordered_map<std::string, RozuriZivEnglishPhonemizer::Tokens>{}, englishCustomLexicon_,
        std::move(punctuation));
}

std::shared_ptr<const RozuriZivEnglishPhonemizer> RozuriZivManager::ensureEnglishPhonemizer() {
    {
        // The inner block frees the mutex before the slow loading below. Two threads may therefore
        // both find no phonemizer and build one each; the later one stored replaces the earlier,
        // and each caller keeps a usable result.
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
    }
    std::unordered_set<std::string> punctuation;
    // Captures `punctuation` by reference, so the outcome depends on when the failure happens: a
    // store failure passes an empty set, a lexicon failure passes the set filled from the
    // vocabulary.
    const auto degrade = [&](const std::string& reason) {
        logger_.warning("English lexicon unavailable (" + reason + "); using BART G2P only");
        return unstoredEnglishPhonemizer(punctuation);
    };

    std::shared_ptr<const RozuriZivVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        return degrade(error.what());
    }
    std::unordered_set<std::string> allowedTokens;
    for (const auto& [symbol, id] : vocab->map()) {
        allowedTokens.insert(symbol);
        if (isPunctuationSymbol(symbol)) punctuation.insert(symbol);
    }

    // Without the lexicon file (the downloader has said why) the neural model reads every word.
    const auto folder = RozuriZivResourceDownloader::ensureEnglishLexicon();
    if (!folder) return unstoredEnglishPhonemizer(std::move(punctuation));
    try {
        englishLexiconCache_->ensureLoaded(*folder, allowedTokens);
    } catch (const std::exception& error) {
        return degrade(error.what());
    }

    const auto lexicons = englishLexiconCache_->lexicons();
    // One lock covers both reading the custom lexicon and storing the phonemizer. A concurrent
    // setEnglishCustomLexicon therefore comes either before, and its words are used, or after, and
    // its reset discards this result; a phonemizer with an outdated lexicon cannot stay cached.
    std::lock_guard lock(mutex_);
    englishPhonemizer_ = std::make_shared<const RozuriZivEnglishPhonemizer>(
        *lexicons.word, *lexicons.caseSensitive, englishCustomLexicon_, std::move(punctuation));
    return englishPhonemizer_;
}

}  // namespace sonwright
