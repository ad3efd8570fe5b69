/*
 * Checks how a stream of written samples is cut into overlapping chunks with start times. Most
 * tests use one-second chunks every quarter second at 16 kHz, that is 16000 samples with a skip of
 * 4000, and write a ramp whose values tell where a chunk came from. Chunks are taken either by a
 * bound callback, which runs during a write, or by reading them one at a time; both draw on the
 * same pending samples. The tests cover start-up, skipping, timed writes, callbacks that unbind or
 * throw, type and rate conversion, and delivery or writing on several threads.
 */
#include "sonwright/shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "support/AudioFixtures.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AudioStream;
using sonwright::AudioStreamError;
using Chunking = sonwright::AudioStreamChunkingStrategy;
using Startup = sonwright::AudioStreamStartupStrategy;
using Kind = AudioStreamError::Kind;
using testsupport::ThrowsKind;

namespace {

// Input sample i holds the value i + 1, so a chunk shows where it came from (0 is silence).
std::vector<float> ramp(std::int64_t from, std::int64_t count) {
    // Floats hold whole numbers exactly up to 2^24, far above the sample indices used here, so
    // chunks can be compared with plain equality.
    std::vector<float> out(static_cast<std::size_t>(count));
    std::iota(out.begin(), out.end(), static_cast<float>(from + 1));
    return out;
}

struct Delivered {
    std::size_t size;
    double start;
    float first;  // input index + 1 of the first sample, or 0 for silence
};

// Keeps the size, start and first sample of each chunk. The callback holds a pointer to this
// object, so it must stay in place as long as the stream is written to. front() relies on chunks
// not being empty.
struct Recorder {
    std::vector<Delivered> chunks;
    void attach(AudioStream& stream) {
        stream.bind([this](const std::vector<float>& chunk, double start) {
            chunks.push_back({chunk.size(), start, chunk.front()});
        });
    }
};

std::unique_ptr<AudioStream> quarterSecondStream(Chunking chunking, Startup startup, double start = 0) {
    return std::make_unique<AudioStream>(1.0, 0.25, start, chunking, startup, 16000.0);
}

}  // namespace

TEST(AudioStream, ConstructionRefusesSizesItCannotChunk) {
    struct Case { double duration; std::optional<double> skip; std::optional<double> capacity; double rate; double start; Kind kind; };
    const double nan = std::nan("");
    // 0.00001 s at 16 kHz is 0.16 samples, less than one. The duration is judged before the skip,
    // since the first case also has a skip longer than its chunk. Two negatives whose product is
    // 16000 are refused as well, so the size alone does not decide. A skip must be at least one
    // sample and no longer than the chunk, and the capacity must hold a chunk.
    for (const auto& c : {Case{0.00001, 0.25, {}, 16000, 0, Kind::invalidChunkDuration},
                          Case{0.00001, 2.0, {}, 16000, 0, Kind::invalidChunkDuration},
                          Case{nan, {}, {}, 16000, 0, Kind::invalidChunkDuration},
                          Case{-1, -0.25, {}, -16000, 0, Kind::invalidChunkDuration},
                          Case{1, {}, {}, 0, 0, Kind::invalidChunkDuration},
                          Case{1, {}, {}, INFINITY, 0, Kind::invalidChunkDuration},
                          Case{1, 1.5, {}, 16000, 0, Kind::invalidChunkSkip},
                          Case{1, 0.00001, {}, 16000, 0, Kind::invalidChunkSkip},
                          Case{1, nan, {}, 16000, 0, Kind::invalidChunkSkip},
                          Case{1, 0.25, 0.5, 16000, 0, Kind::bufferTooSmall},
                          Case{1, 0.25, nan, 16000, 0, Kind::bufferTooSmall},
                          Case{1, 0.25, {}, 16000, -1, Kind::invalidTime},
                          Case{1, 0.25, {}, 16000, INFINITY, Kind::invalidTime}}) {
        EXPECT_THAT(
            [&] {
                AudioStream(c.duration, c.skip, c.start, Chunking::useFixedSkip, Startup::waitForFullChunk, c.rate,
                            c.capacity);
            },
            ThrowsKind<AudioStreamError>(c.kind))
            << c.duration << " " << c.skip.value_or(-9) << " " << c.rate;
    }
    EXPECT_STREQ(AudioStreamError(Kind::bufferTooSmall).what(),
                 "The operation couldn’t be completed. (Sonwright.AudioStreamError error 0.)");
}

TEST(AudioStream, SizesFollowTheDurations) {
    const AudioStream stream(1.0, 0.25);
    EXPECT_EQ(stream.chunkSize, 16000);
    EXPECT_EQ(stream.skipSize, 4000);
    EXPECT_EQ(stream.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.75);
    // Without a skip the chunks follow each other with no overlap.
    const AudioStream plain(0.5);
    EXPECT_EQ(plain.skipSize, plain.chunkSize);
    EXPECT_EQ(plain.overlapSize(), 0);
}

TEST(AudioStream, WorkedExampleForEachStartup) {
    struct Expect { std::size_t size; double start; float first; };
    struct Case { Startup startup; std::vector<Expect> expected; };
    const std::vector<Case> cases{
        {Startup::waitForFullChunk, {{16000, 10.0, 1}, {16000, 10.25, 4001}, {16000, 10.5, 8001}}},
        {Startup::rampUpChunkSize,
         {{4000, 10.0, 1}, {8000, 10.0, 1}, {12000, 10.0, 1}, {16000, 10.0, 1}, {16000, 10.25, 4001}, {16000, 10.5, 8001}}},
        {Startup::startSilent,
         {{16000, 9.25, 0}, {16000, 9.5, 0}, {16000, 9.75, 0}, {16000, 10.0, 1}, {16000, 10.25, 4001}, {16000, 10.5, 8001}}},
    };
    // Writes exactly as long as the skip complete at most one chunk each, so both strategies must
    // give the same chunks.
    for (Chunking chunking : {Chunking::useFixedSkip, Chunking::useMostRecent}) {
        for (const auto& c : cases) {
            auto stream = quarterSecondStream(chunking, c.startup, 10.0);
            Recorder recorder;
            recorder.attach(*stream);
            std::int64_t written = 0;
            while (recorder.chunks.size() < c.expected.size()) {
                stream->write(ramp(written, 4000));
                written += 4000;
                // Ends the loop if the stream stops delivering; the longest case needs 24000
                // samples.
                ASSERT_LE(written, 100000);
            }
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(recorder.chunks[i].size, c.expected[i].size) << i;
                EXPECT_DOUBLE_EQ(recorder.chunks[i].start, c.expected[i].start) << i;
                EXPECT_EQ(recorder.chunks[i].first, c.expected[i].first) << i;
            }
        }
    }
    // startSilent's first chunks begin with 12000, 8000 and 4000 zeros.
    auto silent = quarterSecondStream(Chunking::useFixedSkip, Startup::startSilent, 10.0);
    std::vector<std::vector<float>> chunks;
    silent->bind([&](const std::vector<float>& chunk, double) { chunks.push_back(chunk); });
    for (int i = 0; i < 3; ++i) silent->write(ramp(4000 * i, 4000));
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Checks the border between silence and signal: the last zero, then the first ramp value
        // of 1.
        const auto zeros = static_cast<std::size_t>(12000 - 4000 * i);
        EXPECT_EQ(chunks[i][zeros - 1], 0.0f);
        EXPECT_EQ(chunks[i][zeros], 1.0f);
    }
}

TEST(AudioStream, AnOversizedWriteKeepsTheNewestSamples) {
    struct Case { Chunking chunking; std::vector<Delivered> expected; };
    // The buffer holds 20000 samples, one chunk and one skip. Of 30000 written, the first 10000
    // are lost, so the oldest chunk starts at 10000 / 16000 = 0.625 s. The fixed skip delivers it
    // and the one 4000 later; the other strategy goes straight to the chunk that ends at the
    // newest sample, 30000 - 16000 = 14000.
    for (const auto& c : {Case{Chunking::useFixedSkip, {{16000, 0.625, 10001}, {16000, 0.875, 14001}}},
                          Case{Chunking::useMostRecent, {{16000, 0.875, 14001}}}}) {
        auto stream = quarterSecondStream(c.chunking, Startup::waitForFullChunk);
        Recorder recorder;
        recorder.attach(*stream);
        stream->write(ramp(0, 30000));
        ASSERT_EQ(recorder.chunks.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(recorder.chunks[i].start, c.expected[i].start);
            EXPECT_EQ(recorder.chunks[i].first, c.expected[i].first);
        }
        // Left: 12000 samples from 1.125 s; 4000 more complete the next chunk there.
        stream->write(ramp(30000, 4000));
        ASSERT_EQ(recorder.chunks.size(), c.expected.size() + 1);
        EXPECT_DOUBLE_EQ(recorder.chunks.back().start, 1.125);
        EXPECT_EQ(recorder.chunks.back().first, 18001);
    }
}

TEST(AudioStream, WritesLongerThanTheSkipDifferByStrategy) {
    struct Case { Chunking chunking; std::vector<std::vector<Delivered>> perWrite; };
    const std::vector<Case> cases{
        {Chunking::useFixedSkip, {{}, {}, {}, {{16000, 0.0, 1}, {16000, 0.25, 4001}}, {{16000, 0.5, 8001}}}},
        {Chunking::useMostRecent, {{}, {}, {}, {{16000, 0.25, 4001}}, {{16000, 0.5625, 9001}}}},
    };
    for (const auto& c : cases) {
        auto stream = quarterSecondStream(c.chunking, Startup::waitForFullChunk);
        Recorder recorder;
        recorder.attach(*stream);
        for (std::size_t w = 0; w < c.perWrite.size(); ++w) {
            // Cleared before each write, so the list shows what that single write delivered.
            recorder.chunks.clear();
            stream->write(ramp(5000 * static_cast<std::int64_t>(w), 5000));
            ASSERT_EQ(recorder.chunks.size(), c.perWrite[w].size()) << "write " << w;
            for (std::size_t i = 0; i < recorder.chunks.size(); ++i) {
                EXPECT_DOUBLE_EQ(recorder.chunks[i].start, c.perWrite[w][i].start);
                EXPECT_EQ(recorder.chunks[i].first, c.perWrite[w][i].first);
                EXPECT_EQ(recorder.chunks[i].size, 16000u);
            }
        }
    }
}

TEST(AudioStream, WriteTimesAlignTheSamples) {
    // Times that follow on exactly append as if no time were given.
    auto timed = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    // The time names the end of the written samples, not their start: the first 4000 end at 0.25
    // s.
    for (int i = 0; i < 4; ++i) timed->write(ramp(4000 * i, 4000), 0.25 * (i + 1));
    auto chunk = timed->readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(0, 16000));

    // A write ending 0.25 s later than expected is preceded by 4000 zeros.
    auto gap = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    gap->write(ramp(0, 8000));
    // Ending at 1.0 s means ending at sample 16000, so these 4000 start at 12000 and leave 8000 to
    // 11999 to be filled with silence.
    gap->write(ramp(8000, 4000), 1.0);
    chunk = gap->readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[7999], 8000.0f);
    EXPECT_EQ(chunk->chunk[8000], 0.0f);
    EXPECT_EQ(chunk->chunk[11999], 0.0f);
    EXPECT_EQ(chunk->chunk[12000], 8001.0f);

    // A write ending 2000 samples early overwrites the newest 2000.
    auto back = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    back->write(ramp(0, 10000));
    // These 8000 samples also end at 16000 and so start at 8000, where the first write had already
    // reached 10000.
    back->write(std::vector<float>(8000, -1.0f), 1.0);
    chunk = back->readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[7999], 8000.0f);
    EXPECT_EQ(chunk->chunk[8000], -1.0f);
    EXPECT_FALSE(back->hasNewChunk());

    // An empty write changes nothing, whatever its time.
    back->write(std::vector<float>{}, 1000.0);
    back->write(ramp(0, 4000));
    EXPECT_TRUE(back->hasNewChunk());

    EXPECT_THAT([&] { back->write(ramp(0, 10), std::nan("")); }, ThrowsKind<AudioStreamError>(Kind::invalidTime));
    EXPECT_THAT([&] { back->write(ramp(0, 10), -0.5); }, ThrowsKind<AudioStreamError>(Kind::invalidTime));
}

TEST(AudioStream, AFarFutureTimeKeepsOnlyWhatTheBufferHolds) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    stream->write(ramp(0, 4000), 3600.0);  // an hour of silence first
    auto chunk = stream->readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The buffer's 20000 samples cover 1.25 s, so the oldest sample kept lies that far before the
    // end time. The real samples are the last 4000, and the first chunk begins in silence.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 3600.0 - 1.25);
    EXPECT_EQ(chunk->chunk.front(), 0.0f);
}

TEST(AudioStream, BindingWaitsForTheNextWrite) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    stream->write(ramp(0, 16000));
    Recorder recorder;
    recorder.attach(*stream);
    // The complete chunk is not handed over by bind() itself; even a short write of 100 samples
    // then delivers it.
    EXPECT_TRUE(recorder.chunks.empty());
    stream->write(ramp(16000, 100));
    EXPECT_EQ(recorder.chunks.size(), 1u);
}

TEST(AudioStream, ACallbackThatUnbindsGetsNoMoreChunksFromTheWrite) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    int calls = 0;
    stream->bind([&](const std::vector<float>&, double) {
        // The callback calls back into the stream that is delivering to it, so unbind() has to
        // work from inside a delivery.
        ++calls;
        stream->unbind();
    });
    stream->write(ramp(0, 20000));  // two chunks complete
    EXPECT_EQ(calls, 1);
    // The second chunk was not lost with the binding; it stays pending for a reader.
    EXPECT_TRUE(stream->readChunkIfAvailable());
}

TEST(AudioStream, AFailingCallbackFailsTheWriteAfterStoring) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    stream->bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer down"); });
    // The exception reaches the writer, but all 20000 samples are already stored, so the second
    // chunk can still be read at 0.25 s.
    EXPECT_THROW(stream->write(ramp(0, 20000)), std::runtime_error);
    stream->unbind();
    const auto next = stream->readChunkIfAvailable();  // the failed chunk is not offered again
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 0.25);
    EXPECT_FALSE(stream->readChunkIfAvailable());
}

TEST(AudioStream, ChunksConvertToTheCallersCollection) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::rampUpChunkSize);
    const std::deque<float> input(4000, 0.5f);
    stream->write(input);  // a non-contiguous collection is copied first
    // The callback's result comes back in an optional. The first ramp-up chunk has 4000 samples
    // and starts at 0, so the sum is 4000.
    const auto size = stream->withChunkIfAvailable<std::deque<float>>(
        [](const std::deque<float>& chunk, double start) { return chunk.size() + static_cast<std::size_t>(start); });
    EXPECT_EQ(size, 4000u);
    // The one pending chunk has been taken, so the callback is not run and the optional is empty.
    EXPECT_FALSE((stream->withChunkIfAvailable<std::vector<float>>([](std::vector<float>, double) { return 1; })));

    std::size_t delivered = 0;
    stream->bindConverting<std::deque<float>>([&](std::deque<float> chunk, double) { delivered = chunk.size(); });
    stream->write(input);
    // Ramping up goes on across the two ways of taking chunks: the second chunk has 8000 samples.
    EXPECT_EQ(delivered, 8000u);
}

TEST(AudioStream, BuffersAreConvertedToTheStreamRate) {
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // One second of interleaved stereo at 48 kHz. Mixed down and resampled it gives 16000 samples,
    // just enough for a chunk.
    const auto tone = testsupport::sine(1000, 48000, 48000, 2);
    std::vector<std::int16_t> ints(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) ints[i] = static_cast<std::int16_t>(tone[i] * 32767);
    stream.write(platform::SampleBuffer::fromInt16(48000, 2, ints));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(testsupport::dominantFrequency(chunk->chunk, 16000, 100, 4000, 10), 1000);

    auto buffer = *platform::PCMBuffer::make(*platform::AudioFormat::makeStandard(8000, 1), 8000);
    // Marks all 8000 frames of the capacity as used; at 8 kHz they last one second and fill
    // another chunk at 16 kHz.
    buffer.setFrameLength(8000);
    stream.write(buffer);
    EXPECT_TRUE(stream.hasNewChunk());
    // A buffer without a format cannot be converted, so the write throws instead of guessing a
    // rate.
    EXPECT_THROW(stream.write(platform::SampleBuffer(std::nullopt, 10, {})), sonwright::AudioConverterError);
}

TEST(AudioStream, DetachedDeliveriesRunOnTheirOwnThreads) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::waitForFullChunk);
    // Shared with the delivery threads, which may outlive this test's frame by a moment.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<double> starts;
        bool onWriterThread = false;
    };
    auto inbox = std::make_shared<Inbox>();
    const auto writer = std::this_thread::get_id();
    stream->bindDetached(AudioStream::TaskPriority::high, [inbox, writer](std::vector<float> chunk, double start) {
        std::lock_guard lock(inbox->mutex);
        // A chunk of the wrong size is not recorded, so the wait below would run out instead of
        // passing.
        if (chunk.size() == 16000) inbox->starts.push_back(start);
        if (std::this_thread::get_id() == writer) inbox->onWriterThread = true;
        inbox->arrived.notify_all();
    });
    stream->write(ramp(0, 20000));
    std::unique_lock lock(inbox->mutex);
    // The predicate is checked before waiting, so deliveries that finished before the lock was
    // taken are not missed.
    ASSERT_TRUE(inbox->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return inbox->starts.size() == 2; }));
    // Each delivery runs on its own, so the two may arrive in either order.
    std::sort(inbox->starts.begin(), inbox->starts.end());
    EXPECT_EQ(inbox->starts, (std::vector<double>{0.0, 0.25}));
    EXPECT_FALSE(inbox->onWriterThread);
}

TEST(AudioStream, DetachedDeliveriesConvertToTheCallersCollection) {
    auto stream = quarterSecondStream(Chunking::useFixedSkip, Startup::rampUpChunkSize);
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<std::deque<float>> chunk;
    };
    auto inbox = std::make_shared<Inbox>();
    stream->bindDetachedConverting<std::deque<float>>(AudioStream::TaskPriority::low, [inbox](std::deque<float> chunk, double) {
        std::lock_guard lock(inbox->mutex);
        inbox->chunk = std::move(chunk);
        inbox->arrived.notify_all();
    });
    stream->write(ramp(0, 4000));
    std::unique_lock lock(inbox->mutex);
    ASSERT_TRUE(inbox->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return inbox->chunk.has_value(); }));
    // Size and last value together show that the whole first ramp-up chunk arrived after
    // conversion to a deque.
    EXPECT_EQ(inbox->chunk->size(), 4000u);
    EXPECT_EQ(inbox->chunk->back(), 4000.0f);
}

TEST(AudioStream, ConcurrentWritersAndReadersKeepChunksWhole) {
    AudioStream stream(0.1, 0.05, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The callback runs on whichever writer completes a chunk, so both results are atomic and are
    // checked after the threads have joined.
    std::atomic<int> chunks{0};
    std::atomic<bool> wrongSize{false};
    stream.bind([&](const std::vector<float>& chunk, double) {
        if (chunk.size() != 1600) wrongSize = true;
        ++chunks;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                stream.write(std::vector<float>(400, 0.1f));
                (void)stream.hasNewChunk();
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_FALSE(wrongSize);
    EXPECT_GT(chunks.load(), 0);
    // 320000 samples in chunks of 1600 every 800 allow at most (320000 - 1600) / 800 + 1 = 399
    // chunks; more would mean a stretch was delivered twice.
    EXPECT_LE(chunks.load(), (4 * 200 * 400 - 1600) / 800 + 1);
}
