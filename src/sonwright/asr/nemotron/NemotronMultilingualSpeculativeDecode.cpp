// Speculative decoding of one chunk. Most encoder frames of streamed speech decode to the
// blank, and the greedy loop pays at least one step per frame for them. Here the prediction
// network runs once for the current state and the batched joint scores a window of K frames in
// one call; a window whose every frame chooses the blank is passed over whole. At the first
// frame that chooses another token (the hit) that token is emitted and the frame is drained
// with the per-frame step models; the next window starts at the frame after the hit, from the
// new decoder state.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t projectedFrameWidth = NemotronMultilingualModels::projectionWidth;
constexpr int maxDrainTokens = 9;             // after the window's own token: ten per frame

constexpr NemotronDecodeStepTexts drainStepTexts{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed",
                                                 "Drain decoder failed", "Drain joint failed"};

[[noreturn]] void refuseSpeculation(const std::string& message) { throw ASRError::processingFailed(message); }

std::string shapeText(const MLMultiArray& array) {
    std::string text;
    for (const auto size : array.shape()) text += (text.empty() ? "" : ", ") + std::to_string(size);
    return "[" + text + "]";
}

bool holdsFloats(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::float16;
}

// The chunk's arrays must hold the frames to decode, so that no window or drain reads past them
// and no error comes after tokens of the chunk have been emitted.
void requireFrames(const MLMultiArray& encoded, const MLMultiArray& encoderProj, std::int64_t frames) {
    if (encoderProj.shape()[1] < frames) {
        refuseSpeculation("encoder_proj " + shapeText(encoderProj) + " holds fewer than the " + std::to_string(frames) +
                          " frames to decode");
    }
    if (encoded.rank() != 3 || encoded.shape()[0] < 1 || !holdsFloats(encoded)) {
        refuseSpeculation("encoded must be [1, encoderDim, T] of 32- or 16-bit floats, not " + encoded.description());
    }
    if (encoded.shape()[2] < frames) {
        refuseSpeculation("encoded " + shapeText(encoded) + " holds fewer than the " + std::to_string(frames) +
                          " frames to decode");
    }
}

// The batched joint's scores: row i (a window frame) along dimension 1, token v along the last
// dimension, every other dimension at index 0; 32- or 16-bit floats read in place.
class WindowScores {
public:
    WindowScores(const MLMultiArray& logits, std::int64_t rows) : data_(logits.dataPointer()) {
        const auto rank = logits.rank();
        if (rank != 3 && rank != 4) {
            refuseSpeculation("joint_noencproj_batched logits must be [1, K, 1, V] or [1, K, V], not " +
                              shapeText(logits));
        }
        if (!holdsFloats(logits)) {
            refuseSpeculation("joint_noencproj_batched logits hold " + logits.description() +
                              "; expected 32- or 16-bit floats");
        }
        const auto& shape = logits.shape();
        if (shape[1] < rows || std::ranges::any_of(shape, [](std::int64_t size) { return size < 1; })) {
            refuseSpeculation("joint_noencproj_batched logits " + shapeText(logits) + " do not score the " +
                              std::to_string(rows) + " frames of the window");
        }
        half_ = logits.dataType() == MLMultiArrayDataType::float16;
        rowStride_ = logits.strides()[1];
        scoreStride_ = logits.strides().back();
        count_ = shape.back();
    }

    std::int64_t count() const { return count_; }

    float operator()(std::int64_t row, std::int64_t token) const {
        const std::int64_t offset = row * rowStride_ + token * scoreStride_;
        return half_ ? FloatReader::widen(static_cast<const coreml::Float16*>(data_)[offset])
                     : static_cast<const float*>(data_)[offset];
    }

    // The highest-scoring token of a row, the lowest on ties; `blank` when no score is a number
    // above the lowest finite float.
    std::int64_t argmax(std::int64_t row, std::int64_t blank) const {
        constexpr float lowest = std::numeric_limits<float>::lowest();
        if (!half_ && scoreStride_ == 1) {
            const float* scores = static_cast<const float*>(data_) + row * rowStride_;
            const std::int64_t best = LogitsArgmax::argmax(scores, count_);
            return scores[best] > lowest ? best : blank;
        }
        std::int64_t chosen = blank;
        float best = lowest;
        for (std::int64_t token = 0; token < count_; ++token) {
            const float score = (*this)(row, token);
            if (score > best) {
                best = score;
                chosen = token;
            }
        }
        return chosen;
    }

private:
    const void* data_;
    bool half_ = false;
    std::int64_t rowStride_ = 0;
    std::int64_t scoreStride_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace

void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2Locked(
    const MLMultiArray& encoded, const MLMultiArray& encoderProj, std::int64_t numEncoderFrames,
    const coreml::MLModel& decoder, const coreml::MLModel& jointBatched, const NemotronMultilingualTokenizer& tokenizer,
    NemotronDecodeWorkingState& state) {
    Fields& f = *fields_;
    const std::int64_t k = f.models.jointNoEncProjBatchedK;
    const std::int64_t blank = f.config.blankIdx;
    if (k < 1) refuseSpeculation("The speculative window of " + std::to_string(k) + " frames is empty");

    // The window buffer is kept for later chunks while K stays.
    auto& kept = f.models.encProjBatchReusable;
    if (!kept || kept->shape() != MLMultiArray::Shape{1, k, projectedFrameWidth} ||
        kept->dataType() != MLMultiArrayDataType::float32 || !kept->isContiguous()) {
        kept = MLMultiArray::make({1, k, projectedFrameWidth}, MLMultiArrayDataType::float32);
    }
    const auto window = kept;

    if (encoderProj.rank() != 3 || encoderProj.shape()[0] < 1 || encoderProj.shape()[2] != projectedFrameWidth) {
        refuseSpeculation("encoder_proj must be [1, T, " + std::to_string(projectedFrameWidth) + "], not " +
                          shapeText(encoderProj));
    }
    if (!holdsFloats(encoderProj)) {
        refuseSpeculation("encoder_proj holds " + encoderProj.description() + "; expected 32- or 16-bit floats");
    }
    if (numEncoderFrames < 1) return;
    requireFrames(encoded, encoderProj, numEncoderFrames);

    const std::int64_t frameStride = encoderProj.strides()[1];
    const std::int64_t channelStride = encoderProj.strides()[2];
    const FloatReader projection(encoderProj);
    float* rows = window->dataAs<float>();

    std::int64_t t = 0;
    while (t < numEncoderFrames) {
        const std::int64_t length = std::min(k, numEncoderFrames - t);
        auto& m = f.models;

        // The prediction network once for the window.
        const auto tokens = m.tokenInputs(state.currentToken, false);
        const auto predicted = NemotronMultilingualModels::predict(decoder,
                                                                   {{"token", tokens.first},
                                                                    {"token_length", tokens.second},
                                                                    {"h_in", state.currentH},
                                                                    {"c_in", state.currentC}},
                                                                   m.decoderPredictionOptions);
        const auto decoderOut = predicted->multiArray("decoder_out");
        auto h = predicted->multiArray("h_out");
        auto c = predicted->multiArray("c_out");
        if (!decoderOut || !h || !c) refuseSpeculation("Speculative decoder failed");
        // A copy: the decoder's backing is overwritten by its next prediction.
        const auto decoderStep = sliceDecoderOutput(*decoderOut);

        // Rows past the chunk's last frame are zeros and never scanned.
        for (std::int64_t i = 0; i < length; ++i) {
            projection.readRun((t + i) * frameStride, channelStride, projectedFrameWidth,
                               rows + i * projectedFrameWidth);
        }
        std::fill(rows + length * projectedFrameWidth, rows + k * projectedFrameWidth, 0.0f);

        const auto joined =
            NemotronMultilingualModels::predict(jointBatched, {{"encoder_proj", window}, {"decoder", decoderStep}},
                                                m.jointNoEncProjBatchedPredictionOptions);
        const auto logits = joined->multiArray("logits");
        if (!logits) refuseSpeculation("Speculative joint_noencproj_batched failed");
        const WindowScores scores(*logits, length);

        // The first row that does not choose the blank is the hit. The candidates change only
        // when a token is observed, so every row of the window is biased alike.
        std::int64_t hit = -1;
        std::int64_t token = blank;
        for (std::int64_t i = 0; i < length && hit < 0; ++i) {
            const std::int64_t argmax = scores.argmax(i, blank);
            token = argmax;
            if (f.vocabularyBias) {
                const auto score = [&](std::int64_t id) { return scores(i, id); };
                token = f.vocabularyBias->choose(argmax, scores.count(), score);
                if (token != argmax) {
                    const bool scored = argmax >= 0 && argmax < scores.count();
                    writeBiasFlipLocked(argmax, scored ? score(argmax) : -std::numeric_limits<float>::infinity(), token,
                                        score(token));
                }
            }
            if (token != blank) hit = i;
        }

        ++f.statistics.specWindowsTotal;
        if (hit < 0) {
            // Nothing changes: the next window runs the prediction network on the same inputs.
            ++f.statistics.specWindowsAllBlank;
            t += length;
            continue;
        }
        ++f.statistics.specWindowsHitNonBlank;
        const std::int64_t frame = t + hit;
        emitTokenLocked(token, frame, std::move(h), std::move(c), tokenizer, state);

        // Drain the hit frame with the per-frame step models, as the greedy loop would.
        auto inputs = frameStepInputsLocked(encoded, &encoderProj, frame);
        inputs.bareDecoder = &decoder;
        inputs.bareStoredOptions = false;
        for (int drained = 0; drained < maxDrainTokens; ++drained) {
            auto step = runDecodeStepLocked(inputs, drainStepTexts, state);
            if (step.token == blank) break;
            emitTokenLocked(step.token, frame, std::move(step.h), std::move(step.c), tokenizer, state);
        }
        t = frame + 1;
    }
}

}  // namespace sonwright
