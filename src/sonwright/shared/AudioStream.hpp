#pragma once
// A chunker for live audio. Callers push audio as it arrives (float samples already at the
// stream's rate, PCM buffers or captured sample buffers, each with an optional stream time at
// which it ends); the stream converts it to mono float at its own rate, keeps it in a bounded
// buffer and cuts it into chunks of chunkDuration seconds that advance by chunkSkip seconds
// (overlapping when the skip is shorter). Each chunk carries the stream time of its first
// sample. Chunks go to a bound callback (on the writer's thread, or each on its own detached
// thread) or are pulled with readChunkIfAvailable().
//
// Thread safety: all state sits behind a reader/writer lock. Several threads may write and
// read at once; each write's buffer update is atomic. Callbacks run outside the lock, so a
// callback may read, unbind or rebind the stream.

#include "platform/PCMBuffer.hpp"
#include "platform/SampleBuffer.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/KindedError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <vector>

namespace sonwright {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

// invalidTime: a start or write time that is negative, not finite or out of range.
enum class AudioStreamErrorKind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration, invalidTime };

class AudioStreamError : public KindedError<AudioStreamErrorKind> {
public:
    explicit AudioStreamError(Kind kind);
    bool operator==(const AudioStreamError& other) const { return kind() == other.kind(); }
};

class AudioStream {
public:
    using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
    using DetachedCallback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
    // Recorded for detached deliveries; threads run at the process's normal priority.
    enum class TaskPriority { background, utility, low, medium, high, userInitiated };

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };

    // chunkSkip absent: equal to chunkDuration (no overlap). bufferCapacitySeconds absent:
    // chunkDuration + chunkSkip. Throws AudioStreamError, checked in this order:
    // invalidChunkDuration (duration or sample rate not finite and positive, or a chunk of
    // under one sample), invalidChunkSkip (skip not finite, rounding below one sample or
    // longer than the chunk), bufferTooSmall (capacity not finite or shorter than the chunk),
    // invalidTime (streamStartTime negative or not finite).
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                         AudioStreamStartupStrategy startupStart = AudioStreamStartupStrategy::waitForFullChunk,
                         double sampleRate = ASRConstants::sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Replaces any earlier callback. A callback's exception ends the write that called it.
    void bind(Callback callback);
    // The same, converting each chunk into `Collection` (any type constructible from a pair
    // of float iterators) first.
    template <typename Collection>
    void bindConverting(std::function<void(Collection, double)> callback) {
        bind([callback = std::move(callback)](const std::vector<float>& chunk, double start) {
            callback(Collection(chunk.begin(), chunk.end()), start);
        });
    }
    // Each chunk is handed to `callback` on a new detached thread; the writer does not wait,
    // and deliveries are not ordered. Exceptions of the callback are dropped.
    void bindDetached(TaskPriority priority, DetachedCallback callback);
    // The same, handing each chunk to `callback` as a `Collection`.
    template <typename Collection>
    void bindDetachedConverting(TaskPriority priority, std::function<void(Collection, double)> callback) {
        bindDetached(priority, [callback = std::move(callback)](std::vector<float> chunk, double start) {
            callback(Collection(chunk.begin(), chunk.end()), start);
        });
    }
    void unbind();

    // Samples already mono at sampleRate. atTime: the stream time, in seconds, at which they
    // end; gaps are filled with zeros and overlaps overwrite the newest samples. Throws
    // AudioStreamError (invalidTime) for a negative or non-finite atTime, and whatever a
    // synchronous callback throws (the samples are stored by then).
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    template <std::ranges::input_range Range>
        requires(!std::ranges::contiguous_range<Range>)
    void write(const Range& samples, std::optional<double> atTime = std::nullopt) {
        std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
        write(std::span<const float>(copy), atTime);
    }
    // Converted to the stream's format first (AudioConverterError passed on, nothing stored).
    void write(const platform::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    // The next complete chunk, taken from the buffer, or nothing.
    std::optional<Chunk> readChunkIfAvailable();
    template <typename Collection, typename Function>
    auto withChunkIfAvailable(Function&& function)
        -> std::optional<std::invoke_result_t<Function, Collection, double>> {
        auto next = readChunkIfAvailable();
        if (!next) return std::nullopt;
        return function(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
    }

    bool hasNewChunk() const;
    double chunkOverlap() const { return chunkDuration - chunkSkip; }
    std::int64_t overlapSize() const { return chunkSize - skipSize; }

    const double sampleRate;
    const double chunkDuration;
    const double chunkSkip;
    const std::int64_t chunkSize;
    const std::int64_t skipSize;
    const AudioStreamChunkingStrategy chunkingStrategy;

private:
    struct Binding {
        Callback callback;
        DetachedCallback detached;
        TaskPriority priority = TaskPriority::medium;
    };
    struct Sizes {
        double skip;
        std::int64_t chunk, skipSamples, capacity;
    };
    AudioStream(const Sizes& sizes, double chunkDuration, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStart,
                double sampleRate);
    static Sizes validatedSizes(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                                double sampleRate, std::optional<double> bufferCapacitySeconds);

    void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
    void alignTime(double atTime, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    void append(const float* samples, std::int64_t count);
    std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                  std::int64_t shiftWriteIndexTo);
    void forgetOldest(std::int64_t count);
    std::optional<Chunk> takeChunk();
    std::int64_t shiftTarget() const;
    std::shared_ptr<const Binding> currentBinding() const;

    mutable std::shared_mutex queue_;
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const Binding> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    AudioConverter converter_;
};

}  // namespace sonwright
