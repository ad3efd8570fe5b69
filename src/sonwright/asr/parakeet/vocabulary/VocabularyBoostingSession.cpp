/*
 * Ties custom vocabulary, CTC keyword spotting and transcript rescoring together behind one call.
 * Construction first completes the terms' CTC token ids, then builds the spotter, then hands
 * copies of both to the rescorer, so each step relies on the one before. A rescoring call runs the
 * spotter over the audio, passes its log probabilities and the words grouped from the token
 * timings to the rescorer, and finally adds the list of terms heard. The call only reads the
 * members, and an empty result tells the caller to keep its own transcript.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"

namespace sonwright {

namespace {

// An absent id list and an empty one count alike, so a term carrying an empty list is encoded
// again.
bool lacksCtcTokens(const CustomVocabularyTerm& term) { return !term.ctcTokenIds() || term.ctcTokenIds()->empty(); }

// The vocabulary with CTC token ids on every term, tokenizing only where they are missing.
CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary, const std::filesystem::path& folder,
                                  const AppLogger& logger) {
    // A vocabulary that is already complete, or has no terms, skips this tokenizer load; the
    // rescorer still loads its own.
    if (std::none_of(vocabulary.terms.begin(), vocabulary.terms.end(), lacksCtcTokens)) return vocabulary;
    const auto tokenizer = CtcTokenizer::load(folder);
    // Copying first and clearing the terms afterwards keeps the other vocabulary fields,
    // minSimilarity among them. Terms are then appended in their old order.
    CustomVocabularyContext result = vocabulary;
    result.terms.clear();
    std::size_t encoded = 0;
    for (const auto& term : vocabulary.terms) {
        if (!lacksCtcTokens(term)) {
            result.terms.push_back(term);
            continue;
        }
        result.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), tokenizer->encode(term.text()),
                                  term.minSimilarity());
        ++encoded;
    }
    logger.info("Tokenized " + std::to_string(encoded) + " vocabulary term(s) with the CTC tokenizer");
    return result;
}

CtcKeywordSpotter makeSpotter(CtcModels models) {
    // The size is read before the models are moved from; within a single call expression the
    // argument order would be unspecified. With 1000 vocabulary entries, ids 0 to 999 are pieces
    // and the blank is 1000.
    const auto blankId = static_cast<std::int64_t>(models.vocabulary.size());
    return CtcKeywordSpotter(std::move(models), blankId);
}

}  // namespace

// Members initialise in declaration order, not in the order written here: logger_ comes first
// because tokenized() logs, and vocabulary_ and spotter_ must exist before the rescorer copies
// them. ctcModels is passed on by copy, since its variant is read again afterwards.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : vocabulary_(tokenized(vocabulary, CtcModels::defaultCacheDirectory(ctcModels.variant), logger_)),
      spotter_(makeSpotter(ctcModels)),
      rescorer_(VocabularyRescorer::create(spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                           CtcModels::defaultCacheDirectory(ctcModels.variant))),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()))) {
    if (vocabulary_.terms.empty()) {
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
    }
    const float given = vocabulary_.minSimilarity;
    // NaN fails both range comparisons, hence its own test. This only warns;
    // effectiveMinSimilarity does the clamping at each rescore.
    if (std::isnan(given) || given < 0.0F || given > 1.0F) {
        logger_.warning("Vocabulary minimum similarity outside [0, 1]; the rescorer keeps it within that range");
    }
}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    static const VocabularyRescorer::Config config = [] {
        VocabularyRescorer::Config made;
        made.useAdaptiveThresholds = true;
        made.referenceTokenCount = 3;
        made.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
        made.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
        // Both rescue similarities are literals here, whereas Config::fromEnvironment asks
        // ContextBiasingConstants for them.
        made.spotterRescueMinSimilarity = 0.3F;
        made.spotterRescueMultiWordMinSimilarity = 0.5F;
        made.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
        return made;
    }();
    return config;
}

float VocabularyBoostingSession::effectiveMinSimilarity(const VocabSizeConfig& sizeConfig,
                                                        const CustomVocabularyContext& vocabulary) {
    // With a size-dependent threshold of 0.5, a vocabulary value of 0.7 gives 0.7, 0.3 gives 0.5
    // and 1.4 gives 1.0. The vocabulary can therefore tighten the threshold but not loosen it.
    const float given = vocabulary.minSimilarity;
    if (std::isnan(given)) return std::clamp(sizeConfig.minSimilarity, 0.0F, 1.0F);
    return std::clamp(std::max(sizeConfig.minSimilarity, given), 0.0F, 1.0F);
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    const auto words = VocabularyRescorer::buildWordTimings(tokenTimings);
    const float minSimilarity = effectiveMinSimilarity(vocabSizeConfig_, vocabulary_);
    // Both branches take the same arguments and differ only in how candidates are generated. The
    // base boost comes from the vocabulary size, and the null collector means no candidate
    // evidence is kept.
    VocabularyRescorer::RescoreOutput output =
        rescorer_.useBKTree()
            ? rescorer_.rescoreWithConstrainedCTCWordCentric(text, words, spotted.logProbs, spotted.frameDuration,
                                                             vocabSizeConfig_.cbw, marginSeconds, minSimilarity, nullptr)
            : rescorer_.rescoreWithConstrainedCTCTermCentric(text, words, spotted.logProbs, spotted.frameDuration,
                                                             vocabSizeConfig_.cbw, marginSeconds, minSimilarity, nullptr);

    auto detections = spotted.detections;
    // Sorting by start time makes the first mention of a term win below; stability keeps the
    // spotter's order for equal times.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    std::vector<std::string> detectedTerms;
    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        // Duplicates are matched in lower case but reported as first heard: "Foo" at 1 s and "foo"
        // at 2 s yield just "Foo".
        if (seen.insert(detection.term.textLowercased()).second) detectedTerms.push_back(detection.term.text());
    }

    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& replacement : output.replacements) {
            if (!replacement.shouldReplace) continue;
            logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") + "'");
        }
        output.detectedTerms = std::move(detectedTerms);
        return output;
    }
    // Terms were heard but nothing was replaced: the caller's text goes back unchanged with
    // wasModified false, so the detections are not lost.
    if (!detectedTerms.empty()) {
        return VocabularyRescorer::RescoreOutput{std::string(text), std::move(output.replacements), false,
                                                 std::move(detectedTerms)};
    }
    return std::nullopt;
}

}  // namespace sonwright
