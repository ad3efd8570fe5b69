/*
 * Slides a window over the audio, scores the windows in batches with the segmentation model and
 * turns each frame's class scores into log probabilities and 0/1 weights per local speaker. The
 * run is driven by process: WindowBuffer supplies the samples, segmentationScores picks the model
 * output, readBatchScores checks and copies it, and the powerset maps the winning class to
 * speakers. Windows go in increasing start order, which lets WindowBuffer reuse their overlap and
 * keeps logProbs, speakerWeights and chunkOffsets on one shared index. Statistics feeds the log
 * lines at the end and has no influence on the result.
 */
#include "sonwright/diarizer/offline/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineProfiling.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Cut points for the distribution of winning probabilities in the log. A frame counts at every cut
// it reaches, so 0.96 adds to 0.5 through 0.95 but not to 0.98.
constexpr std::array<double, 9> winningThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// What the diagnostics of a run report, gathered frame by frame.
struct Statistics {
    // Summed over all frames, silent ones included, whereas the winning and empty-class figures
    // below cover only frames whose winner is not class 0.
    std::array<double, OfflineSegmentationProcessor::powersetSize> classProbabilitySums{};
    std::array<std::int64_t, OfflineSegmentationProcessor::powersetSize> classWins{};
    std::int64_t speechFrames = 0;
    double winningSum = 0.0;
    // Minimum and maximum start at the opposite ends of the probability range, so the first speech
    // frame sets both. They mean nothing while speechFrames is 0, and the log line that prints
    // them is skipped then.
    double winningMin = 1.0;
    double winningMax = 0.0;
    std::array<std::int64_t, winningThresholds.size()> winningAtLeast{};
    double emptyClassOnSpeech = 0.0;
    // Frames whose total speech probability reaches the onset threshold. This is a different test
    // from speechFrames, which goes by the winning class, so the two counts can differ.
    std::int64_t maskSpeechFrames = 0;
};

// The one window buffer of a run: holds samples start … start + W − 1 of the window last
// filled, zeros past the end of the audio. A window one step after the previous one slides
// the buffer and reads only the step's new samples.
class WindowBuffer {
public:
    WindowBuffer(const AudioSampleSource& source, std::int64_t windowSamples, std::int64_t stepSamples)
        : source_(source), total_(source.sampleCount()), window_(windowSamples), step_(stepSamples),
          samples_(static_cast<std::size_t>(windowSamples)) {}

    const float* data() const { return samples_.data(); }

    void fill(std::int64_t start) {
        // Sliding needs a previous window exactly one step back and a step shorter than the
        // window. With step ≥ window nothing overlaps, and any other jump would leave samples of
        // the wrong position in the buffer, so both cases read the whole window.
        const bool slides = previousStart_ && start == *previousStart_ + step_ && step_ < window_;
        previousStart_ = start;
        if (!slides) {
            read(0, start, window_);
            return;
        }
        const std::int64_t kept = window_ - step_;
        // The two ranges overlap whenever more than half the window is kept, which memmove allows
        // and memcpy does not. With a window of 10 and a step of 2, samples 2 to 9 move to 0 to 7,
        // and the read below fills 8 and 9 from start + 8.
        std::memmove(samples_.data(), samples_.data() + step_, static_cast<std::size_t>(kept) * sizeof(float));
        read(kept, start + kept, step_);
    }

private:
    // Copies up to `count` samples from `offset` into the buffer at `at`, zeros after them.
    void read(std::int64_t at, std::int64_t offset, std::int64_t count) {
        // Clamped at 0 because a slid window's new part can begin past the end of the audio. With
        // 25 samples in total, an offset of 24 and a count of 4, one sample is copied and three
        // become zeros; at offset 26 nothing is copied and all four become zeros.
        const std::int64_t available = std::max<std::int64_t>(0, std::min(total_ - offset, count));
        if (available > 0) source_.copySamples(samples_.data() + at, offset, available);
        std::fill(samples_.begin() + at + available, samples_.begin() + at + count, 0.0f);
    }

    // Held by reference, so the source must outlive the buffer. Its length is read once at
    // construction, and later reads are bounded by that value.
    const AudioSampleSource& source_;
    std::int64_t total_;
    std::int64_t window_;
    std::int64_t step_;
    std::vector<float> samples_;
    std::optional<std::int64_t> previousStart_;
};

// The output the processor reads: "segments", else "log_probs", else the first array output.
std::shared_ptr<MLMultiArray> segmentationScores(const coreml::MLFeatureProvider& outputs) {
    for (const char* name : {"segments", "log_probs"}) {
        if (auto array = outputs.multiArray(name)) return array;
    }
    const auto names = outputs.featureNames();
    // Reached only when neither known name holds an array. The order of featureNames then decides
    // which output is taken, and outputs that are not arrays are passed over.
    for (const auto& name : names) {
        if (auto array = outputs.multiArray(name)) return array;
    }
    std::string available = "[";
    bool first = true;
    for (const auto& name : names) {
        available += (first ? "\"" : ", \"") + name + "\"";
        first = false;
    }
    throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                    available + "]");
}

// Owns a plain copy of the model's scores, so the frame loop can index it without regard to the
// output array's strides or element type.
struct BatchScores {
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::vector<float> values;  // window-major, frame-major: ((b × F) + f) × C + k
};

// The scores of a batch of `windows`, checked against what the frames are read from.
BatchScores readBatchScores(const MLMultiArray& output, std::int64_t windows) {
    const auto& shape = output.shape();
    std::int64_t outputWindows = 0;
    BatchScores scores;
    // A two-dimensional output is taken as frames × classes of a single window. Any other rank
    // than 2 or 3 leaves the zeros in place and is refused by the check below, which also
    // guarantees that class 0 exists for every later read of it.
    if (shape.size() == 2) {
        outputWindows = 1;
        scores.frames = shape[0];
        scores.classes = shape[1];
    } else if (shape.size() == 3) {
        outputWindows = shape[0];
        scores.frames = shape[1];
        scores.classes = shape[2];
    }
    if (outputWindows < 1 || scores.frames < 1 || scores.classes < 1) {
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                        MLMultiArray::describeShape(shape));
    }
    if (outputWindows > windows) {
        throw OfflineDiarizationError::processingFailed(
            "Segmentation output " + MLMultiArray::describeShape(shape) + " holds " + std::to_string(outputWindows) +
            " windows for a batch of " + std::to_string(windows));
    }
    // Catches outputs with fewer windows than the batch. A two-dimensional 500 × 7 output holds
    // 3500 values, which serves a batch of one, but a batch of two needs 7000 and is refused.
    const std::int64_t needed = windows * scores.frames * scores.classes;
    if (output.count() < needed) {
        throw OfflineDiarizationError::processingFailed(
            "Segmentation output " + MLMultiArray::describeShape(shape) + " holds " + std::to_string(output.count()) +
            " values, fewer than the " + std::to_string(needed) + " of " + std::to_string(windows) + " windows");
    }
    scores.values.resize(static_cast<std::size_t>(needed));
    readFloats(output, scores.values);
    return scores;
}

}  // namespace

// The position in powerset is the model's class and the list holds the local speaker slots active
// in it: class 0 is silence, class 2 is speaker 1 alone, class 4 is speakers 0 and 1 together. The
// order must match the model's class order, since a changed order would assign speech to the wrong
// speakers without any error.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      powerset{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {}

void OfflineSegmentationProcessor::emitProfileLog(std::string_view line) {
    static const AppLogger failureLogger("OfflineSegmentation");
    OfflineProfiling::emit(line, failureLogger);
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
    const std::int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t W = config.samplesPerWindow();
    const std::int64_t S = config.samplesPerStep();
    // Checked before anything is allocated or divided: S is the divisor of the window count, and W
    // sizes the buffers and the pooled arrays.
    for (const auto& [name, samples] : {std::pair{"window", W}, std::pair{"step", S}}) {
        if (samples < 1 || samples > OfflineDiarizerConfig::maxSamplesPerWindow) {
            throw OfflineDiarizationError::invalidConfiguration(
                std::string("segmentation ") + name + " of " + std::to_string(samples) + " samples; allowed 1 to " +
                std::to_string(OfflineDiarizerConfig::maxSamplesPerWindow));
        }
    }
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onset = config.segmentation.speechOnsetThreshold;
    logger.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                 ", totalSamples=" + std::to_string(total));

    // The warmup runs one silent window before the timed work. Its failure is only logged, because
    // its result is discarded and a real fault of the model will surface in the first batch, where
    // it is not caught.
    try {
        auto warmup = memoryOptimizer->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(W), {1, 1, W},
                                                       MLMultiArrayDataType::float32);
        resetData(*warmup, 0.0f);
        (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue(warmup)}}));
    } catch (const std::exception& error) {
        logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
    if (stop.stop_requested()) throw CancellationError();

    // Rounds up without adding to total, so the sum cannot overflow. 25 samples with a step of 10
    // give 3 windows, starting at 0, 10 and 20. Every start lies inside the audio, so each window
    // holds at least one real sample, and the last ones may be mostly zeros.
    const std::int64_t windowCount = total / S + (total % S != 0 ? 1 : 0);
    SegmentationOutput output;
    output.numSpeakers = localSpeakerCount;
    output.logProbs.reserve(static_cast<std::size_t>(windowCount));
    output.speakerWeights.reserve(static_cast<std::size_t>(windowCount));
    output.chunkOffsets.reserve(static_cast<std::size_t>(windowCount));

    WindowBuffer buffer(audioSource, W, S);
    Statistics stats;
    // Turns false for good once the handler answers anything but proceed. That ends only the
    // callbacks; the remaining windows are still processed and returned.
    bool handlerListening = static_cast<bool>(chunkHandler);
    double prepareMilliseconds = 0.0;
    double predictionMilliseconds = 0.0;
    std::vector<float> row;
    std::vector<float> probs;

    for (std::int64_t first = 0; first < windowCount; first += maxWindowsPerBatch) {
        // The last batch may be smaller. With a limit of 32, 70 windows would run as 32, 32 and 6.
        // The pool key below contains n because the array's shape depends on it.
        const std::int64_t n = std::min(maxWindowsPerBatch, windowCount - first);
        const auto prepareStart = Clock::now();
        auto input = memoryOptimizer->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(W), {n, 1, W},
            MLMultiArrayDataType::float32);
        // Aligned arrays keep the innermost axis contiguous; row i starts at its outer stride.
        float* rows = input->dataAs<float>();
        const std::int64_t rowStride = input->strides()[0];
        for (std::int64_t i = 0; i < n; ++i) {
            // The buffer lives outside the batch loop, so consecutive starts stay one step apart
            // across batch borders too. When S is below W, only the very first window is read in
            // full.
            buffer.fill((first + i) * S);
            std::memcpy(rows + i * rowStride, buffer.data(), static_cast<std::size_t>(W) * sizeof(float));
        }
        prepareMilliseconds += millisecondsSince(prepareStart);

        const ZeroCopyDiarizerFeatureProvider features({{"audio", coreml::MLFeatureValue(input)}});
        prefetchToNeuralEngine(*input);
        const auto predictionStart = Clock::now();
        std::shared_ptr<coreml::MLFeatureProvider> predicted;
        {
            // The block ends the profiling interval right after the prediction, or when
            // cancellation throws, so reading the scores is not measured with it.
            const OfflineProfiling::Interval interval("Segmentation Model Prediction");
            if (stop.stop_requested()) throw CancellationError();
            predicted = segmentationModel.prediction(features);
        }
        predictionMilliseconds += millisecondsSince(predictionStart);

        const auto scores = readBatchScores(*segmentationScores(*predicted), n);
        const std::int64_t F = scores.frames;
        const std::int64_t C = scores.classes;
        // Zero serves as "not set yet", which works because readBatchScores refuses outputs
        // without frames. The first batch fixes the frame grid: a 10 s window with 500 frames
        // gives 0.02 s per frame. Later batches must match it, since one frameDuration applies to
        // all chunks.
        if (output.numFrames == 0) {
            output.numFrames = F;
            output.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(F);
        } else if (F != output.numFrames) {
            throw OfflineDiarizationError::processingFailed("Segmentation model gave " + std::to_string(F) +
                                                            " frames per window after " +
                                                            std::to_string(output.numFrames));
        }
        // Extra classes are reported but do not stop the run. Their log probabilities are kept in
        // the output, while the class statistics are limited to the classes the powerset knows.
        if (C > powersetSize) {
            logger.error("Segmentation model returned " + std::to_string(C) + " classes but only " +
                         std::to_string(powersetSize) + " powerset entries available");
        }
        const auto histogramClasses = static_cast<std::size_t>(std::min(C, powersetSize));
        row.resize(static_cast<std::size_t>(C));
        probs.resize(static_cast<std::size_t>(C));

        for (std::int64_t b = 0; b < n; ++b) {
            const std::int64_t windowIndex = first + b;
            std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(F));
            std::vector<std::vector<float>> weights(static_cast<std::size_t>(F),
                                                    std::vector<float>(localSpeakerCount, 0.0f));
            for (std::int64_t f = 0; f < F; ++f) {
                const float* raw = scores.values.data() + ((b * F) + f) * C;
                std::size_t best = 0;
                float bestValue = std::numeric_limits<float>::lowest();
                for (std::size_t k = 0; k < row.size(); ++k) {
                    row[k] = raw[k];
                    // The strict comparison gives ties to the lowest class, so silence wins a tie
                    // with any speaker class. NaN never compares greater and cannot win; a row
                    // without any usable score stays at class 0.
                    if (raw[k] > bestValue) {
                        best = k;
                        bestValue = raw[k];
                    }
                }
                // Subtracting the log of the summed exponentials makes the probabilities add up to
                // 1. Two equal scores of 0 give a normaliser of about 0.693 and a probability of
                // 0.5 each. Scores that are already log probabilities have a normaliser near 0 and
                // pass almost unchanged.
                const float normaliser = VDSPOperations::logSumExp(row);
                auto& frameLogProbs = logProbs[static_cast<std::size_t>(f)];
                frameLogProbs.resize(row.size());
                for (std::size_t k = 0; k < row.size(); ++k) {
                    frameLogProbs[k] = row[k] - normaliser;
                    probs[k] = std::exp(frameLogProbs[k]);
                }
                // A winner beyond the powerset falls back to its last entry, which keeps the
                // lookup in range. Weights are hard decisions: class 5 sets speakers 0 and 2 to 1
                // and leaves speaker 1 at 0, however narrow the win was.
                const auto entry = std::min<std::size_t>(best, powersetSize - 1);
                for (int speaker : powerset[entry]) {
                    weights[static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1.0f;
                }

                for (std::size_t k = 0; k < histogramClasses; ++k) stats.classProbabilitySums[k] += probs[k];
                // Counts the raw winner rather than the fallback entry, so a class outside the
                // powerset is in no bin and the histogram total can be lower than the number of
                // frames.
                if (best < static_cast<std::size_t>(powersetSize)) ++stats.classWins[best];
                if (entry != 0) {
                    // probs has an entry for the winning class whenever entry ≤ best < C.
                    const double winning = probs[entry];
                    ++stats.speechFrames;
                    stats.winningSum += winning;
                    stats.winningMin = std::min(stats.winningMin, winning);
                    stats.winningMax = std::max(stats.winningMax, winning);
                    for (std::size_t t = 0; t < winningThresholds.size(); ++t) {
                        if (winning >= winningThresholds[t]) ++stats.winningAtLeast[t];
                    }
                    stats.emptyClassOnSpeech += probs[0];
                }
                // Speech is everything but the empty class, and the clamp absorbs rounding in the
                // exponentials. With silence at 0.4 and three speakers at 0.2 each, silence wins
                // and no weight is set, yet speech is 0.6 and passes an onset of 0.5.
                const float speech = std::clamp(1.0f - probs[0], 0.0f, 1.0f);
                if (speech >= onset) ++stats.maskSpeechFrames;
            }

            if (windowIndex == 0) {
                std::vector<std::int64_t> counts(localSpeakerCount, 0);
                for (const auto& frame : weights) {
                    for (std::size_t s = 0; s < counts.size(); ++s) {
                        // Weights are exactly 0 or 1 here, so any onset above 0 and up to 1 counts
                        // the same frames.
                        if (frame[s] >= onset) ++counts[s];
                    }
                }
                logger.debug("Chunk 0 speaker frame counts: " + listText(counts));
            }
            // Multiplying whole samples before the division keeps rounding errors from building up
            // over a long recording. Window 3 with a step of 16000 at 16000 Hz starts at 3.0 s.
            const double offsetSeconds = static_cast<double>(windowIndex * S) / sampleRate;
            output.chunkOffsets.push_back(offsetSeconds);
            if (handlerListening) {
                const SegmentationChunk chunk{.chunkIndex = windowIndex,
                                              .chunkOffsetSeconds = offsetSeconds,
                                              .frameDuration = output.frameDuration,
                                              .logProbs = logProbs,
                                              .speakerWeights = weights};
                // The handler must run before the moves below, which leave logProbs and weights
                // empty.
                handlerListening = chunkHandler(chunk) == SegmentationChunkContinuation::proceed;
            }
            output.logProbs.push_back(std::move(logProbs));
            output.speakerWeights.push_back(std::move(weights));
        }
        // Also checked after the last batch, so a late cancellation throws instead of returning a
        // finished result.
        if (stop.stop_requested()) throw CancellationError();
    }
    output.numChunks = static_cast<std::int64_t>(output.logProbs.size());

    const auto fixed3 = [](double value) { return NumberText::fixed(value, 3); };
    std::int64_t histogramFrames = 0;
    // Guards the divisions below, as do the similar checks further on: each average is logged only
    // when its count is above 0.
    for (auto wins : stats.classWins) histogramFrames += wins;
    if (histogramFrames > 0) {
        const auto t = static_cast<double>(histogramFrames);
        const std::int64_t speech = histogramFrames - stats.classWins[0];
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                     " totalFrames=" + std::to_string(histogramFrames) +
                     " speechRatio=" + fixed3(static_cast<double>(speech) / t) +
                     " avgNonSpeechProb=" + fixed3(stats.classProbabilitySums[0] / t));
    }
    const std::int64_t maskFrames = output.numFrames * output.numChunks;
    if (maskFrames > 0) {
        logger.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
                     std::to_string(maskFrames) + " (ratio=" +
                     fixed3(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(maskFrames)) +
                     ", speechSeconds≈" +
                     NumberText::fixed(output.frameDuration * static_cast<double>(stats.maskSpeechFrames), 1) + "s)");
    }
    if (stats.speechFrames > 0) {
        const auto k = static_cast<double>(stats.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                     ", avg=" + fixed3(stats.winningSum / k) + ", min=" + fixed3(stats.winningMin) +
                     ", max=" + fixed3(stats.winningMax));
        std::string distribution;
        for (std::size_t t = 0; t < winningThresholds.size(); ++t) {
            // Each figure is cumulative, so the counts can only fall or stay equal from one
            // threshold to the next.
            distribution += (t > 0 ? ", ≥" : "≥") + fixed3(winningThresholds[t]) + ":" +
                            std::to_string(stats.winningAtLeast[t]);
        }
        logger.debug("Winning probability distribution " + distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + fixed3(stats.emptyClassOnSpeech / k));
    }
    if (output.numChunks > 0) {
        const auto w = static_cast<double>(output.numChunks);
        const std::string timings =
            "Segmentation timings: windows=" + std::to_string(output.numChunks) +
            " prepareTotal=" + NumberText::fixed(prepareMilliseconds, 2) +
            "ms (perWindow=" + NumberText::fixed(prepareMilliseconds / w, 4) +
            "ms) predictionTotal=" + NumberText::fixed(predictionMilliseconds, 2) +
            "ms (perWindow=" + NumberText::fixed(predictionMilliseconds / w, 4) + "ms)";
        logger.debug(timings);
        // The same timing text goes to the debug log and to the profiling output, so both report
        // identical figures.
        emitProfileLog(timings);
    }
    return output;
}

}  // namespace sonwright
