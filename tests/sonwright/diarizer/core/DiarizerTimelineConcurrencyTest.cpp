// Several threads on one timeline: run under ThreadSanitizer too (the "tsan" preset).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sonwright/diarizer/core/DiarizerTimeline.hpp"

namespace {

using sonwright::DiarizerSegment;
using sonwright::DiarizerTimeline;
using sonwright::DiarizerTimelineConfig;

// The run feeds 400 chunks of 6 frames, so 2400 finalized frames of 4 slots, or 9600 values.
constexpr std::int64_t concurrencySlots = 4;
constexpr int chunkCount = 400;
constexpr int framesPerChunk = 6;

// Chunk c, frame i, slot s: each slot speaks in its own rhythm, so segments keep coming.
float scriptedValue(int chunk, int frame, std::int64_t slot) {
    const int absolute = chunk * framesPerChunk + frame;
    // Slot s flips every 3 + s frames: slot 0 is loud in frames 0 to 2 and quiet in 3 to 5, slot 3
    // is loud in 0 to 5. Slot 1 flips every 4 frames, so its runs cross the 6-frame chunk borders.
    return (absolute / static_cast<int>(3 + slot)) % 2 == 0 ? 0.9f : 0.1f;
}

std::vector<float> scriptedChunk(int chunk) {
    std::vector<float> values;
    for (int frame = 0; frame < framesPerChunk; ++frame) {
        for (std::int64_t slot = 0; slot < concurrencySlots; ++slot)
            values.push_back(scriptedValue(chunk, frame, slot));
    }
    return values;
}

TEST(DiarizerTimelineConcurrency, OneThreadIngestsWhileOthersReadSnapshotRenameAndPop) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(concurrencySlots, 0.08f));
    std::atomic<bool> done{false};
    // The threads count disagreements here, and the main thread asserts once on the total after
    // they have been joined.
    std::atomic<int> inconsistentSnapshots{0};

    // Declared after the timeline and both atomics, so it is destroyed first and its threads are
    // joined before what they refer to goes away.
    std::vector<std::jthread> others;
    others.emplace_back([&] {
        while (!done) {
            // The count may be out of date by the next call, but in this test it only grows, so
            // the frame it names stays valid. The negated comparison also catches NaN, for which
            // >= is false.
            const auto frames = timeline.numFinalizedFrames();
            // Every frame stays stored (no limit), so a counted frame always reads a value.
            if (frames > 0 && !(timeline.probability(0, frames - 1) >= 0.0f)) inconsistentSnapshots++;
            for (const auto& [slot, speaker] : timeline.speakers()) {
                if (speaker->index() != slot) inconsistentSnapshots++;
                (void)speaker->speechDuration();
            }
            (void)timeline.hasSegments();
            (void)timeline.duration();
        }
    });
    others.emplace_back([&] {
        while (!done) {
            const auto snapshot = timeline.takeSnapshot();
            // Taken in one step: the stored frames and the cursor agree.
            if (static_cast<std::int64_t>(snapshot.finalizedPredictions.size()) !=
                snapshot.numFinalizedFrames * concurrencySlots) {
                inconsistentSnapshots++;
            }
        }
    });
    others.emplace_back([&] {
        int round = 0;
        while (!done) {
            const auto slot = static_cast<std::int64_t>(round++ % concurrencySlots);
            timeline.upsertSpeaker("Speaker number " + std::to_string(round), slot);
            // One map serves both the lookup and the access, so a change in between cannot make
            // at() throw. The rename then goes straight to the speaker, not through the timeline.
            if (const auto speakers = timeline.speakers(); speakers.contains(slot)) {
                speakers.at(slot)->rename(std::nullopt);
            }
        }
    });
    others.emplace_back([&] {
        while (!done) {
            for (const auto& [slot, speaker] : timeline.speakers()) {
                // Popping races with the ingesting thread for the same segment lists. It leaves
                // predictions and cursor alone, so the totals below stay exact.
                speaker->popLastIf([](const DiarizerSegment& last) { return last.length() > 2; });
                (void)speaker->popLastTentative();
            }
        }
    });

    for (int chunk = 0; chunk < chunkCount; ++chunk)
        timeline.addPredictions(scriptedChunk(chunk), {0.9f, 0.1f, 0.9f, 0.1f});
    timeline.finalize();
    // The loops poll this flag, not a stop token, so it must be set before clear(), which joins
    // each thread as it destroys it. finalize() comes earlier so that it runs against the other
    // threads too.
    done = true;
    others.clear();

    EXPECT_EQ(inconsistentSnapshots.load(), 0);
    // Each chunk's single tentative frame replaces the one before it, so finalize() adds just the
    // last: 2400 + 1 = 2401 frames, or 9604 values.
    EXPECT_EQ(timeline.numFinalizedFrames(), chunkCount * framesPerChunk + 1);
    EXPECT_EQ(timeline.finalizedPredictions().size(),
              static_cast<std::size_t>((chunkCount * framesPerChunk + 1) * concurrencySlots));
    EXPECT_EQ(timeline.probability(2, 100), scriptedValue(100 / framesPerChunk, 100 % framesPerChunk, 2));
}

TEST(DiarizerTimelineConcurrency, AThrowingPredicateLeavesTheListsAndTheLockFree) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    // Leaves [0, 1) and [2, 3) finalized and [4, 5) tentative, so both lists have something to
    // lose.
    timeline.addPredictions({0.9f, 0.2f, 0.9f, 0.2f}, {0.9f});
    const auto speaker = timeline.speakers().at(0);
    const auto finalized = speaker->finalizedSegments();
    const auto tentative = speaker->tentativeSegments();
    EXPECT_THROW(speaker->popLastIf([](const DiarizerSegment&) -> bool { throw std::logic_error("refused"); }),
                 std::logic_error);
    EXPECT_EQ(speaker->finalizedSegments(), finalized);
    EXPECT_EQ(speaker->tentativeSegments(), tentative);
    // Neither the speaker's nor the timeline's lock stayed taken: another thread gets both.
    std::jthread other([&] {
        EXPECT_TRUE(speaker->popLast());
        timeline.addPredictions({0.1f}, {});
    });
    // A lock still held would show as a hang at this join. Afterwards the cursor is at the 4
    // frames from above plus the other thread's one.
    other.join();
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
}

}  // namespace
