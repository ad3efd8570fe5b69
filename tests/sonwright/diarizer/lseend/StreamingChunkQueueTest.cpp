/*
 * Checks the queue that cuts a stream of floats into overlapping chunks. Appended values collect
 * behind a left context of zeros; a pop returns a chunk with its context on both sides but
 * advances by the chunk alone, so the context is seen again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "sonwright/diarizer/lseend/StreamingChunkQueue.hpp"

namespace sonwright {
namespace {

std::vector<float> ramp(int from, int count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), static_cast<float>(from));
    return values;
}

std::vector<float> copyOf(std::span<const float> view) { return {view.begin(), view.end()}; }

TEST(StreamingChunkQueueTest, WindowsOverlapByTheContextAndStartWithSilence) {
    // Chunks of 2 elements of 2 floats, left context 1, right context 1.
    StreamingChunkQueue queue(2, 1, 1, 2);
    // Both contexts count: (1 + 1) elements × 2 floats = 4. A padded chunk is 4 + 4 = 8, and the
    // buffer reserves two of them.
    EXPECT_EQ(queue.contextFloats, 4);
    EXPECT_EQ(queue.chunkFloats, 4);
    EXPECT_EQ(queue.paddedChunkFloats, 8);
    EXPECT_EQ(queue.unreadFloats(), 2) << "the left context of zeros";
    EXPECT_EQ(queue.buffer.capacity(), 16u);

    queue.append(ramp(1, 5));
    // Two zeros and five values make 7 floats, one short of a padded chunk.
    EXPECT_EQ(queue.readyChunks(), 0);
    EXPECT_FALSE(queue.popNextChunk());
    queue.append(ramp(6, 5));
    // Now 12 floats are unread; less the context of 4, they hold two chunks of 4.
    EXPECT_EQ(queue.readyChunks(), 2);
    EXPECT_EQ(copyOf(*queue.popNextChunk()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(copyOf(*queue.popNextChunk()), (std::vector<float>{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(queue.popNextChunk());
    EXPECT_EQ(queue.unreadFloats(), 4);
}

TEST(StreamingChunkQueueTest, PopAllTakesEveryWholeChunkWithOneContext) {
    StreamingChunkQueue queue(3, 2, 1, 1);
    EXPECT_FALSE(queue.popAllChunks());
    queue.append(ramp(1, 8));  // 10 unread: 2 chunks of 3 plus the context of 3, one left over
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(copyOf(*all), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7}));
    // Only the two chunks are consumed: 10 - 6 = 4.
    EXPECT_EQ(queue.unreadFloats(), 4);
    EXPECT_EQ(queue.readyChunks(), 0);
}

TEST(StreamingChunkQueueTest, CompactsOnlyWhenAnAppendOutgrowsItsRoom) {
    StreamingChunkQueue queue(4, 0, 0, 1);
    const float* storage = queue.buffer.data();
    for (int round = 0; round < 50; ++round) {
        queue.append(ramp(round * 4, 4));
        ASSERT_EQ(copyOf(*queue.popNextChunk()), ramp(round * 4, 4));
        EXPECT_EQ(queue.buffer.data(), storage) << "steady streaming keeps its storage, round " << round;
        EXPECT_LE(queue.buffer.size(), 8u);
    }
    // Leaves something unread, so that the reset has data to drop.
    queue.append(1, 7.0f);
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 0);
    EXPECT_EQ(queue.head, 0);
    EXPECT_EQ(queue.buffer.data(), storage) << "reset keeps the room";
}

}  // namespace
}  // namespace sonwright
