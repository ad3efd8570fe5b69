/*
 * Buffers a float stream and cuts it into overlapping windows. Appends add at the end of one
 * vector, while pops only advance `head` and return views into it, without copying. Consumed
 * floats stay in place until an append needs their room.
 */
#include "sonwright/diarizer/lseend/StreamingChunkQueue.hpp"

#include <algorithm>

namespace sonwright {

// With stride 1, chunk 4, left context 2 and right context 1, the context is 3 floats, a window 7,
// the reserve 14, and two zeros are queued.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride(stride),
      contextFloats(stride * (leftContextLength + rightContextLength)),
      chunkFloats(stride * chunkLength),
      paddedChunkFloats(chunkFloats + contextFloats),
      leftContextFloats(stride * leftContextLength) {
    buffer.reserve(static_cast<std::size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

// In that example 12 unread floats give (12 − 3) / 4 = 2 chunks.
std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats <= 0) return 0;
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

// Erasing keeps the capacity; if the room is still too small, the following insert reallocates.
// Either way earlier views become invalid.
void StreamingChunkQueue::makeRoomFor(std::size_t floats) {
    if (buffer.capacity() >= buffer.size() + floats || head == 0) return;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
}

// `floats` must not be a view into this queue's own buffer, which may shift or move before the
// insert reads it.
void StreamingChunkQueue::append(std::span<const float> floats) {
    makeRoomFor(floats.size());
    buffer.insert(buffer.end(), floats.begin(), floats.end());
}

void StreamingChunkQueue::append(std::int64_t count, float value) {
    if (count <= 0) return;
    makeRoomFor(static_cast<std::size_t>(count));
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), value);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    // Advances by the chunk, not the window, so the last contextFloats floats are read again by
    // the next window.
    head += chunkFloats;
    return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    // With 12 unread floats, 8 are taken, the view spans 11, and 4 remain unread.
    const std::int64_t taken = chunkFloats * ((unreadFloats() - contextFloats) / chunkFloats);
    const std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(taken + contextFloats));
    head += taken;
    return window;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    buffer.insert(buffer.end(), static_cast<std::size_t>(leftContextFloats), 0.0f);
}

}  // namespace sonwright
