#pragma once
// Finds which custom vocabulary terms occur in 16 kHz mono audio, where and how well: runs the
// auxiliary CTC models over the audio, then searches the per-frame log-probabilities for each
// term's CTC token ids, and hands the log-probabilities back for further comparisons.
//
//     CtcKeywordSpotter spotter(models, blankId);
//     auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary);
//     for (const auto& detection : result.detections) use(detection.term, detection.startTime);
//
// The models take windows of 240,000 samples (15 s). Shorter audio is zero-padded and the
// frames past the valid samples are dropped; longer audio runs in windows 208,000 samples
// apart whose 2 s overlaps are averaged in the probability domain. Frame t covers
// [t × frameDuration, (t + 1) × frameDuration) seconds. The spotter never changes after
// construction; several buffers may be processed at once on different threads.

#include <cstdint>
#include <optional>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/ctc/CtcDPAlgorithm.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        std::vector<std::vector<float>> logProbs;  // one row per frame, natural logs per token id
        double frameDuration = 0.0;                 // seconds
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    // One place where a term was heard: frames startFrame ..< endFrame.
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0F;  // average log-probability per non-wildcard token
        std::int64_t totalFrames = 0;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        double startTime = 0.0;  // seconds: startFrame x frame duration
        double endTime = 0.0;
        bool operator==(const KeywordDetection&) const = default;
    };

    struct SpotKeywordsResult {
        // Grouped by term in vocabulary order, within a term by increasing start frame.
        std::vector<KeywordDetection> detections;
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
    };

    static constexpr std::int64_t sampleRate = ASRConstants::sampleRate;
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

    const CtcModels& models() const { return models_; }
    std::int64_t blankId() const { return blankId_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

    // Runs the models over `samples` and searches every term. `minScore` absent: every term
    // needs an average of -15 per token; given: minScore - 1 x max(0, tokens - 3). Terms shorter
    // than the vocabulary's minTermLength or without token ids (ctcTokenIds, else tokenIds) are
    // skipped. Empty audio gives an empty result without a model call. Throws what
    // computeLogProbs throws.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The same search over rows already computed; never throws. No rows: an empty result with
    // frame duration 0.
    SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best match of `keywordTokens` inside frames searchStartFrame ..< searchEndFrame (see
    // CtcDPAlgorithm::constrainedSearch), with this spotter's blank id.
    CtcDPAlgorithm::Detection ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                                     const std::vector<std::int64_t>& keywordTokens,
                                                     std::int64_t searchStartFrame, std::int64_t searchEndFrame) const;

    // Log-probabilities of `samples`; empty input gives an empty result without a model call.
    // Throws ASRError.processingFailed when a model output is missing or malformed, and the
    // runtime's errors of prediction unchanged; a failing window fails the whole call.
    CtcLogProbResult computeLogProbs(const std::vector<float>& samples) const;

    // Log-softmax of every non-empty row at `temperature`, then `blankBias` subtracted from
    // the blank's entry when the row has one.
    static std::vector<std::vector<float>> applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                           std::int64_t blankId, float temperature, float blankBias);

    // Rows of a [1, T, V] or [1, V, 1, T] score array after log-softmax and blank bias; another
    // rank fails with ASRError.processingFailed("Unexpected CTC output rank: [..]").
    std::vector<std::vector<float>> makeLogProbs(const coreml::MLMultiArray& output, float temperature,
                                                 float blankBias) const;
    // Drops frames that cover only padding of a window of which `audioSampleCount` samples
    // were real.
    static std::vector<std::vector<float>> trimLogProbs(std::vector<std::vector<float>> rows,
                                                        std::int64_t audioSampleCount);
    // Stitches window results: the first window's rows, then each later window with its first
    // ⌊2 s / frameDuration⌋ rows averaged (log-mean-exp) into the tail so far. Empty when the
    // first window has no frames or its frame duration is not a positive finite number.
    static CtcLogProbResult stitch(const std::vector<CtcLogProbResult>& windows, std::int64_t totalSamples);

private:
    std::vector<KeywordDetection> searchTerms(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& samples) const;
    CtcLogProbResult computeWithStagedModels(const float* samples, std::int64_t count) const;
    std::shared_ptr<coreml::MLMultiArray> prepareAudioArray(const float* samples, std::int64_t count) const;

    CtcModels models_;
    std::int64_t blankId_;
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
    bool debugMode_ = false;
    AppLogger logger_{"CtcKeywordSpotter"};
};

}  // namespace sonwright
