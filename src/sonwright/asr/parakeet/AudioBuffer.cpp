/*
 * Keeps audio samples in a ring over a vector of fixed size. The samples held start at
 * readPosition_ and run for count_ places, wrapping at the end, and writePosition_ is the place
 * just after them. The two positions are equal both when the ring is empty and when it is full, so
 * count_ is what tells these apart. Public methods that touch changing state take the mutex, which
 * is not recursive, so they must not call one another while holding it.
 */
#include "sonwright/asr/parakeet/AudioBuffer.hpp"

#include <algorithm>
#include <string>

namespace sonwright {

// The capacity is clamped twice because members are initialised in declaration order: buffer_
// comes before capacity_ and cannot read it yet.
AudioBuffer::AudioBuffer(std::int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

// Copies the raw storage in storage order, not oldest first, including places already read or
// never written; peek gives the samples in order.
std::vector<float> AudioBuffer::buffer() const {
    std::lock_guard lock(mutex_);
    return buffer_;
}

std::int64_t AudioBuffer::writePosition() const {
    std::lock_guard lock(mutex_);
    return writePosition_;
}

std::int64_t AudioBuffer::readPosition() const {
    std::lock_guard lock(mutex_);
    return readPosition_;
}

std::int64_t AudioBuffer::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t AudioBuffer::freeSpace() const {
    std::lock_guard lock(mutex_);
    return capacity_ - count_;
}

std::int64_t AudioBuffer::write(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    const auto requested = static_cast<std::int64_t>(samples.size());
    // With capacity 8 and 6 samples held, a write of 5 accepts 2 and drops the last 3. A capacity
    // of 0 accepts nothing, so the modulo below never divides by zero.
    const std::int64_t accepted = std::min(requested, capacity_ - count_);
    for (std::int64_t i = 0; i < accepted; ++i) {
        buffer_[static_cast<std::size_t>(writePosition_)] = samples[static_cast<std::size_t>(i)];
        writePosition_ = (writePosition_ + 1) % capacity_;
    }
    count_ += accepted;
    if (accepted < requested) {
        logger_.warning("Audio buffer full: dropped " + std::to_string(requested - accepted) + " of " +
                        std::to_string(requested) + " samples");
    }
    return accepted;
}

// The caller must already hold the mutex. With capacity 8, readPosition_ 6 and 4 samples wanted,
// it copies places 6, 7, 0 and 1. A negative maxCount gives an empty result.
std::vector<float> AudioBuffer::copyOldest(std::int64_t maxCount) const {
    const std::int64_t n = std::clamp<std::int64_t>(maxCount, 0, count_);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out.push_back(buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)]);
    return out;
}

std::vector<float> AudioBuffer::read(std::int64_t maxCount) {
    std::lock_guard lock(mutex_);
    auto out = copyOldest(maxCount);
    const auto n = static_cast<std::int64_t>(out.size());
    // The test also keeps a ring of capacity 0 away from the modulo, since n is 0 there.
    if (n > 0) readPosition_ = (readPosition_ + n) % capacity_;
    count_ -= n;
    return out;
}

std::vector<float> AudioBuffer::peek(std::int64_t maxCount) const {
    std::lock_guard lock(mutex_);
    return copyOldest(maxCount);
}

// Moves the read position without touching the storage, so the skipped values stay there until
// overwritten or cleared.
std::int64_t AudioBuffer::skip(std::int64_t count) {
    std::lock_guard lock(mutex_);
    const std::int64_t n = std::clamp<std::int64_t>(count, 0, count_);
    if (n > 0) readPosition_ = (readPosition_ + n) % capacity_;
    count_ -= n;
    return n;
}

// The range is stored as given, without a check against the ring's contents, and the list grows
// until clear().
void AudioBuffer::markProcessed(std::int64_t startSample, std::int64_t endSample) {
    std::lock_guard lock(mutex_);
    processedChunks_.push_back({startSample, endSample, std::chrono::system_clock::now()});
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    writePosition_ = 0;
    readPosition_ = 0;
    count_ = 0;
    processedChunks_.clear();
}

}  // namespace sonwright
