/*
 * Feeds silent streams of set lengths into a sample buffer piece by piece and checks where its
 * windows fall. A helper plays the caller's loop: append, take streaming windows until none is
 * ready, then after the last piece take the windows of the end, passing each to advance before
 * asking for the next. Windows are reduced to start, length and last flag, so whole schedules
 * compare as lists. The second test bounds how much audio is held and checks that clearing starts
 * a new stream.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowSampleBuffer.hpp"

#include <gtest/gtest.h>

namespace sonwright {
namespace {

// Windows as (first sample, sample count, last), for one stream of `total` samples given in
// pieces of `piece` samples: those cut while streaming, then those of the end.
struct Cut {
    std::int64_t start;
    std::int64_t length;
    bool isLast;
    bool operator==(const Cut&) const = default;
    friend void PrintTo(const Cut& cut, std::ostream* out) {
        *out << "[" << cut.start << ", +" << cut.length << (cut.isLast ? ", last]" : "]");
    }
};

std::vector<Cut> schedule(std::int64_t total, std::int64_t piece, std::size_t* mostBuffered = nullptr) {
    SlidingWindowSampleBuffer buffer(32000, 176000, 32000);
    std::vector<Cut> cuts;
    std::vector<float> audio(static_cast<std::size_t>(piece));
    for (std::int64_t sent = 0; sent < total; sent += piece) {
        buffer.append(std::span(audio).first(static_cast<std::size_t>(std::min(piece, total - sent))));
        // Read after the append and before any window is cut, which is when this round holds the
        // most.
        if (mostBuffered) *mostBuffered = std::max(*mostBuffered, buffer.bufferedCount());
        while (auto window = buffer.nextStreamingWindow()) {
            cuts.push_back({window->startSample, static_cast<std::int64_t>(window->samples().size()), window->isLastChunk});
            buffer.advance(*window);
        }
    }
    while (auto window = buffer.nextFinalWindow()) {
        cuts.push_back({window->startSample, static_cast<std::int64_t>(window->samples().size()), window->isLastChunk});
        buffer.advance(*window);
    }
    EXPECT_EQ(buffer.receivedSamples(), total);
    return cuts;
}

TEST(SlidingWindowSampleBuffer, CutsWindowsAsTheirAudioCompletesAndTheTailAtTheEnd) {
    constexpr std::int64_t s = 16000;
    EXPECT_EQ(schedule(5 * s, 1600), (std::vector<Cut>{{0, 5 * s, true}}));
    EXPECT_EQ(schedule(13 * s, 1600), (std::vector<Cut>{{0, 13 * s, false}, {0, 13 * s, true}}));
    // The last window reaches back from the end of the stream, here from 20 s to 7 s, so it is
    // still 13 s long.
    EXPECT_EQ(schedule(20 * s, 1600), (std::vector<Cut>{{0, 13 * s, false}, {7 * s, 13 * s, true}}));
    // After the first, a full window is 15 s: 11 s of new audio with 2 s on either side. The
    // second stretch of new audio starts at 11 s, so its window runs from 9 s to 24 s.
    EXPECT_EQ(schedule(35 * s, 4000),
              (std::vector<Cut>{{0, 13 * s, false}, {9 * s, 15 * s, false}, {20 * s, 15 * s, false}, {22 * s, 13 * s, true}}));
    // A tail longer than a chunk takes two windows of the end.
    EXPECT_EQ(schedule(23 * s, 1600), (std::vector<Cut>{{0, 13 * s, false}, {9 * s, 13 * s, false}, {10 * s, 13 * s, true}}));
    EXPECT_TRUE(schedule(0, 1600).empty());
}

TEST(SlidingWindowSampleBuffer, HoldsNoMoreThanTheNextWindowsNeed) {
    std::size_t mostBuffered = 0;
    schedule(10 * 60 * 16000, 1600, &mostBuffered);
    EXPECT_LE(mostBuffered, 2u * 176000 + 32000 + 32000);

    SlidingWindowSampleBuffer buffer(32000, 176000, 32000);
    // More than the 208,000 samples (13 s) of a first window, so the optional dereferenced below
    // holds one.
    const std::vector<float> audio(300000, 0.5f);
    buffer.append(audio);
    buffer.advance(*buffer.nextStreamingWindow());
    buffer.clear();
    EXPECT_EQ(buffer.receivedSamples(), 0);
    EXPECT_EQ(buffer.nextWindowCenterStart(), 0);
    EXPECT_FALSE(buffer.nextFinalWindow().has_value());
}

}  // namespace
}  // namespace sonwright
