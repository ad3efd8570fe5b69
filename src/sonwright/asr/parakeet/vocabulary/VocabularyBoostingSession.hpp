#pragma once
// The one object a recogniser needs for custom vocabulary boosting: built once from a
// vocabulary and a loaded auxiliary CTC model set, it then takes each finished transcript with
// its token timings and audio, runs the CTC models over the audio, spots the vocabulary terms
// and lets the rescorer replace transcript words by terms.
//
//     VocabularyBoostingSession session(vocabulary, ctcModels);
//     if (auto output = session.rescore(text, tokenTimings, samples)) text = output->text;
//
// Construction blocks (it loads the CTC tokenizer from the models' default folder). A session
// never changes afterwards; rescore may run on several threads at once.

#include <optional>
#include <string_view>
#include <vector>

#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/ctc/CtcKeywordSpotter.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class VocabularyBoostingSession {
public:
    // Gives terms without CTC token ids the ids of their text (word-boundary mark in front),
    // builds the spotter (blank id = the models' vocabulary size) and the rescorer (config
    // default: VocabularyRescorer::Config::defaultConfig()). Throws CtcTokenizer::Error when a
    // tokenizer cannot be loaded from CtcModels::defaultCacheDirectory(ctcModels.variant).
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The rescored transcript, or nothing when the inputs are empty, the CTC models fail
    // (logged as a warning), or nothing was replaced and no term was heard. `audioSamples`
    // are 16 kHz mono. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(std::string_view text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             const std::vector<float>& audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }
    const VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

    // The configuration of the unified recognisers: the defaults with rescue similarities 0.3
    // (one word) and 0.5 (several words); read from the environment once, at first use.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // The similarity threshold a session rescores with: the larger of the size-dependent one
    // and the vocabulary's, within [0, 1] (a vocabulary value that is not a number is ignored).
    static float effectiveMinSimilarity(const VocabSizeConfig& sizeConfig, const CustomVocabularyContext& vocabulary);

    static constexpr double marginSeconds = 0.5;

private:
    AppLogger logger_{"VocabBoosting"};
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonwright
