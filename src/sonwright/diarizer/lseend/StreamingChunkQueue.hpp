#pragma once
// A sliding window over a stream of floats that hands out overlapping padded chunks: each
// window is the chunk plus its left and right context, and consecutive windows advance by
// one chunk. Elements are `stride` floats wide (1 for audio samples, nMels for mel frames).
// The queue starts with the left context as zeros, so the first chunk's left context is
// silence.
//
// It reserves room for two padded windows up front and drops the consumed prefix only when
// an append would outgrow the room it has, so steady streaming neither reallocates nor moves
// data on every chunk. A plain value (copies carry their buffer); not locked.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

struct StreamingChunkQueue {
    std::int64_t stride = 1;             // floats per element
    std::int64_t contextFloats = 0;      // stride × (left + right context elements)
    std::int64_t chunkFloats = 0;        // how far the read position advances per chunk
    std::int64_t paddedChunkFloats = 0;  // chunkFloats + contextFloats: one window
    std::int64_t leftContextFloats = 0;  // stride × left context elements
    std::int64_t head = 0;               // first unread float of buffer
    std::vector<float> buffer;

    // All lengths in elements.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool isEmpty() const { return buffer.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    // Whole chunks whose windows are complete: max(0, (unread − context) / chunk).
    std::int64_t readyChunks() const;

    void append(std::span<const float> floats);
    // `count` copies of `value`.
    void append(std::int64_t count, float value);

    // The next window (paddedChunkFloats floats) and an advance by one chunk, or nothing when
    // no whole window is there. The view is valid until the queue next changes.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once: a view of n × chunkFloats + contextFloats floats and an
    // advance by n chunks; nothing when not even one window is there.
    std::optional<std::span<const float>> popAllChunks();

    // Back to the start: empty but for the left context of zeros; the buffer keeps its room.
    void reset();

private:
    void makeRoomFor(std::size_t floats);
};

}  // namespace sonwright
