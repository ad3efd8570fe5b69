/*
 * Collects float samples and cuts them into timed chunks that may overlap. A write first aligns
 * the buffer with the caller's time, if given, then appends, then hands ready chunks one at a time
 * to the bound callback; without a binding they wait for readChunkIfAvailable. Between calls the
 * valid samples are [0, writeIndex_) of buffer_ and bufferStartTime_ is the time of index 0, so
 * dropping old samples changes both. queue_ guards this state and the binding, and is released
 * while callbacks run.
 */
#include "sonwright/shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace sonwright {

namespace {

// Sample counts beyond 2^52 lose whole samples in a double: refuse them.
constexpr double maxSamples = 4503599627370496.0;

// Rounds a product to whole samples, halves away from zero; nullopt when out of range.
std::optional<std::int64_t> samples(double value) {
    if (!std::isfinite(value) || std::fabs(value) > maxSamples) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(value));
}

// Indexed by the numeric value of the kind, so a new kind needs an entry here.
const char* const caseIndex[] = {"0", "1", "2", "3"};

}  // namespace

AudioStreamError::AudioStreamError(Kind kind)
    : KindedError(kind, std::string("The operation couldn’t be completed. (Sonwright.AudioStreamError error ") +
                            caseIndex[static_cast<int>(kind)] + ".)") {}

// Runs before any member is built, because buffer_ needs the checked capacity. At 16000 Hz a 10 s
// chunk with a 2 s skip gives 160000 and 32000 samples, and a default capacity of 192000. The skip
// may not exceed the chunk, so takeChunk with a fixed skip drops no sample it has not delivered;
// the capacity must hold a whole chunk or none would ever be ready.
AudioStream::Sizes AudioStream::validatedSizes(double chunkDuration, std::optional<double> chunkSkip,
                                               double streamStartTime, double sampleRate,
                                               std::optional<double> bufferCapacitySeconds) {
    using Kind = AudioStreamError::Kind;
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || !std::isfinite(chunkDuration) || chunkDuration <= 0)
        throw AudioStreamError(Kind::invalidChunkDuration);
    const auto chunk = samples(chunkDuration * sampleRate);
    if (!chunk || *chunk < 1) throw AudioStreamError(Kind::invalidChunkDuration);
    const double skip = chunkSkip.value_or(chunkDuration);
    const auto skipSamples = samples(skip * sampleRate);
    if (!skipSamples || *skipSamples < 1 || *skipSamples > *chunk) throw AudioStreamError(Kind::invalidChunkSkip);
    const auto capacity = samples(sampleRate * bufferCapacitySeconds.value_or(chunkDuration + skip));
    if (!capacity || *capacity < *chunk) throw AudioStreamError(Kind::bufferTooSmall);
    if (!std::isfinite(streamStartTime) || streamStartTime < 0 || !samples(streamStartTime * sampleRate))
        throw AudioStreamError(Kind::invalidTime);
    return {skip, *chunk, *skipSamples, *capacity};
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStart,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : AudioStream(validatedSizes(chunkDuration, chunkSkip, streamStartTime, sampleRate, bufferCapacitySeconds),
                  chunkDuration, streamStartTime, chunkingStrategy, startupStart, sampleRate) {}

AudioStream::AudioStream(const Sizes& sizes, double chunkDuration, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStart,
                         double sampleRate)
    : sampleRate(sampleRate),
      chunkDuration(chunkDuration),
      chunkSkip(sizes.skip),
      chunkSize(sizes.chunk),
      skipSize(sizes.skipSamples),
      chunkingStrategy(chunkingStrategy),
      buffer_(static_cast<std::size_t>(sizes.capacity), 0.0f),
      converter_(sampleRate) {
    switch (startupStart) {
        case AudioStreamStartupStrategy::startSilent:
            writeIndex_ = overlapSize();  // the zero-filled buffer is the silence
            temporaryChunkSize_ = chunkSize;
            // The start moves back by the overlap so that the first real sample, not the silence,
            // falls on streamStartTime.
            bufferStartTime_ = streamStartTime - chunkOverlap();
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            // takeChunk raises this by skipSize after each short chunk: skip 2 and chunk 5 give
            // lengths 2, 4, 5.
            temporaryChunkSize_ = skipSize;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

void AudioStream::bind(Callback callback) {
    auto binding = std::make_shared<Binding>();
    binding->callback = std::move(callback);
    std::unique_lock lock(queue_);
    callback_ = std::move(binding);
}

void AudioStream::bindDetached(TaskPriority priority, DetachedCallback callback) {
    auto binding = std::make_shared<Binding>();
    binding->detached = std::move(callback);
    binding->priority = priority;
    std::unique_lock lock(queue_);
    callback_ = std::move(binding);
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_.reset();
}

std::shared_ptr<const AudioStream::Binding> AudioStream::currentBinding() const {
    // The returned shared_ptr keeps the binding alive while its callback runs unlocked, even if
    // another thread unbinds or rebinds meanwhile.
    std::shared_lock lock(queue_);
    return callback_;
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::PCMBuffer& buffer, std::optional<double> atTime) {
    const auto converted = converter_.resampleBuffer(buffer);
    writeContiguousSamples(converted, atTime);
}

void AudioStream::write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const auto converted = converter_.convertBuffer(converter_.extractAVAudioPCMBuffer(sampleBuffer), converter_.targetFormat());
    writeContiguousSamples(converted, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // Empty input returns before atTime is looked at, so it neither moves the time nor delivers
    // waiting chunks.
    if (count == 0) return;
    if (atTime && (!std::isfinite(*atTime) || *atTime < 0 || std::fabs(*atTime * sampleRate) > maxSamples))
        throw AudioStreamError(AudioStreamError::Kind::invalidTime);
    {
        // One lock covers both steps because alignTime makes room for exactly these samples. It
        // ends before delivery, so a callback may call back into the stream.
        std::unique_lock lock(queue_);
        if (atTime) alignTime(*atTime, count);
        append(samples.data(), count);
    }
    auto binding = currentBinding();
    while (binding) {
        auto chunk = takeChunk();
        if (!chunk) return;
        if (binding->callback) {
            binding->callback(chunk->chunk, chunk->chunkStartTime);
        } else {
            // The thread owns its callback and chunk and uses nothing of the stream, which may end
            // first. Separate threads give no guarantee of delivery in chunk order.
            std::thread([deliver = binding->detached, chunk = std::move(*chunk)]() mutable {
                // An exception leaving the thread function would terminate the process.
                try {
                    deliver(std::move(chunk.chunk), chunk.chunkStartTime);
                } catch (...) {
                    // Nobody awaits a detached delivery.
                }
            }).detach();
        }
        // Read again for each chunk, so an unbind or rebind made by the callback applies to the
        // next one.
        binding = currentBinding();
    }
}

void AudioStream::alignTime(double atTime, std::int64_t count) {
    const std::int64_t expectedEnd = std::llround(sampleRate * atTime);
    const std::int64_t currentEnd = std::llround(bufferStartTime_ * sampleRate) + writeIndex_ + count;
    const std::int64_t gap = expectedEnd - currentEnd;
    if (gap > 0) {
        appendZeros(gap, count);
    } else if (gap < 0) {
        writeIndex_ += gap;
        // The new samples begin before the buffer does, so its start time moves back and nothing
        // old remains.
        if (writeIndex_ < 0) {
            bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate;
            writeIndex_ = 0;
        }
    }
}

// The fill level after an overflow: a fixed skip keeps a full buffer, while the most recent
// strategy needs just the latest chunk.
std::int64_t AudioStream::shiftTarget() const {
    return chunkingStrategy == AudioStreamChunkingStrategy::useFixedSkip ? static_cast<std::int64_t>(buffer_.size())
                                                                         : temporaryChunkSize_;
}

// Makes room and returns how many of the newest values to store at writeIndex_. With capacity and
// target 10 and 8 held, adding 5 forgets 3 and returns 5; adding 25 forgets 23, leaving -15, so 10
// are kept from index 0. When even the new end is not positive, writeIndex_ stays negative and the
// append that follows skips that many of its samples.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
    std::int64_t newEnd = writeIndex_ + count;
    if (newEnd > cappingWriteIndexAt) {
        forgetOldest(newEnd - shiftWriteIndexTo);
        newEnd = shiftWriteIndexTo;
    }
    if (newEnd <= 0) {
        writeIndex_ = newEnd;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const std::int64_t kept = count + writeIndex_;  // the forgetting reached into the new values
    writeIndex_ = 0;
    return kept;
}

// count may exceed what is held; writeIndex_ then goes negative and the start time still advances
// by the full count.
void AudioStream::forgetOldest(std::int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate;
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity, shiftTarget());
    if (added <= 0) return;
    // When only part fits, the newest samples at the end of the input are the ones copied.
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
}

// Both limits are lowered by beforeAdding so that the samples appended next fit without a second
// shift.
void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t added =
        prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, shiftTarget() - beforeAdding);
    if (added <= 0) return;
    std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
    writeIndex_ += added;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() { return takeChunk(); }

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(queue_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk chunk;
    std::int64_t start = 0;
    if (chunkingStrategy == AudioStreamChunkingStrategy::useMostRecent) start = writeIndex_ - temporaryChunkSize_;
    chunk.chunk.assign(buffer_.begin() + start, buffer_.begin() + start + temporaryChunkSize_);
    // Computed before forgetOldest, which moves bufferStartTime_.
    chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / sampleRate;
    // Only full-size chunks drop samples; while the size is still growing, the buffer is kept for
    // the longer chunk to come. The most recent strategy leaves just the overlap, discarding any
    // older backlog.
    if (temporaryChunkSize_ == chunkSize) {
        forgetOldest(chunkingStrategy == AudioStreamChunkingStrategy::useFixedSkip ? skipSize : writeIndex_ - overlapSize());
    } else {
        temporaryChunkSize_ = std::min(chunkSize, temporaryChunkSize_ + skipSize);
    }
    return chunk;
}

}  // namespace sonwright
