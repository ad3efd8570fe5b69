/*
 * Turns per-token values into per-frame values, and blends two style vectors. roundDurations gives
 * each token a frame count, and two routes carry on from there: buildAlignmentMatrix,
 * matmulAligned and hifiganShift form an explicit matrix product followed by a shift, while
 * shiftedFrameTokens and expandToFrames reach the same layout by copying through an index list.
 * Matrices are flat row-major vectors whose sizes travel beside them, so the routines that take
 * such a matrix compare its length with those sizes before indexing. No state is kept between
 * calls.
 */
#include "sonwright/tts/styletts2/StyleTTS2GlueOps.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ops/Blas.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"

namespace sonwright {

namespace {

// rows · cols, refusing negative sizes and a product that does not fit.
std::int64_t checkedProduct(const char* stage, std::int64_t rows, std::int64_t cols) {
    std::int64_t product = 0;
    // The sign test has to come first: two negative sizes would multiply to a positive product and
    // pass the overflow check.
    if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &product)) {
        throw StyleTTS2Error::invalidTensorShape(stage, "non-negative sizes whose product fits",
                                                 std::to_string(rows) + " × " + std::to_string(cols));
    }
    return product;
}

// Only the product is compared, so swapped or regrouped sizes are not noticed: 12 values pass as 2
// × 6 and as 3 × 4. The caller must still give rows and columns in the right order.
void requireCount(const char* stage, const char* what, std::size_t count, std::int64_t rows, std::int64_t cols) {
    const std::int64_t expected = checkedProduct(stage, rows, cols);
    if (static_cast<std::int64_t>(count) != expected) {
        throw StyleTTS2Error::invalidTensorShape(stage,
                                                 std::string(what) + " of " + std::to_string(rows) + " × " +
                                                     std::to_string(cols) + " = " + std::to_string(expected) +
                                                     " values",
                                                 std::to_string(count) + " values");
    }
}

}  // namespace

std::vector<std::int64_t> StyleTTS2GlueOps::roundDurations(const coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // Only index 0 of the first dimension is read below, so it must hold at least one entry.
    if (shape.size() != 3 || shape[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]",
                                                 coreml::MLMultiArray::describeShape(shape));
    }
    const std::int64_t tokens = shape[1];
    const std::int64_t bins = shape[2];
    std::vector<std::int64_t> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0F;
        for (std::int64_t j = 0; j < bins; ++j) {
            const float logit = logits.value({0, i, j}).as<float>();
            sum += 1.0F / (1.0F + std::exp(-logit));
        }
        // One NaN logit makes the whole sum NaN, so a single test after the loop is enough. It
        // must precede the cast, because converting NaN to an integer is undefined. Infinite
        // logits do no harm here: their sigmoid is exactly 0 or 1.
        if (std::isnan(sum)) {
            throw StyleTTS2Error::inferenceFailed(
                "duration", "the duration logits of token " + std::to_string(i) + " are not numbers");
        }
        durations.push_back(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(sum))));
    }
    return durations;
}

// Durations {2, 1, 3} give total 6 and the rows 110000, 001000 and 000111. The runs follow one
// another without gap or overlap, so every column holds exactly one 1.
StyleTTS2Alignment StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<std::int64_t>& durations) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // Checked for all tokens before anything is allocated, since the fill below relies on it:
        // with no negative duration and an exact total, no run can reach past the end of its row.
        if (durations[i] < 0 || __builtin_add_overflow(total, durations[i], &total)) {
            throw StyleTTS2Error::invalidTensorShape("alignment", "durations of at least 0 with a sum that fits",
                                                     std::to_string(durations[i]) + " at token " + std::to_string(i));
        }
    }
    const auto tokens = static_cast<std::int64_t>(durations.size());
    StyleTTS2Alignment alignment;
    alignment.matrix.assign(static_cast<std::size_t>(checkedProduct("alignment", tokens, total)), 0.0F);
    alignment.totalFrames = total;
    std::int64_t start = 0;
    for (std::int64_t i = 0; i < tokens; ++i) {
        float* row = alignment.matrix.data() + i * total;
        // A duration of 0 fills nothing and leaves `start` where it was, so that token keeps an
        // all-zero row.
        std::fill(row + start, row + start + durations[static_cast<std::size_t>(i)], 1.0F);
        start += durations[static_cast<std::size_t>(i)];
    }
    return alignment;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, std::int64_t channels,
                                                   std::int64_t realN, const std::vector<float>& alignment,
                                                   std::int64_t totalFrames) {
    requireCount("matmulAligned", "features", features.size(), channels, realN);
    requireCount("matmulAligned", "alignment", alignment.size(), realN, totalFrames);
    for (const std::int64_t size : {channels, realN, totalFrames}) {
        // The BLAS call takes its sizes as int, and the casts below would silently cut off
        // anything larger.
        if (size > INT_MAX) {
            throw StyleTTS2Error::invalidTensorShape("matmulAligned", "sizes of at most " + std::to_string(INT_MAX),
                                                     std::to_string(size));
        }
    }
    std::vector<float> result(static_cast<std::size_t>(checkedProduct("matmulAligned", channels, totalFrames)), 0.0F);
    // BLAS refuses leading dimensions of 0; an empty side gives an empty or all-zero product.
    if (channels == 0 || realN == 0 || totalFrames == 0) return result;
    coreml::holdBlasToOneThread();
    // In row-major order the leading dimension is the number of columns: realN for the features,
    // totalFrames for the alignment and the result. The factor 0 before the result means that its
    // earlier contents do not enter the product.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(channels), static_cast<int>(totalFrames),
                static_cast<int>(realN), 1.0F, features.data(), static_cast<int>(realN), alignment.data(),
                static_cast<int>(totalFrames), 0.0F, result.data(), static_cast<int>(totalFrames));
    return result;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& values, std::int64_t rows,
                                                     std::int64_t cols) {
    requireCount("transposeLast2D", "input", values.size(), rows, cols);
    std::vector<float> result(values.size());
    for (std::int64_t r = 0; r < rows; ++r) {
        // The value at (r, c) moves from r · cols + c to c · rows + r. For 2 × 3, the value at (1,
        // 0) goes from index 3 to index 1.
        for (std::int64_t c = 0; c < cols; ++c) result[c * rows + r] = values[r * cols + c];
    }
    return result;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& values, std::int64_t channels,
                                                  std::int64_t frames) {
    // Each row copies its first value unconditionally, so a row without frames would be read out
    // of bounds.
    if (frames < 1) {
        throw StyleTTS2Error::invalidTensorShape("hifiganShift", "at least 1 frame", std::to_string(frames));
    }
    requireCount("hifiganShift", "input", values.size(), channels, frames);
    std::vector<float> result(values.size());
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* in = values.data() + c * frames;
        float* out = result.data() + c * frames;
        out[0] = in[0];
        // The last value of each row drops out and the length stays the same: 5, 6, 7 becomes 5,
        // 5, 6. With a single frame this copies nothing.
        std::copy(in, in + frames - 1, out + 1);
    }
    return result;
}

// Durations {2, 1, 3} first spread to 0 0 1 2 2 2, and the shift turns that into 0 0 0 1 2 2. The
// last token loses one frame and the first token that has any gains one.
std::vector<std::int64_t> StyleTTS2GlueOps::shiftedFrameTokens(const std::vector<std::int64_t>& durations) {
    std::vector<std::int64_t> tokens;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (durations[i] < 0) {
            throw StyleTTS2Error::invalidTensorShape("shiftedFrameTokens", "durations ≥ 0",
                                                     std::to_string(durations[i]) + " at token " + std::to_string(i));
        }
        tokens.insert(tokens.end(), static_cast<std::size_t>(durations[i]), static_cast<std::int64_t>(i));
    }
    // One frame later, the first frame repeated.
    if (tokens.size() > 1) {
        // Source and destination overlap with the destination one place later, so the copy must
        // run from the back. The first element is not written, which is what repeats it.
        std::copy_backward(tokens.begin(), tokens.end() - 1, tokens.end());
    }
    return tokens;
}

std::vector<float> StyleTTS2GlueOps::expandToFrames(const std::vector<float>& features, std::int64_t channels,
                                                    std::int64_t realN, bool tokenMajor,
                                                    const std::vector<std::int64_t>& frameTokens) {
    requireCount("expandToFrames", "features", features.size(), channels, realN);
    const auto frames = static_cast<std::int64_t>(frameTokens.size());
    // The tokens are used as raw offsets into the features below, so all are checked before the
    // first read.
    for (const auto token : frameTokens) {
        if (token < 0 || token >= realN) {
            throw StyleTTS2Error::invalidTensorShape("expandToFrames", "tokens below " + std::to_string(realN),
                                                     std::to_string(token));
        }
    }
    std::vector<float> result(static_cast<std::size_t>(channels * frames));
    if (tokenMajor) {
        // Frame by frame, so each token's row is read in one run.
        for (std::int64_t t = 0; t < frames; ++t) {
            const float* row = features.data() + frameTokens[t] * channels;
            for (std::int64_t c = 0; c < channels; ++c) result[c * frames + t] = row[c];
        }
    } else {
        // Here a channel's tokens lie side by side, so one row is read at the listed tokens and
        // its output row is written in order. Both branches produce the same channels × frames
        // layout.
        for (std::int64_t c = 0; c < channels; ++c) {
            const float* row = features.data() + c * realN;
            float* out = result.data() + c * frames;
            for (std::int64_t t = 0; t < frames; ++t) out[t] = row[frameTokens[t]];
        }
    }
    return result;
}

StyleTTS2BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                   const std::vector<float>& refS256, float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    // Both loops below index up to `dim` without further checks, so both vectors must have exactly
    // that length.
    for (const auto* style : {&sPred256, &refS256}) {
        if (style->size() != dim) {
            throw StyleTTS2Error::invalidTensorShape("blendStyle", std::to_string(dim) + " values",
                                                     std::to_string(style->size()) + " values");
        }
    }
    StyleTTS2BlendedStyle blended{std::vector<float>(split), std::vector<float>(dim - split)};
    for (std::size_t i = 0; i < split; ++i) {
        // A weight of 1 takes the prediction and 0 the reference. With alpha 0.3, a predicted 1.0
        // and a reference 2.0 give 0.3 + 1.4 = 1.7. Weights outside 0 to 1 are not clamped and
        // extrapolate.
        blended.ref128[i] = alpha * sPred256[i] + (1.0F - alpha) * refS256[i];
    }
    for (std::size_t i = 0; i < dim - split; ++i) {
        blended.s128[i] = beta * sPred256[split + i] + (1.0F - beta) * refS256[split + i];
    }
    return blended;
}

}  // namespace sonwright
