#include "sonwright/asr/shared/LogitsArgmax.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "coreml/Float16.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"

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

// The first index of the largest value; a NaN compares false and never replaces the best.
template <typename Read>
std::int64_t argmaxOf(std::int64_t count, Read read) {
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < count; ++i) {
        const float value = read(i);
        if (value > bestValue) {
            bestValue = value;
            best = i;
        }
    }
    return best;
}

}  // namespace

std::int64_t LogitsArgmax::argmax(const float* values, std::int64_t count) {
    if (count <= 0) return -1;
    return argmaxOf(count, [values](std::int64_t i) { return values[i]; });
}

std::int64_t LogitsArgmax::argmax(const coreml::MLMultiArray& logits) {
    const std::int64_t count = logits.count();
    if (count == 0) return 0;
    if (logits.isContiguous() && logits.dataType() == coreml::MLMultiArrayDataType::float32) {
        return argmax(logits.dataAs<float>(), count);
    }
    return FloatReader(logits).visit([&](auto element) {
        if (logits.isContiguous()) return argmaxOf(count, element);
        return argmaxOf(count, [&](std::int64_t i) { return element(logits.storageOffset(i)); });
    });
}

std::vector<std::int64_t> LogitsArgmax::argmaxPerFrame(const coreml::MLMultiArray& logits, std::int64_t frames) {
    using coreml::MLMultiArrayDataType;
    const auto type = logits.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw ASRError::processingFailed("Unsupported logits type: " + std::string(coreml::dataTypeName(type)));
    }
    if (logits.rank() < 3) {
        throw ASRError::processingFailed("Invalid logits shape: " + coreml::MLMultiArray::describeShape(logits.shape()));
    }
    const std::int64_t frameCount = logits.shape()[1];
    if (frames < 0 || frames > frameCount) {
        throw ASRError::processingFailed("Logits frame count out of range: " + std::to_string(frames) + " of " +
                                         std::to_string(frameCount));
    }
    const std::int64_t vocabularySize = logits.shape()[2];
    if (logits.strides()[2] != 1 && vocabularySize > 1) {
        throw ASRError::processingFailed("Logits vocabulary axis is not contiguous");
    }
    const std::int64_t frameStride = logits.strides()[1];
    const auto available = static_cast<std::size_t>(logits.storageCount());
    if (type == MLMultiArrayDataType::float32) {
        return argmaxPerFrame(std::span<const float>(logits.dataAs<float>(), available), vocabularySize, frameStride, frames);
    }
    const auto* half = reinterpret_cast<const std::uint16_t*>(logits.dataAs<coreml::Float16>());
    return argmaxPerFrameHalf(std::span<const std::uint16_t>(half, available), vocabularySize, frameStride, frames);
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
    checkedExtent(storage.size(), vocabularySize, frameStride, frames);
    // One frame widened at a time into a row that stays in cache: widening the whole array
    // first would allocate, fault in and write megabytes for a single pass.
    std::vector<float> row(static_cast<std::size_t>(std::max<std::int64_t>(vocabularySize, 0)));
    std::vector<std::int64_t> result;
    result.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        coreml::convertHalfToFloat(storage.data() + f * frameStride, row.data(), row.size());
        result.push_back(argmax(row.data(), vocabularySize));
    }
    return result;
}

}  // namespace sonwright
