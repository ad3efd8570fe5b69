/*
 * Turns audio into per-frame CTC log-probabilities and searches them for the terms of a custom
 * vocabulary. computeLogProbs sends the samples through a mel model and an encoder, in one window
 * or in overlapping ones that stitch joins; makeLogProbs normalises each window's scores and
 * trimLogProbs cuts off the padding. searchTerms then runs CtcDPAlgorithm once per eligible term
 * and converts frames to seconds. Callers that already hold log-probabilities enter at
 * spotKeywordsFromLogProbs and skip the models. Blank bias and search share blankId_, so it has to
 * match the model's blank column.
 */
#include "sonwright/asr/parakeet/ctc/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr float ln2 = 0.6931472F;
constexpr float logZero = -std::numeric_limits<float>::infinity();

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// Subtracting the maximum first keeps each exponent at or below zero, so exp cannot overflow;
// subtracting logSum then makes the probabilities sum to 1. {0, 0} gives about -0.693 twice. A
// temperature above 1 flattens the distribution and one between 0 and 1 sharpens it. A row of
// normalised log-probabilities passes through temperature 1 unchanged, apart from rounding.
std::vector<float> logSoftmax(const std::vector<float>& row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> values = row;
    if (temperature != 1.0F) {
        for (auto& value : values) value /= temperature;
    }
    const float maximum = *std::max_element(values.begin(), values.end());
    float sum = 0.0F;
    for (const float value : values) sum += std::exp(value - maximum);
    const float logSum = std::log(sum);
    for (auto& value : values) value = value - maximum - logSum;
    return values;
}

// A positive bias makes blanks less likely and so favours tokens in the search. The row is not
// normalised again, so afterwards its probabilities no longer sum to 1.
void applyBlankBias(std::vector<float>& row, std::int64_t blankId, float blankBias) {
    if (blankBias != 0.0F && blankId >= 0 && blankId < static_cast<std::int64_t>(row.size())) {
        row[static_cast<std::size_t>(blankId)] -= blankBias;
    }
}

// The average of two log-probabilities in the probability domain.
float logMeanExp(float a, float b) {
    const float m = std::max(a, b);
    // With both sides at minus infinity, a - m would be NaN. One infinite side is fine: averaging
    // -1 with minus infinity gives about -1.693, half the probability.
    if (m == logZero) return logZero;
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - ln2;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    CtcLogProbResult computed = computeLogProbs(audioSamples);
    // No audio, or windows that yield no rows, end in a default result without detections.
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
    result.frameDuration = computed.frameDuration;
    // The search and the row count must both come before the move on the next line, which gives
    // the rows away.
    result.totalFrames = static_cast<std::int64_t>(computed.logProbs.size());
    result.logProbs = std::move(computed.logProbs);
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    // The rows are taken as finished log-probabilities: neither temperature nor blank bias is
    // applied on this path.
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore);
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = static_cast<std::int64_t>(logProbs.size());
    return result;
}

// Detections come out grouped by term in vocabulary order, not sorted by time across terms.
std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const std::vector<std::vector<float>>& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        const auto length = static_cast<std::int64_t>(StringUtils::characters(term.text()).size());
        if (length < customVocabulary.minTermLength) continue;
        // CTC token ids win whenever they are set; a list that is set but empty drops the term
        // instead of falling back to tokenIds.
        const auto& chosen = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!chosen || chosen->empty()) continue;
        const std::vector<std::int64_t>& ids = *chosen;
        const auto n = static_cast<std::int64_t>(ids.size());
        // The default threshold is used as it stands. A caller's minScore is relaxed for long
        // terms instead: a term two tokens over the baseline may score two relaxation steps lower,
        // while one at or below the baseline gets no allowance. Wildcards count towards n here,
        // although they do not count in the score's divisor.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            const auto extra = std::max<std::int64_t>(0, n - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - ContextBiasingConstants::thresholdRelaxationPerToken * static_cast<float>(extra);
        }
        // Merging is on, so peaks of one term whose ranges touch give a single detection;
        // different terms may still overlap each other.
        const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, ids, threshold, true, blankId_);
        for (const auto& detection : found) {
            // Frame 25 at 0.08 s per frame becomes 2.0 s. The end frame is exclusive, so its time
            // is where the last matched frame stops.
            detections.push_back({term, detection.score, frames, detection.startFrame, detection.endFrame,
                                  frameDuration * static_cast<double>(detection.startFrame),
                                  frameDuration * static_cast<double>(detection.endFrame)});
            if (debugMode_) {
                logger_.debug("Detected '" + term.text() + "' frames " + std::to_string(detection.startFrame) + "-" +
                              std::to_string(detection.endFrame));
            }
        }
    }
    return detections;
}

// Applies no score threshold, so the caller has to judge the returned score, which is minus
// infinity when the keyword cannot fit the range.
CtcDPAlgorithm::Detection CtcKeywordSpotter::ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                                                    const std::vector<std::int64_t>& keywordTokens,
                                                                    std::int64_t searchStartFrame,
                                                                    std::int64_t searchEndFrame) const {
    return CtcDPAlgorithm::constrainedSearch(logProbs, keywordTokens, searchStartFrame, searchEndFrame, blankId_);
}

// Audio of exactly maxModelSamples still fits one window; only longer audio is split.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(const std::vector<float>& samples) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) return {};
    if (count <= maxModelSamples) return computeWithStagedModels(samples.data(), count);
    return computeLogProbsChunked(samples);
}

// Each window starts chunkOverlapSamples before the previous one ends. The loop stops at the first
// window reaching the end of the audio, so the last one is always longer than the overlap: one
// sample more than maxModelSamples gives a second window of chunkOverlapSamples + 1 samples.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& samples) const {
    const auto total = static_cast<std::int64_t>(samples.size());
    constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> windows;
    for (std::int64_t start = 0;; start += stride) {
        const std::int64_t end = std::min(start + maxModelSamples, total);
        windows.push_back(computeWithStagedModels(samples.data() + start, end - start));
        if (end >= total) break;
    }
    return stitch(windows, total);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::stitch(const std::vector<CtcLogProbResult>& windows,
                                                              std::int64_t totalSamples) {
    if (windows.empty()) return {};
    const double d0 = windows.front().frameDuration;
    // The negated comparison also rejects NaN. A first window without rows has duration 0, so it
    // makes the whole result empty.
    if (!(d0 > 0.0) || !std::isfinite(d0)) return {};
    // Overlap in seconds divided by seconds per row, rounded down: 1 s at 0.08 s per row is 12.5,
    // so 12 rows are blended.
    const double overlapFrames = std::floor((static_cast<double>(chunkOverlapSamples) / sampleRate) / d0);
    // A tiny duration must not overflow the conversion: no window has that many rows anyway.
    const auto overlap = static_cast<std::size_t>(std::clamp(overlapFrames, 0.0, 1e15));

    std::vector<std::vector<float>> stitched;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto& rows = windows[k].logProbs;
        if (rows.empty()) continue;
        if (k == 0) {
            stitched = rows;
            continue;
        }
        // The window's first rows are averaged into the last rows already stitched, and the rest
        // is appended. With 100 rows stitched, an overlap of 12 and 100 fresh rows, fresh rows 0
        // to 11 blend into 88 to 99 and rows 12 to 99 follow, giving 188.
        const std::size_t absorbed = std::min(overlap, stitched.size());
        const std::size_t n = std::min(absorbed, rows.size());
        for (std::size_t j = 0; j < n; ++j) {
            auto& old = stitched[stitched.size() - n + j];
            const auto& fresh = rows[j];
            // Rows of unequal width shrink to their shared columns; if either is empty, the old
            // row stays as it is.
            const std::size_t width = std::min(old.size(), fresh.size());
            if (width == 0) continue;
            std::vector<float> merged(width);
            for (std::size_t v = 0; v < width; ++v) merged[v] = logMeanExp(old[v], fresh[v]);
            old = std::move(merged);
        }
        // A window with no more rows than the overlap adds nothing to the length.
        if (absorbed < rows.size()) stitched.insert(stitched.end(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(stitched.size());
    result.logProbs = std::move(stitched);
    // The first window's duration stands for all rows, so that time stays frame index times one
    // constant.
    result.frameDuration = d0;
    result.audioSamplesUsed = totalSamples;
    return result;
}

// The model's own description picks rank and element type; without a constraint on "audio" the
// array is one-dimensional float32. Its length is always maxModelSamples, whatever the count.
std::shared_ptr<MLMultiArray> CtcKeywordSpotter::prepareAudioArray(const float* samples, std::int64_t count) const {
    const std::int64_t valid = std::min(maxModelSamples, count);
    bool twoDimensional = false;
    auto dataType = MLMultiArrayDataType::float32;
    if (const auto* input = models_.melSpectrogram->modelDescription().input("audio");
        input != nullptr && input->multiArrayConstraint) {
        twoDimensional = input->multiArrayConstraint->shape.size() == 2;
        if (input->multiArrayConstraint->dataType == MLMultiArrayDataType::float16) dataType = MLMultiArrayDataType::float16;
    }
    auto array = twoDimensional ? MLMultiArray::make({1, maxModelSamples}, dataType)
                                : MLMultiArray::make({maxModelSamples}, dataType);
    // Clearing the array first supplies the zero padding after the valid samples.
    array->fill(0);
    if (dataType == MLMultiArrayDataType::float32) {
        // The raw copy is right only for float32 storage; the other branch goes through setValue,
        // which takes care of the conversion.
        std::copy(samples, samples + valid, array->dataAs<float>());
    } else {
        for (std::int64_t i = 0; i < valid; ++i) array->setValue(i, samples[i]);
    }
    return array;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const float* samples,
                                                                              std::int64_t count) const {
    const std::int64_t valid = std::min(maxModelSamples, count);
    // Mel model: "audio" [240000] or [1, 240000] zero-padded, "audio_length" [1] valid samples.
    const MLDictionaryFeatureProvider melInputs{
        {"audio", MLFeatureValue::fromMultiArray(prepareAudioArray(samples, count))},
        {"audio_length", MLFeatureValue::fromMultiArray(int32Scalar(valid))}};
    const auto melOutputs = models_.melSpectrogram->prediction(melInputs);
    const auto features = melOutputs->multiArray("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    // Valid mel frames: "mel_length" when given, else the time (last) axis; rank-4 features
    // keep time on axis 2.
    std::optional<std::int64_t> melLength;
    if (const auto length = melOutputs->multiArray("mel_length"); length && length->count() > 0) {
        melLength = length->value(0).int64Value();
    } else if (!features->shape().empty()) {
        melLength = features->shape().back();
    }
    // For rank-4 features this replaces even a mel_length the model returned.
    if (features->rank() == 4) melLength = features->shape()[2];
    const std::int64_t encoderLength = melLength.value_or(features->shape().empty() ? 0 : features->shape().back());
    if (encoderLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    MLDictionaryFeatureProvider::Dictionary encoderInputs{
        {"melspectrogram_features", MLFeatureValue::fromMultiArray(features)},
        {"mel_length", MLFeatureValue::fromMultiArray(int32Scalar(encoderLength))}};
    auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setValue(0, 1.0F);
    encoderInputs.emplace("input_1", MLFeatureValue::fromMultiArray(one));
    const auto encoderOutputs = models_.encoder->prediction(MLDictionaryFeatureProvider(std::move(encoderInputs)));
    // The raw output is preferred when both exist. Either one goes through the same softmax in
    // makeLogProbs.
    auto scores = encoderOutputs->multiArray("ctc_head_raw_output");
    if (!scores) scores = encoderOutputs->multiArray("ctc_head_output");
    if (!scores) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }

    CtcLogProbResult result;
    // Trimming has to come before the duration is worked out, because the duration spreads the
    // valid samples over the rows that are kept.
    result.logProbs = trimLogProbs(makeLogProbs(*scores, temperature_, blankBias_), valid);
    result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
    // 160000 valid samples over 125 rows make 1280 samples per row, which sampleRate turns into
    // seconds. The zero case avoids dividing by an empty row count, and stitch treats that 0 as
    // unusable.
    result.frameDuration = result.totalFrames == 0
                               ? 0.0
                               : static_cast<double>(valid) / static_cast<double>(result.totalFrames) / sampleRate;
    result.audioSamplesUsed = valid;
    if (debugMode_) {
        logger_.debug("CTC window: " + std::to_string(valid) + " samples, " + std::to_string(result.totalFrames) +
                      " frames");
    }
    return result;
}

// Accepts scores laid out as [batch, T, V] or [batch, V, 1, T] and returns one normalised row per
// frame, reading batch entry 0 only. Any other rank throws with the shape in the message, while an
// empty batch, time or vocabulary axis gives no rows.
std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, float temperature,
                                                                float blankBias) const {
    const auto& shape = output.shape();
    std::int64_t frames = 0;
    std::int64_t width = 0;
    const bool rank3 = shape.size() == 3;
    if (rank3) {
        frames = shape[1];
        width = shape[2];
    } else if (shape.size() == 4) {
        width = shape[1];
        frames = shape[3];
    } else {
        std::string described = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) described += (i ? ", " : "") + std::to_string(shape[i]);
        throw ASRError::processingFailed("Unexpected CTC output rank: " + described + "]");
    }
    std::vector<std::vector<float>> rows;
    if (frames < 1 || width < 1 || shape[0] < 1) return rows;
    rows.reserve(static_cast<std::size_t>(frames));
    // One buffer serves all frames, which works because each pass overwrites every column and
    // logSoftmax returns a new vector.
    std::vector<float> row(static_cast<std::size_t>(width));
    for (std::int64_t t = 0; t < frames; ++t) {
        // Element reads check bounds and convert any stored type to 32-bit float.
        for (std::int64_t v = 0; v < width; ++v) {
            row[static_cast<std::size_t>(v)] =
                (rank3 ? output.value({0, t, v}) : output.value({0, v, 0, t})).floatValue();
        }
        auto normalized = logSoftmax(row, temperature);
        applyBlankBias(normalized, blankId_, blankBias);
        rows.push_back(std::move(normalized));
    }
    return rows;
}

std::vector<std::vector<float>> CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>> rows,
                                                                std::int64_t audioSampleCount) {
    const auto frames = static_cast<std::int64_t>(rows.size());
    // A full window has no padding to cut.
    if (frames == 0 || audioSampleCount >= maxModelSamples) return rows;
    // The rows span the padded window, so samples per row come from maxModelSamples, not from the
    // audio's length. With 240000 samples and 200 rows that is 1200 per row, and 90001 valid
    // samples keep 76 rows, since a partly covered row counts.
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const auto validFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
    // The lower bound keeps at least one row even for a handful of samples.
    rows.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(validFrames, 1, frames)));
    return rows;
}

// Applies the same two steps as makeLogProbs to logits the caller already has, with the blank id
// passed in; the rows it returns are in the form spotKeywordsFromLogProbs takes.
std::vector<std::vector<float>> CtcKeywordSpotter::applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                                   std::int64_t blankId, float temperature,
                                                                   float blankBias) {
    std::vector<std::vector<float>> rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        auto row = logSoftmax(raw, temperature);
        applyBlankBias(row, blankId, blankBias);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace sonwright
