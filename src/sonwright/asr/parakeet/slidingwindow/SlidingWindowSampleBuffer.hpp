#pragma once
// The audio of one sliding-window stream and the schedule of its windows.
//
// A window is left context + chunk + right context; consecutive windows advance by one chunk,
// so they overlap by both contexts. While streaming a window is cut once its right context
// has arrived (the first one has no left context); at the end of the stream the rest is cut
// in chunks without right context, the last one reaching back to span up to chunk + left
// samples. With 2 + 11 + 2 s windows: 0–13 s once 13 s have arrived, 9–24 s at 24 s, and so
// on; at the end of 20 s of audio, 7–20 s.
//
// Positions are absolute sample indexes from the start of the stream. After each window the
// buffer drops audio no later window needs; it keeps one chunk more than the next window's
// left context, for the last window of the end.
//
// A window is a view of the buffer's storage, which it keeps alive: it stays valid through a
// clear() (which starts new storage) but not through the next append() or advance(). Not
// thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

class SlidingWindowSampleBuffer {
public:
    struct Window {
        std::int64_t startSample = 0;
        bool isLastChunk = false;
        // How far the next window's chunk starts after this one's.
        std::int64_t advance = 0;

        std::span<const float> samples() const { return samples_; }

    private:
        friend class SlidingWindowSampleBuffer;
        std::shared_ptr<const std::vector<float>> storage_;
        std::span<const float> samples_;
    };

    // All counts at least 0; the chunk at least 1.
    SlidingWindowSampleBuffer(std::int64_t leftSamples, std::int64_t chunkSamples, std::int64_t rightSamples);

    void append(std::span<const float> samples);
    // The next window whose right context has arrived, or nothing.
    std::optional<Window> nextStreamingWindow() const;
    // The next window of the end of the stream, or nothing once everything was decoded.
    std::optional<Window> nextFinalWindow() const;
    // Moves the next chunk past `window` and drops what no later window needs.
    void advance(const Window& window);
    // Back to an empty stream starting at sample 0.
    void clear();

    // Samples received since the stream started (decoded or not).
    std::int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<std::int64_t>(bufferedCount()); }
    // Samples still held.
    std::size_t bufferedCount() const { return storage_->size() - head_; }
    std::int64_t nextWindowCenterStart() const { return nextWindowCenterStart_; }

private:
    // A view of the held samples from `start` to `end` (absolute), or nothing when that is
    // empty or runs past what is held.
    std::optional<Window> window(std::int64_t start, std::int64_t end, bool isLastChunk, std::int64_t advance) const;
    std::shared_ptr<std::vector<float>> freshStorage() const;

    std::int64_t leftSamples_;
    std::int64_t chunkSamples_;
    std::int64_t rightSamples_;
    // The held samples are (*storage_)[head_...]; what lies before head_ is dropped audio.
    std::shared_ptr<std::vector<float>> storage_;
    std::size_t head_ = 0;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
};

}  // namespace sonwright
