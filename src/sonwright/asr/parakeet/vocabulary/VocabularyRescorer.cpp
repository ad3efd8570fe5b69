/*
 * Builds the rescorer's lookup data and routes its public entry points into one shared pass,
 * runPass. Construction normalises each term once and, when tree search is on, splits the terms
 * into a single-word and a multi-word index with maps back to vocabulary positions. The entry
 * points differ in whether they group tokens into words themselves, which candidate generator they
 * choose and whether they collect evidence. Passes are const and read the state fixed at
 * construction. Boost scaling by token count and the text names of the result enums are settled
 * here too.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonwright {

// useAdaptiveThresholds and referenceTokenCount are not touched, so they keep their member
// initialisers.
VocabularyRescorer::Config VocabularyRescorer::Config::fromEnvironment() {
    Config config;
    config.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
    config.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
    config.spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity();
    config.spotterRescueMultiWordMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity();
    config.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
    return config;
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    static const Config config = fromEnvironment();
    return config;
}

// Short terms are damped and long ones strengthened. With a base of 4.5, pivot 4 and exponent 2, a
// 2-token term gets 4.5 x 0.5^2 = 1.125; with a reference count of 3, a 6-token term gets 4.5 x (1
// + 0.3 x log2(2)) = 5.85. Counts that meet neither condition keep the base.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const std::int64_t pivot = shortTermCbwTaperPivot;
    // The taper is tested first, so it wins if the pivot lies above the reference count. The
    // member default of 1 turns it off.
    if (pivot >= 2 && tokenCount < pivot) {
        // A count of zero or less is treated as one token, which keeps the ratio above zero for
        // the power.
        const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount) {
        return baseCbw * (1.0F + 0.3F * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
    }
    return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, Options options)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(options.debugMode),
      useBKTree_(options.useBKTree),
      bkTreeMaxDistance_(options.bkTreeMaxDistance),
      config_(config) {
    // termKeys_ runs parallel to vocabulary_.terms: entry i describes term i. The index building
    // below depends on that, so no term may be skipped here, even one whose normalised text is
    // empty.
    for (const auto& term : vocabulary_.terms) {
        TermKey key{normalizeForSimilarity(term.text()), 0};
        bool inWord = false;
        // Counts runs of non-space characters, so "new york" gives 2 and an empty key gives 0.
        // Testing for a plain space is enough because normalisation has already turned tabs and
        // line feeds into spaces.
        for (const char c : key.normalized) {
            if (c == ' ') {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++key.wordCount;
            }
        }
        termKeys_.push_back(std::move(key));
        // Starting from 1, the minimum moves only for terms that set a threshold of their own.
        if (term.minSimilarity()) lowestTermMinSimilarity_ = std::min(lowestTermMinSimilarity_, *term.minSimilarity());
    }
    // Without tree search both trees stay absent and both position lists stay empty.
    if (!useBKTree_) return;
    // The trees index the same normalised texts the linear scan compares, so that both
    // searches admit the same candidates.
    std::vector<CustomVocabularyTerm> singles;
    std::vector<std::string> singleKeys;
    std::vector<CustomVocabularyTerm> multiples;
    std::vector<std::string> multipleKeys;
    // Terms, keys and positions of a kind are appended together, so the same index means the same
    // term in all three. Word counts of 1, 2 and 1 give single-word positions {0, 2} and
    // multi-word positions {1}. A key with no words enters neither tree.
    for (std::size_t i = 0; i < termKeys_.size(); ++i) {
        if (termKeys_[i].wordCount == 1) {
            singles.push_back(vocabulary_.terms[i]);
            singleKeys.push_back(termKeys_[i].normalized);
            singleWordPositions_.push_back(i);
        } else if (termKeys_[i].wordCount > 1) {
            multiples.push_back(vocabulary_.terms[i]);
            multipleKeys.push_back(termKeys_[i].normalized);
            multiWordPositions_.push_back(i);
        }
    }
    // Both trees are created even if one kind has no terms, so with tree search on, each optional
    // holds a value.
    bkTree_.emplace(singles, singleKeys);
    multiWordTree_.emplace(multiples, multipleKeys);
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config)
    : VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(ctcTokenizer), config, Options{}) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // The tokenizer's general default folder is used only when the caller names none;
    // VocabularyBoostingSession passes the folder of its model variant.
    const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// Follows the search mode chosen at construction, unlike the two entry points that take a word
// list and fix the mode themselves.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(std::string_view transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    return runPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, nullptr, useBKTree_);
}

// Runs the same pass as ctcTokenRescore but drops its rewritten text and returns what the
// collector gathered.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    collector.baseText = std::string(transcript);
    // One base word is stored per word timing, in the same order, so a word index means the same
    // in both lists. The words and their byte ranges are in place before the pass starts, leaving
    // only the candidates to be filled in.
    for (const auto& word : words) collector.baseWords.push_back(word.word);
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    runPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, &collector, useBKTree_);
    return {collector.baseText, std::move(collector.baseWords), std::move(collector.candidates)};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    // The final false forces the term-centric generator even if the rescorer was built with trees.
    return runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, candidateEvidence,
                   false);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    return runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, candidateEvidence,
                   true);
}

// The message is built by the caller before this check, so its cost is paid even with diagnostics
// off.
void VocabularyRescorer::debugLog(const std::string& message) const {
    if (debugMode_) logger_.debug(message);
}

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin) {
    using Origin = VocabularyRescorer::CandidateOrigin;
    switch (origin) {
        case Origin::wordCentric: return "wordCentric";
        case Origin::termCentricSingleWord: return "termCentricSingleWord";
        case Origin::termCentricMultiWord: return "termCentricMultiWord";
        case Origin::spotterRescue: return "spotterRescue";
    }
    return "wordCentric";
}

// Searches by way of rawValue, so each name is spelled in one place and both directions agree. The
// match is exact and case-sensitive; unknown text gives no value.
std::optional<VocabularyRescorer::CandidateOrigin> candidateOriginFromRawValue(std::string_view text) {
    using Origin = VocabularyRescorer::CandidateOrigin;
    for (const Origin origin :
         {Origin::wordCentric, Origin::termCentricSingleWord, Origin::termCentricMultiWord, Origin::spotterRescue}) {
        if (rawValue(origin) == text) return origin;
    }
    return std::nullopt;
}

// legacyApplicationOutcomeFromRawValue compares against these strings, so changing one alters what
// can be read back as well as what is written.
std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome) {
    using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
    switch (outcome) {
        case Outcome::applied: return "applied";
        case Outcome::rejectedByComparison: return "rejectedByComparison";
        case Outcome::unavailableEvidence: return "unavailableEvidence";
        case Outcome::supersededByOverlap: return "supersededByOverlap";
    }
    return "applied";
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcomeFromRawValue(std::string_view text) {
    using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
    // An outcome added to the enum must be listed here too, or its name could be written but not
    // read back.
    for (const Outcome outcome :
         {Outcome::applied, Outcome::rejectedByComparison, Outcome::unavailableEvidence, Outcome::supersededByOverlap}) {
        if (rawValue(outcome) == text) return outcome;
    }
    return std::nullopt;
}

}  // namespace sonwright
