#pragma once
// Corrects a finished transcript towards a custom vocabulary with the auxiliary CTC keyword
// spotter: every term heard with enough confidence replaces the run of transcript words that
// resembles it most, or, when none resembles it closely enough, may be inserted where its time
// falls in the text.
//
//     auto booster = CanaryKeywordBooster::load(-8.0F, 0.7F, true, -6.0F);
//     auto result = booster.boost(transcript, samples, vocabulary);
//     use(result.text, result.detected, result.applied);
//
// Works on words split at spaces. A plain value holding no mutable state: boost may run on
// several threads at once, on one booster or its copies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/ctc/CtcKeywordSpotter.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"

namespace sonwright {

struct CanaryKeywordBooster {
    // Where the terms are heard; CtcSpotter over the CTC models, scripted in tests.
    class KeywordSpotter {
    public:
        virtual ~KeywordSpotter() = default;
        // As CtcKeywordSpotter::spotKeywordsWithLogProbs; only the detections are used.
        virtual CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(
            const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
            float minScore) const = 0;
    };

    // The keyword spotter over the auxiliary CTC models.
    class CtcSpotter final : public KeywordSpotter {
    public:
        explicit CtcSpotter(CtcKeywordSpotter spotter) : spotter_(std::move(spotter)) {}
        CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                                       const CustomVocabularyContext& customVocabulary,
                                                                       float minScore) const override {
            return spotter_.spotKeywordsWithLogProbs(audioSamples, customVocabulary, minScore);
        }

    private:
        CtcKeywordSpotter spotter_;
    };

    struct Result {
        std::string text;                   // the corrected transcript
        std::vector<std::string> detected;  // distinct terms spotted at or above minScore, sorted
        std::vector<std::string> applied;   // terms that replaced words or were inserted, in order
        bool operator==(const Result&) const = default;
    };

    static constexpr std::int64_t ctcBlankId = 1024;
    static constexpr float defaultMaxSimilarity = 0.97F;

    std::shared_ptr<const KeywordSpotter> spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;  // gives terms their CTC token ids
    float minScore = 0.0F;        // lowest spotter score (log-probability scale) that counts
    float minSimilarity = 0.0F;   // lowest span similarity at which a term replaces words
    float maxSimilarity = defaultMaxSimilarity;  // from here on the words are the term already
    bool insertOnMiss = false;    // whether a term that replaced nothing may be inserted
    float insertScoreFloor = 0.0F;  // lowest score at which such an insertion happens

    // Fetches (when missing) and loads the 110M CTC model and its tokenizer from their default
    // folder, with a spotter of blank id 1024. The download's, the models' and the tokenizer's
    // errors pass through unchanged.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // The transcript corrected towards `vocabulary`. Terms without CTC token ids get those of
    // their text. Nothing spotted: the transcript as given. Otherwise the words rejoined with
    // single spaces. Only the spotter's errors are thrown (and ASRError.processingFailed when
    // the booster has no spotter or tokenizer).
    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // The vocabulary with every term that has no CTC token ids given those of its text, with
    // the word-boundary mark in front; thresholds unchanged.
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;

    // Lower-cased, punctuation (any Unicode punctuation category) dropped.
    static std::string normalize(std::string_view text);
};

}  // namespace sonwright
