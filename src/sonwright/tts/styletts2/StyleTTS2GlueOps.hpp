#pragma once
// The arithmetic between the StyleTTS2 model stages: duration rounding, hard alignment, the
// aligned feature expansion, transposition, the one-frame shift and the style blend. Pure;
// any thread. Sizes that do not match the stated shapes throw StyleTTS2Error
// invalidTensorShape naming the routine.

#include <cstdint>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct StyleTTS2Alignment {
    std::vector<float> matrix;  // tokens × totalFrames, row-major
    std::int64_t totalFrames = 0;
};

struct StyleTTS2BlendedStyle {
    std::vector<float> ref128;  // decoder half
    std::vector<float> s128;    // predictor half
};

struct StyleTTS2GlueOps {
    StyleTTS2GlueOps() = delete;

    // One duration per token from logits [1, T, C]: the sigmoid sum over C, rounded half away
    // from zero, at least 1. Reads through the array's strides. Throws invalidTensorShape
    // (stage "duration_logits") for any other rank, and inferenceFailed (stage "duration")
    // when a token's sum is not a number.
    static std::vector<std::int64_t> roundDurations(const coreml::MLMultiArray& logits);

    // tokens × total, row i holding 1 over its own run of columns. Durations must be ≥ 0.
    static StyleTTS2Alignment buildAlignmentMatrix(const std::vector<std::int64_t>& durations);

    // features [channels × realN] · alignment [realN × totalFrames], one single-precision
    // BLAS product on the calling thread.
    static std::vector<float> matmulAligned(const std::vector<float>& features, std::int64_t channels,
                                            std::int64_t realN, const std::vector<float>& alignment,
                                            std::int64_t totalFrames);

    // rows × cols → cols × rows.
    static std::vector<float> transposeLast2D(const std::vector<float>& values, std::int64_t rows, std::int64_t cols);

    // Every row of channels × frames moved one frame later, its first value repeated.
    static std::vector<float> hifiganShift(const std::vector<float>& values, std::int64_t channels,
                                           std::int64_t frames);

    // The token of every frame once the frames are shifted one later: frame t of the
    // durations' total takes the token whose run holds frame max(t − 1, 0). Durations must be
    // ≥ 0.
    static std::vector<std::int64_t> shiftedFrameTokens(const std::vector<std::int64_t>& durations);

    // channels × frameTokens.size(): column t is the features of token frameTokens[t].
    // `features` is channels × realN, or realN × channels when `tokenMajor`. For finite
    // features this equals the aligned product followed by hifiganShift (exactly: every frame
    // has one token), at the cost of a copy, and a non-finite value stays in its own token's
    // frames instead of spreading through the product.
    static std::vector<float> expandToFrames(const std::vector<float>& features, std::int64_t channels,
                                             std::int64_t realN, bool tokenMajor,
                                             const std::vector<std::int64_t>& frameTokens);

    // Both inputs of 256 values: ref128 = alpha·sPred[0..128) + (1 − alpha)·refS[0..128),
    // s128 = beta·sPred[128..256) + (1 − beta)·refS[128..256).
    static StyleTTS2BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256,
                                            float alpha, float beta);
};

}  // namespace sonwright
