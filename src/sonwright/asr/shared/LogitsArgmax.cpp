#include "sonwright/asr/shared/LogitsArgmax.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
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

// The first index of `largest` in `values`, after the vector part up to `from` found none;
// 0 when nothing is above −∞ (as in the scalar scan).
std::int64_t firstFrom(const float* values, std::int64_t from, std::int64_t count, float largest) {
    for (std::int64_t i = from; i < count; ++i) {
        if (values[i] == largest) return i;
    }
    return 0;
}

#if defined(__x86_64__)
// The first index of the largest value: the maximum of every block of 256 values (four
// independent running maxima, so that the steps do not wait on each other), the first block
// whose maximum is the largest, then the first element of that block equal to it — one pass
// over the row and a short one over a block. max(new, running) keeps the running value when
// the new one is a NaN, so a NaN never wins; with nothing above −∞ the answer is 0, as in the
// scalar scan. Written per instruction set: the wider intrinsics exist only inside their
// target function.
__attribute__((target("avx2"))) std::int64_t argmaxAvx2(const float* values, std::int64_t count) {
    constexpr std::int64_t blockSize = 256;
    const float lowest = -std::numeric_limits<float>::infinity();
    const std::int64_t whole = count - count % 32;
    float largest = lowest;
    std::int64_t block = 0;
    for (std::int64_t start = 0; start < whole; start += blockSize) {
        const std::int64_t end = std::min(start + blockSize, whole);
        __m256 m0 = _mm256_set1_ps(lowest), m1 = m0, m2 = m0, m3 = m0;
        for (std::int64_t i = start; i < end; i += 32) {
            m0 = _mm256_max_ps(_mm256_loadu_ps(values + i), m0);
            m1 = _mm256_max_ps(_mm256_loadu_ps(values + i + 8), m1);
            m2 = _mm256_max_ps(_mm256_loadu_ps(values + i + 16), m2);
            m3 = _mm256_max_ps(_mm256_loadu_ps(values + i + 24), m3);
        }
        const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
        __m128 x = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        x = _mm_max_ps(x, _mm_movehl_ps(x, x));
        x = _mm_max_ss(x, _mm_shuffle_ps(x, x, 1));
        const float blockMax = _mm_cvtss_f32(x);
        if (blockMax > largest) {
            largest = blockMax;
            block = start;
        }
    }
    // A value of the tail wins only when it is larger than every block's.
    std::int64_t tail = -1;
    for (std::int64_t i = whole; i < count; ++i) {
        if (values[i] > largest) {
            largest = values[i];
            tail = i;
        }
    }
    if (tail >= 0) return tail;
    if (!(largest > lowest)) return 0;
    const __m256 target = _mm256_set1_ps(largest);
    const std::int64_t end = std::min(block + blockSize, whole);
    for (std::int64_t i = block; i < end; i += 8) {
        const auto hits =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + i), target, _CMP_EQ_OQ)));
        if (hits) return i + __builtin_ctz(hits);
    }
    return 0;
}

// The same in two passes with the 128-bit instructions every x86-64 processor has: the
// maximum, then the first element equal to it.
std::int64_t argmaxSse(const float* values, std::int64_t count) {
    const float lowest = -std::numeric_limits<float>::infinity();
    __m128 m0 = _mm_set1_ps(lowest), m1 = m0, m2 = m0, m3 = m0;
    const std::int64_t whole = count - count % 16;
    for (std::int64_t i = 0; i < whole; i += 16) {
        m0 = _mm_max_ps(_mm_loadu_ps(values + i), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(values + i + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(values + i + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(values + i + 12), m3);
    }
    m0 = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
    float lanes[4];
    _mm_storeu_ps(lanes, m0);
    float largest = lowest;
    for (const float value : lanes) largest = value > largest ? value : largest;
    for (std::int64_t i = whole; i < count; ++i) largest = values[i] > largest ? values[i] : largest;
    if (!(largest > lowest)) return 0;
    const __m128 target = _mm_set1_ps(largest);
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto hits = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i), target)));
        if (hits) return i + __builtin_ctz(hits);
    }
    return firstFrom(values, i, count, largest);
}
#endif

}  // namespace

std::int64_t LogitsArgmax::argmax(const float* values, std::int64_t count) {
    if (count <= 0) return -1;
    if (count < 64 || count > std::numeric_limits<std::int32_t>::max()) {
        return argmaxOf(count, [values](std::int64_t i) { return values[i]; });
    }
#if defined(__x86_64__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    return hasAvx2 ? argmaxAvx2(values, count) : argmaxSse(values, count);
#else
    return argmaxOf(count, [values](std::int64_t i) { return values[i]; });
#endif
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
