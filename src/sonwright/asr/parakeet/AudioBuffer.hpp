#pragma once
// A fixed-capacity ring of audio samples with a record of processed sample ranges.
//
// Writers append samples, readers take them out in order; the buffer never grows: a write
// larger than the free space keeps what fits and drops the rest with a warning. Processed
// ranges are kept with the time they were recorded. Every operation takes the object's lock,
// so one buffer may be shared between threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

class AudioBuffer {
public:
    struct ChunkInfo {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        std::chrono::system_clock::time_point timestamp;
    };

    // A buffer of `capacity` samples (0 or more; a negative capacity counts as 0).
    explicit AudioBuffer(std::int64_t capacity);

    std::vector<float> buffer() const;
    std::int64_t capacity() const { return capacity_; }
    std::int64_t writePosition() const;
    std::int64_t readPosition() const;
    std::int64_t count() const;
    std::vector<ChunkInfo> processedChunks() const;

    // Appends samples; returns how many fit (the rest are dropped).
    std::int64_t write(std::span<const float> samples);
    // Removes and returns up to `maxCount` of the oldest samples.
    std::vector<float> read(std::int64_t maxCount);
    // Returns up to `maxCount` of the oldest samples without removing them.
    std::vector<float> peek(std::int64_t maxCount) const;
    // Drops up to `count` of the oldest samples; returns how many were dropped.
    std::int64_t skip(std::int64_t count);
    std::int64_t freeSpace() const;
    // Records that samples [startSample, endSample) were processed, stamped with the current time.
    void markProcessed(std::int64_t startSample, std::int64_t endSample);
    // Empties the samples and the processed ranges.
    void clear();

private:
    std::vector<float> copyOldest(std::int64_t maxCount) const;

    AppLogger logger_{"AudioBuffer"};
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    const std::int64_t capacity_;
    std::int64_t writePosition_ = 0;
    std::int64_t readPosition_ = 0;
    std::int64_t count_ = 0;
    std::vector<ChunkInfo> processedChunks_;
};

}  // namespace sonwright
