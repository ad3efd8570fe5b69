#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowSampleBuffer.hpp"

#include <algorithm>

namespace sonwright {

SlidingWindowSampleBuffer::SlidingWindowSampleBuffer(std::int64_t leftSamples, std::int64_t chunkSamples,
                                                     std::int64_t rightSamples)
    : leftSamples_(leftSamples), chunkSamples_(chunkSamples), rightSamples_(rightSamples) {}

void SlidingWindowSampleBuffer::append(std::span<const float> samples) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

std::optional<std::vector<float>> SlidingWindowSampleBuffer::slice(std::int64_t start, std::int64_t end) const {
    const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t to = end - bufferStartIndex_;
    if (to <= from || to > static_cast<std::int64_t>(buffer_.size())) return std::nullopt;
    return std::vector<float>(buffer_.begin() + from, buffer_.begin() + to);
}

std::optional<SlidingWindowSampleBuffer::Window> SlidingWindowSampleBuffer::nextStreamingWindow() const {
    const std::int64_t centre = nextWindowCenterStart_;
    const std::int64_t windowEnd = centre + chunkSamples_ + rightSamples_;
    if (receivedSamples() < windowEnd) return std::nullopt;
    const std::int64_t windowStart = std::max<std::int64_t>(0, centre - leftSamples_);
    auto samples = slice(windowStart, windowEnd);
    if (!samples) return std::nullopt;
    return Window{windowStart, std::move(*samples), false, chunkSamples_};
}

std::optional<SlidingWindowSampleBuffer::Window> SlidingWindowSampleBuffer::nextFinalWindow() const {
    const std::int64_t end = receivedSamples();
    const std::int64_t centre = nextWindowCenterStart_;
    if (centre >= end) return std::nullopt;
    const std::int64_t take = std::min(end - centre, chunkSamples_);
    const std::int64_t windowEnd = centre + take;
    const bool isLast = windowEnd >= end;
    std::int64_t windowStart = std::max<std::int64_t>(0, centre - leftSamples_);
    // The last window reaches back to span up to chunk + left samples.
    if (isLast) windowStart = std::min(windowStart, std::max<std::int64_t>(0, windowEnd - chunkSamples_ - leftSamples_));
    auto samples = slice(windowStart, windowEnd);
    if (!samples) return std::nullopt;
    return Window{windowStart, std::move(*samples), isLast, take};
}

void SlidingWindowSampleBuffer::advance(const Window& window) {
    nextWindowCenterStart_ += window.advance;
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_ - chunkSamples_);
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && static_cast<std::int64_t>(buffer_.size()) >= drop) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
        bufferStartIndex_ = keepFrom;
    }
}

void SlidingWindowSampleBuffer::clear() {
    buffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

}  // namespace sonwright
