/*
 * Holds the recent part of a sample stream and cuts overlapping windows from it, addressed by
 * position in the whole stream. Sample i lies at storage index head_ + i - bufferStartIndex_. The
 * caller appends audio, takes a streaming window, or a final one once the input has ended, and
 * then passes it to advance(), without which the same centre comes up again.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowSampleBuffer.hpp"

#include <algorithm>

namespace sonwright {

SlidingWindowSampleBuffer::SlidingWindowSampleBuffer(std::int64_t leftSamples, std::int64_t chunkSamples,
                                                     std::int64_t rightSamples)
    : leftSamples_(leftSamples), chunkSamples_(chunkSamples), rightSamples_(rightSamples), storage_(freshStorage()) {}

std::shared_ptr<std::vector<float>> SlidingWindowSampleBuffer::freshStorage() const {
    // What is held at most before a window, and a second of audio that arrives meanwhile, so
    // that appends do not reallocate in steady state.
    constexpr std::int64_t sane = 8 * 240000;
    auto storage = std::make_shared<std::vector<float>>();
    // The cap limits only the memory reserved up front; larger windows still work, with the vector
    // growing as needed.
    storage->reserve(static_cast<std::size_t>(std::min(2 * chunkSamples_ + leftSamples_ + rightSamples_, sane) + 16000));
    return storage;
}

void SlidingWindowSampleBuffer::append(std::span<const float> samples) {
    auto& buffer = *storage_;
    // Dropped audio is removed lazily, when the room behind the held samples runs out.
    if (head_ > 0 && buffer.size() + samples.size() > buffer.capacity()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head_));
        // Only the storage index changes: bufferStartIndex_ is a stream position, and the first
        // held sample is still the same one.
        head_ = 0;
    }
    buffer.insert(buffer.end(), samples.begin(), samples.end());
}

std::optional<SlidingWindowSampleBuffer::Window> SlidingWindowSampleBuffer::window(std::int64_t start, std::int64_t end,
                                                                                   bool isLastChunk,
                                                                                   std::int64_t advance) const {
    const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t to = end - bufferStartIndex_;
    // Gives no window when the range is empty or its end has not arrived yet.
    if (to <= from || to > static_cast<std::int64_t>(bufferedCount())) return std::nullopt;
    Window cut;
    cut.startSample = start;
    cut.isLastChunk = isLastChunk;
    cut.advance = advance;
    cut.storage_ = storage_;
    cut.samples_ = std::span<const float>(*storage_).subspan(head_ + static_cast<std::size_t>(from),
                                                             static_cast<std::size_t>(to - from));
    return cut;
}

std::optional<SlidingWindowSampleBuffer::Window> SlidingWindowSampleBuffer::nextStreamingWindow() const {
    const std::int64_t centre = nextWindowCenterStart_;
    // With chunk 10, left 2 and right 2, the first window is 0 to 12 and the next, centred from
    // 10, is 8 to 22.
    const std::int64_t windowEnd = centre + chunkSamples_ + rightSamples_;
    if (receivedSamples() < windowEnd) return std::nullopt;
    return window(std::max<std::int64_t>(0, centre - leftSamples_), windowEnd, false, chunkSamples_);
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
    return window(windowStart, windowEnd, isLast, take);
}

void SlidingWindowSampleBuffer::advance(const Window& window) {
    nextWindowCenterStart_ += window.advance;
    // Keeps a chunk more than the left context because a last window may reach back that far. With
    // chunk 10 and left 2, a centre of 20 keeps samples from 8 on.
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_ - chunkSamples_);
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && static_cast<std::int64_t>(bufferedCount()) >= drop) {
        head_ += static_cast<std::size_t>(drop);
        bufferStartIndex_ = keepFrom;
    }
}

void SlidingWindowSampleBuffer::clear() {
    // New storage: a window being decoded keeps the old one.
    storage_ = freshStorage();
    // Positions restart with the storage, so the next appended sample is sample 0 again.
    head_ = 0;
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
}

}  // namespace sonwright
