/*
 * Limits each requested stretch to the samples that exist, giving the in-memory and the
 * disk-backed source the same bounds.
 */
#include "sonwright/shared/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace sonwright {

SampleRange clampedRange(std::int64_t sampleCount, std::int64_t offset, std::int64_t count) {
    if (count <= 0 || sampleCount <= 0) return {};
    const std::int64_t start = std::max<std::int64_t>(0, offset);
    if (start >= sampleCount) return {};
    // Subtracting avoids the overflow that offset + count could cause: 10 samples, offset 8, count
    // 5 give {8, 2}.
    return {start, std::min(count, sampleCount - start)};
}

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const auto range = clampedRange(sampleCount(), offset, count);
    if (range.length > 0)
        std::memcpy(destination, samples.data() + range.start, static_cast<std::size_t>(range.length) * sizeof(float));
}

}  // namespace sonwright
