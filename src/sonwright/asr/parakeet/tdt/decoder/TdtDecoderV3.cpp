/*
 * Decodes one window of encoder output into tokens with global frames, scores and durations by
 * greedy transducer search. decodeWithTimings picks the start frame and hands over to DecodeRun,
 * whose main loop advances by predicted durations and whose tail loop probes the closing frames of
 * a last window. A non-blank token passes through emit, which feeds it to the prediction network;
 * a blank leaves that network's output unchanged. The LSTM arrays advance in the hypothesis's
 * decState and are handed back at the end, while the cached output stays in the caller's state.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderV3.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDurationMapping.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ANEMemoryUtils.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"
#include "sonwright/shared/TokenLanguageFilter.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

const std::set<std::int64_t>& v3PunctuationIds() {
    static const std::set<std::int64_t> ids{7883, 7956, 8020};
    return ids;
}

// NaN and infinity become 0 first, because clamp would let a NaN through and a single one would
// spoil the running score sum. Finite values are cut to the range, so 1.2 counts as 1.
float sanitizedScore(float probability) {
    if (!std::isfinite(probability)) return 0;
    return std::clamp(probability, 0.0f, 1.0f);
}

// Whether `piece` holds anything besides word-start marks.
bool hasTextBesidesMarks(std::string_view piece) {
    return !SentencePieceWords::replacingWordBoundaries(piece, "").empty();
}

// Replaces a token written in another script by the best top-K candidate in the hint's script.
void tokenLanguageFilter(std::int64_t& label, float& score, const TdtJointDecision& decision,
                         const std::optional<Language>& language, const AsrVocabulary* vocabulary, std::int64_t blankId) {
    if (label == blankId || !language || vocabulary == nullptr || !decision.topKIds || !decision.topKLogits) return;
    if (decision.topKIds->empty() || vocabulary->empty()) return;
    const std::string* piece = findPiece(*vocabulary, label);
    if (piece == nullptr) return;
    const Script preferred = script(*language);
    // A piece made only of word-start marks has no script to judge, so it stays, as does one
    // already in the hint's script.
    if (!hasTextBesidesMarks(*piece) || TokenLanguageFilter::isWrittenIn(*piece, preferred)) return;
    std::vector<int> ids;
    ids.reserve(decision.topKIds->size());
    for (const auto id : *decision.topKIds) ids.push_back(static_cast<int>(id));
    if (const auto choice = TokenLanguageFilter::filterTopK(ids, *decision.topKLogits, *vocabulary, preferred)) {
        label = choice->tokenId;
        score = sanitizedScore(choice->probability);
    }
}

// Working arrays of one decode call, allocated once and reused for every model evaluation.
struct DecodeBuffers {
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderStep =
        ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1}, MLMultiArrayDataType::float32, true);
    std::shared_ptr<MLMultiArray> tokenId = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> tokenProb = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    // Must stay declared after both step arrays: members are built in declaration order, and the
    // provider takes pointers to arrays that must already exist.
    std::unique_ptr<ReusableJointInputProvider> jointInput;

    explicit DecodeBuffers(std::int64_t encoderHiddenSize)
        : encoderStep(ANEMemoryUtils::createAlignedArray({1, encoderHiddenSize, 1}, MLMultiArrayDataType::float32, true)),
          jointInput(std::make_unique<ReusableJointInputProvider>(encoderStep, decoderStep)) {
        targetLength->setValue(0, 1);
    }
};

// Everything one decode call reads and writes, so the loops below stay short.
class DecodeRun {
public:
    DecodeRun(const ASRConfig& config, TdtModelInference& inference, const AppLogger& logger,
              const EncoderFrameView& view, const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
              TdtDecoderState& callerState, TdtHypothesis& hypothesis, const TdtDecodeOptions& options,
              const std::stop_token& stop)
        : tdt_(config.tdtConfig()), inference_(inference), logger_(logger), view_(view),
          decoderModel_(decoderModel), jointModel_(jointModel), state_(callerState), hypothesis_(hypothesis),
          options_(options), stop_(stop), buffers_(config.encoderHiddenSize()) {}

    std::int64_t decode(std::int64_t startFrame, std::int64_t length) {
        L_ = length;
        std::int64_t t = startFrame;
        // A state with a last token but no cached output is not primed, since that would wipe its
        // carried arrays; prepareDecoderStep feeds it the last token instead.
        if (!state_.lastToken && !state_.predictorOutput) prime();
        t = mainLoop(t);
        if (options_.isLastChunk && tdt_.maxSymbolsPerStep > 0 && tdt_.consecutiveBlankLimit > 0) tailLoop(t);
        return t;
    }

private:
    // Starts a fresh sequence by zeroing the LSTM arrays and running the blank token as the start
    // symbol. lastToken stays empty, so the loops keep passing the blank id until a token is
    // emitted.
    void prime() {
        resetData(*hypothesis_.decState->hiddenState, 0);
        resetData(*hypothesis_.decState->cellState, 0);
        state_.predictorOutput = runPredictionNetwork(tdt_.blankId, *hypothesis_.decState);
    }

    // Feeds `token` to the prediction network, which overwrites `state`'s arrays in place.
    std::shared_ptr<MLMultiArray> runPredictionNetwork(std::int64_t token, TdtDecoderState& state) {
        buffers_.targets->setValue(0, token);
        const coreml::MLDictionaryFeatureProvider inputs{{"targets", buffers_.targets},
                                                          {"target_length", buffers_.targetLength},
                                                          {"h_in", state.hiddenState},
                                                          {"c_in", state.cellState}};
        auto& backings = inference_.predictionOptions.outputBackings;
        backings.clear();
        const auto& description = decoderModel_.modelDescription();
        // The state's arrays are both input and output, so the model can write the new state over
        // the old. Only outputs it declares get a backing.
        if (description.output("h_out") != nullptr) backings["h_out"] = state.hiddenState;
        if (description.output("c_out") != nullptr) backings["c_out"] = state.cellState;
        const auto outputs = decoderModel_.prediction(inputs, inference_.predictionOptions);
        state.update(*outputs);
        auto decoder = outputs->multiArray("decoder");
        if (!decoder) throw ASRError::processingFailed("Invalid decoder output");
        return decoder;
    }

    // The decoder step for `inputToken`: the cached prediction output, or a fresh run.
    void prepareDecoderStep(std::int64_t inputToken) {
        // Evaluations after a blank reuse the cached output, since only a fed token changes it.
        // inputToken matters only when the cache is empty, for example after a call that ended on
        // punctuation.
        auto projection = state_.predictorOutput;
        if (!projection) {
            projection = runPredictionNetwork(inputToken, *hypothesis_.decState);
            state_.predictorOutput = projection;
        }
        inference_.normalizeDecoderProjection(*projection, buffers_.decoderStep);
    }

    struct Step {
        std::int64_t token;
        float score;
        std::int64_t duration;
    };

    Step evaluate(std::int64_t frame, bool applyFilters) {
        const auto decision = inference_.runJointPrepared(view_, frame, jointModel_, *buffers_.jointInput,
                                                          buffers_.tokenId, buffers_.tokenProb, buffers_.duration,
                                                          options_.language.has_value());
        Step step{decision.token, sanitizedScore(decision.probability), 0};
        if (applyFilters && step.token != tdt_.blankId) {
            tokenLanguageFilter(step.token, step.score, decision, options_.language, options_.vocabulary, tdt_.blankId);
            // French and English share the Latin script, so the script filter cannot separate
            // them. The blocklist runs second and judges whatever label that filter left.
            if (options_.language == Language::french && decision.topKIds && decision.topKLogits && options_.vocabulary) {
                TdtDecoderV3::applyEnglishBlocklist(step.token, step.score, *decision.topKIds, *decision.topKLogits,
                                                    *options_.vocabulary, tdt_.blankId);
            }
        }
        // The duration comes from the joint decision even when a filter has swapped the token.
        step.duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins);
        return step;
    }

    // A blank moves at least one frame, otherwise the blank loop could evaluate the same frame
    // forever. A token may advance 0 frames, which lets more than one token share a frame.
    std::int64_t advanceOf(const Step& step) const {
        return step.token == tdt_.blankId ? std::max<std::int64_t>(1, step.duration) : step.duration;
    }

    // Records a token and moves the prediction network on. A suppressed token is still fed to the
    // network and kept as lastToken, so later tokens are decoded in its context. With a threshold
    // of 100, frame 99 is suppressed and frame 100 is kept.
    void emit(std::int64_t token, float score, std::int64_t globalFrame, std::int64_t duration) {
        const auto& threshold = options_.emitTokensAfterGlobalFrame;
        if (!threshold || *threshold <= globalFrame) {
            hypothesis_.ySequence.push_back(token);
            hypothesis_.score += score;
            hypothesis_.timestamps.push_back(globalFrame);
            hypothesis_.tokenConfidences.push_back(score);
            hypothesis_.tokenDurations.push_back(duration);
        } else {
            hypothesis_.suppressedTokens.push_back(token);
            hypothesis_.suppressedTimestamps.push_back(globalFrame);
        }
        hypothesis_.lastToken = token;
        state_.predictorOutput = runPredictionNetwork(token, *hypothesis_.decState);
    }

    // Returns the frame reached, which may lie beyond L_: with L_ 100, a blank at frame 98 with
    // duration 4 returns 102. The start must be below L_, since the first pass is not checked.
    std::int64_t mainLoop(std::int64_t t) {
        std::int64_t emitted = 0;
        std::int64_t lastEmissionFrame = -1;
        std::int64_t emissionsAtFrame = 0;
        std::int64_t clamped = std::min(t, L_ - 1);
        do {
            throwIfStopped(stop_);
            prepareDecoderStep(hypothesis_.lastToken.value_or(tdt_.blankId));
            Step step = evaluate(clamped, true);
            // A second zero-duration token at the same frame is given one frame, so the decoder
            // cannot stay there repeating itself: if two such tokens come at frame 40, the second
            // moves on to 41.
            if (step.token != tdt_.blankId && step.duration == 0 && t == lastEmissionFrame && emissionsAtFrame >= 1) {
                step.duration = 1;
            }
            std::int64_t advance = advanceOf(step);
            std::int64_t next = t + advance;
            clamped = std::min(next, L_ - 1);
            while (step.token == tdt_.blankId && next < L_) {
                t = next;
                throwIfStopped(stop_);
                step = evaluate(clamped, true);
                advance = advanceOf(step);
                next = t + advance;
                clamped = std::min(next, L_ - 1);
            }
            // A token whose advance reaches the window's end also returns here, neither emitted
            // nor fed to the network. In a last window the tail loop then probes the closing
            // frames with the same cached output.
            if (next >= L_ || step.token == tdt_.blankId) return next;
            // Suppressed tokens count too. At the default limit of 150, the 151st token is not
            // emitted and the main loop ends.
            if (++emitted > tdt_.maxTokensPerChunk) {
                logger_.warning("Decode reached its limit of " + std::to_string(tdt_.maxTokensPerChunk) +
                                " tokens in the window at global frame " + std::to_string(options_.globalFrameOffset) +
                                " (" + std::to_string(L_) + " frames); frames " + std::to_string(t) + " to " +
                                std::to_string(L_ - 1) + " were not decoded");
                return next;
            }
            emit(step.token, step.score, t + options_.globalFrameOffset, advance);

            bool forceAdvance = false;
            if (t == lastEmissionFrame) {
                forceAdvance = ++emissionsAtFrame >= tdt_.maxSymbolsPerStep;
            } else if (tdt_.maxSymbolsPerStep > 1) {
                lastEmissionFrame = t;
                emissionsAtFrame = 1;
            } else {
                forceAdvance = true;
            }
            if (forceAdvance) {
                // Goes one frame past the token's own advance but stays inside the window, and the
                // emission count starts afresh.
                next = std::min(next + 1, L_ - 1);
                emissionsAtFrame = 0;
                lastEmissionFrame = -1;
                clamped = next;
            }
            t = next;
        } while (t < L_);
        return t;
    }

    // Looks for tokens still pending at the end of a last window. A token resets the blank count,
    // so only blanks in a row end the search early.
    void tailLoop(std::int64_t u) {
        std::int64_t inputToken = hypothesis_.lastToken.value_or(tdt_.blankId);
        std::int64_t blanks = 0;
        const std::int64_t last = view_.count() - 1;
        for (std::int64_t s = 0; s < tdt_.maxSymbolsPerStep && blanks < tdt_.consecutiveBlankLimit; ++s) {
            throwIfStopped(stop_);
            prepareDecoderStep(inputToken);
            // Probes rotate over the current position, the last frame and the one before it: 99,
            // 99 and 98 when L_, u and the readable count are 100. L_ can exceed the readable
            // count, hence the cap.
            const std::array<std::int64_t, 3> frames{std::min(last, u), std::min(last, L_ - 1),
                                                     std::min(last, std::max<std::int64_t>(L_ - 2, 0))};
            const Step step = evaluate(frames[static_cast<std::size_t>(s % 3)], false);
            if (step.token == tdt_.blankId) {
                ++blanks;
            } else {
                // The timestamp follows u, capped at the last frame, and not the frame probed, so
                // stamps do not run backwards while the probes rotate.
                emit(step.token, step.score, std::min(u, L_ - 1) + options_.globalFrameOffset, step.duration);
                blanks = 0;
                inputToken = step.token;
            }
            u = std::min(L_, u + std::max<std::int64_t>(1, step.duration));
        }
    }

    const TdtConfig& tdt_;
    TdtModelInference& inference_;
    const AppLogger& logger_;
    const EncoderFrameView& view_;
    const coreml::MLModel& decoderModel_;
    const coreml::MLModel& jointModel_;
    TdtDecoderState& state_;
    TdtHypothesis& hypothesis_;
    const TdtDecodeOptions& options_;
    const std::stop_token& stop_;
    DecodeBuffers buffers_;
    std::int64_t L_ = 0;
};

}  // namespace

const std::set<std::int64_t>& TdtDecoderV3::englishBlocklistIds() {
    static const std::set<std::int64_t> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                            5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                            4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                            547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                              TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                                              std::stop_token stop) {
    if (encoderSequenceLength < 2) return TdtHypothesis(decoderState);
    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());

    TdtHypothesis hypothesis(decoderState);
    hypothesis.lastToken = decoderState.lastToken;
    hypothesis.decState->predictorOutput = nullptr;

    std::int64_t t = 0;
    // An override wins. Without a carried jump the adjustment alone decides; otherwise both are
    // added and held at 0 or above: jump 3 with adjustment 4 starts at 7, jump 2 with adjustment
    // -5 at 0. When both are 0, the start is 25.
    if (options.initialTimeIndexOverride) {
        t = *options.initialTimeIndexOverride;
    } else if (!decoderState.timeJump) {
        t = options.contextFrameAdjustment;
    } else if (*decoderState.timeJump == 0 && options.contextFrameAdjustment == 0) {
        t = 25;
    } else {
        t = std::max<std::int64_t>(0, *decoderState.timeJump + options.contextFrameAdjustment);
    }
    const std::int64_t length = std::min(actualAudioFrames, encoderSequenceLength);
    if (t >= length) return TdtHypothesis(decoderState);

    DecodeRun run(config_, modelInference_, logger_, view, decoderModel, jointModel, decoderState, hypothesis, options,
                  stop);
    const std::int64_t finalT = run.decode(t, length);

    // update() may have swapped in arrays the model returned, so the caller's pointers must be set
    // again.
    decoderState.hiddenState = hypothesis.decState->hiddenState;
    decoderState.cellState = hypothesis.decState->cellState;
    decoderState.lastToken = hypothesis.lastToken;
    const auto& punctuation = options.punctuationTokenIds ? *options.punctuationTokenIds : v3PunctuationIds();
    // Without the cache, the next call runs the network on the punctuation token again with the
    // carried arrays instead of reusing this output.
    if (decoderState.lastToken && punctuation.contains(*decoderState.lastToken)) decoderState.predictorOutput = nullptr;
    // A final frame of 102 in a 100-frame window carries 2 over.
    decoderState.timeJump = options.isLastChunk ? std::nullopt : std::optional<std::int64_t>(finalT - length);
    return hypothesis;
}

// Replaces a blocklisted token by the candidate with the highest logit that passes the checks in
// the loop; the first wins a tie. With no such candidate, label and score stay as they were.
void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const AsrVocabulary& vocabulary,
                                         std::int64_t blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.contains(label)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        if (id == blankId || blocklist.contains(id)) continue;
        const std::string* piece = findPiece(vocabulary, id);
        if (piece == nullptr) continue;
        if (hasTextBesidesMarks(*piece) && !TokenLanguageFilter::isWrittenIn(*piece, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // Softmax over all n candidates, rejected ones included. Subtracting the maximum keeps each
    // exponent at 0 or below, so exp cannot overflow. For logits 2, 1, 0 with the second chosen,
    // the score is 0.368 / 1.503, about 0.245.
    const float maxLogit = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maxLogit);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - maxLogit) / sum : 0.0f;
}

// Keeps the caller's settings except the blank id, which becomes 1024 whatever was configured.
TdtDecoderV2::TdtDecoderV2(const ASRConfig& configuration) : config(configuration) {
    TdtConfig tdt = configuration.tdtConfig();
    tdt.blankId = 1024;
    config = configuration.withTdtConfig(tdt);
}

}  // namespace sonwright
