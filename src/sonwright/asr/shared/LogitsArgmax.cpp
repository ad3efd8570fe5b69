#include "sonwright/asr/shared/LogitsArgmax.hpp"

#include <string>

#include "coreml/Float16.hpp"
#include "sonwright/asr/parakeet/ASRError.hpp"

namespace sonwright {

namespace {

// Elements the first `frames` frames span, after checking that they lie inside `available`.
std::int64_t checkedExtent(std::size_t available, std::int64_t vocabularySize, std::int64_t frameStride,
                           std::int64_t frames) {
    if (frames < 0) throw ASRError::processingFailed("Logits frame count is negative: " + std::to_string(frames));
    if (frames == 0) return 0;
    if (vocabularySize < 1) throw ASRError::processingFailed("Logits have no vocabulary entries");
    if (frameStride < 0) throw ASRError::processingFailed("Unsupported logits frame stride: " + std::to_string(frameStride));
    std::int64_t lastStart = 0;
    std::int64_t extent = 0;
    if (__builtin_mul_overflow(frames - 1, frameStride, &lastStart) ||
        __builtin_add_overflow(lastStart, vocabularySize, &extent) || extent > static_cast<std::int64_t>(available)) {
        throw ASRError::processingFailed("Logits frame range exceeds the array: " + std::to_string(frames) +
                                         " frames of " + std::to_string(vocabularySize) + " with stride " +
                                         std::to_string(frameStride) + " in " + std::to_string(available) +
                                         " elements");
    }
    return extent;
}

}  // namespace

std::int64_t LogitsArgmax::argmax(const float* values, std::int64_t count) {
    if (count <= 0) return -1;
    std::int64_t best = 0;
    float bestValue = values[0];
    for (std::int64_t i = 1; i < count; ++i) {
        if (values[i] > bestValue) {
            bestValue = values[i];
            best = i;
        }
    }
    return best;
}

std::vector<std::int64_t> LogitsArgmax::argmaxPerFrame(std::span<const float> storage, std::int64_t vocabularySize,
                                                       std::int64_t frameStride, std::int64_t frames) {
    checkedExtent(storage.size(), vocabularySize, frameStride, frames);
    std::vector<std::int64_t> result;
    result.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) result.push_back(argmax(storage.data() + f * frameStride, vocabularySize));
    return result;
}

std::vector<std::int64_t> LogitsArgmax::argmaxPerFrameHalf(std::span<const std::uint16_t> storage,
                                                           std::int64_t vocabularySize, std::int64_t frameStride,
                                                           std::int64_t frames) {
    const std::int64_t extent = checkedExtent(storage.size(), vocabularySize, frameStride, frames);
    std::vector<float> widened(static_cast<std::size_t>(extent));
    coreml::convertHalfToFloat(storage.data(), widened.data(), widened.size());
    return argmaxPerFrame(widened, vocabularySize, frameStride, frames);
}

}  // namespace sonwright
