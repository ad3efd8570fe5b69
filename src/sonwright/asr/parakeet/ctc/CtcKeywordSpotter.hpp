#pragma once
// Per-frame CTC log-probabilities of 16 kHz mono audio from the auxiliary CTC models: the
// part of the keyword spotter that runs the models.
//
//     CtcKeywordSpotter spotter(models, blankId);
//     auto result = spotter.computeLogProbs(samples);   // result.logProbs[t][tokenId]
//
// The models take windows of 240,000 samples (15 s). Shorter audio is zero-padded and the
// frames past the valid samples are dropped; longer audio runs in windows 208,000 samples
// apart whose 2 s overlaps are averaged in the probability domain. Frame t covers
// [t × frameDuration, (t + 1) × frameDuration) seconds. The spotter never changes after
// construction; several buffers may be processed at once on different threads.

#include <cstdint>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"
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

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

    const CtcModels& models() const { return models_; }
    std::int64_t blankId() const { return blankId_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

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
