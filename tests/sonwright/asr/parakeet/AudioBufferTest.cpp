/*
 * Exercises a fixed-capacity sample queue through writes, reads, peeks and skips, together with
 * its separate log of processed ranges. Writes report how many samples were accepted, and reads
 * return at most what is stored. Overflow is checked through the captured log as well as the
 * count.
 */
#include "sonwright/asr/parakeet/AudioBuffer.hpp"

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

using sonwright::AudioBuffer;

TEST(AudioBuffer, ReadsBackWhatWasWrittenInOrderAcrossTheWrap) {
    AudioBuffer buffer(4);
    EXPECT_EQ(buffer.write(std::vector<float>{1, 2, 3}), 3);
    EXPECT_EQ(buffer.read(2), (std::vector<float>{1, 2}));
    // One of four slots is still in use, so these three samples fill the buffer and run past the
    // end of the storage.
    EXPECT_EQ(buffer.write(std::vector<float>{4, 5, 6}), 3);
    EXPECT_EQ(buffer.count(), 4);
    // Asking for 10 returns the 4 held, and peek leaves them for the read that follows.
    EXPECT_EQ(buffer.peek(10), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(buffer.read(10), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(buffer.count(), 0);
    EXPECT_EQ(buffer.readPosition(), buffer.writePosition());
}

TEST(AudioBuffer, KeepsWhatFitsAndWarnsAboutTheRest) {
    testsupport::LogCapture log;
    AudioBuffer buffer(3);
    EXPECT_EQ(buffer.write(std::vector<float>{1, 2, 3, 4, 5}), 3);
    EXPECT_EQ(buffer.freeSpace(), 0);
    EXPECT_EQ(buffer.peek(5), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(log.contains("dropped 2 of 5 samples", "AudioBuffer"));
}

TEST(AudioBuffer, RecordsProcessedRangesUntilCleared) {
    AudioBuffer buffer(8);
    buffer.write(std::vector<float>{1, 2});
    buffer.markProcessed(0, 1280);
    buffer.markProcessed(1280, 2560);
    const auto chunks = buffer.processedChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].startSample, 1280);
    EXPECT_EQ(chunks[1].endSample, 2560);
    EXPECT_LE(chunks[0].timestamp, chunks[1].timestamp);
    // Skipping is limited to the two samples written; the marked ranges do not add to them.
    EXPECT_EQ(buffer.skip(5), 2);
    buffer.clear();
    EXPECT_TRUE(buffer.processedChunks().empty());
    EXPECT_EQ(buffer.count(), 0);
}

TEST(AudioBuffer, ZeroCapacityAcceptsNothing) {
    AudioBuffer buffer(0);
    testsupport::LogCapture log;
    EXPECT_EQ(buffer.write(std::vector<float>{1}), 0);
    EXPECT_TRUE(buffer.read(1).empty());
}
