// The Nemotron 3 diarizer with the fast preset over an in-process model: streaming with its
// incremental mel front end, whole recordings with and without a speech mask, single caller
// chunks, and speaker segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sonwright/diarizer/nemotron3/Nemotron3Diarizer.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotron3Models.hpp"

namespace sonwright::nemotron3_diarizer_test {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinyNemotron3Models;
using testsupport::WhatIs;

// The cast would turn a negative index into a huge one, so callers count up from zero.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// A chirp with a little noise, so every mel band moves.
std::vector<float> speechLike(std::int64_t samples) {
    std::vector<float> audio(at(samples));
    // A fixed seed gives the same samples on every call, so results from separate runs over one
    // length can be compared value by value.
    std::uint32_t seed = 12345;
    for (std::int64_t i = 0; i < samples; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence does not depend on
        // the platform.
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / 16000.0;
        // Dropping the low 8 bits leaves 24, which the division maps into 0 up to, but not
        // including, 1. The noise therefore lies between -0.025 and 0.025.
        const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.05;
        // The tone's frequency is the derivative of (200 + 1500t)t, that is 200 + 3000t: 200 Hz at
        // the start and 3200 Hz after one second. Tone and noise together stay within 0.425, below
        // full scale.
        audio[at(i)] = float(0.4 * std::sin(2 * std::numbers::pi * (200 + 1500 * t) * t) + noise);
    }
    return audio;
}

// Holds the controls that the in-process models share with the test, so a test can change the
// model's behaviour after the diarizer has been built. Two diarizers made in one test share the
// same controls.
struct Nemotron3DiarizerTest : testing::Test {
    std::shared_ptr<testsupport::Nemotron3TestControls> controls = std::make_shared<testsupport::Nemotron3TestControls>();

    // Builds a diarizer without touching the disk. The same configuration goes to the diarizer,
    // the models and the tiny graph, since their shapes have to agree. The projection is passed
    // for a split graph alone, where the host projects the mel features itself.
    Nemotron3Diarizer make(const Nemotron3Config& config = Nemotron3Config::fast()) {
        return Nemotron3Diarizer(config, Nemotron3Models(config, TinyNemotron3Models::makeModel(config, controls),
                                                         TinyNemotron3Models::silenceEmbedding(),
                                                         config.splitGraph ? std::optional(TinyNemotron3Models::projection())
                                                                           : std::nullopt,
                                                         0));
    }
};

// Follows one stream through its life: append, process, finish, reset. A full chunk spans 104 mel
// frames, of which the first 72 are its output and the last 32 are look-ahead that the next chunk
// reads again.
TEST_F(Nemotron3DiarizerTest, StreamingWaitsForTheLookAheadAndFlushesTheTailOnce) {
    auto diarizer = make();
    const auto audio = speechLike(19'200);
    diarizer.appendAudio(std::span(audio).first(16'000));
    EXPECT_TRUE(diarizer.processBufferedAudio().empty()) << "99 mel frames, 104 needed";
    diarizer.appendAudio(std::span(audio).subspan(16'000));
    const auto first = diarizer.processBufferedAudio();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].frameCount, 72);
    EXPECT_EQ(first[0].probabilities.size(), 72u * 8);
    // The streamed count advances by the 72 output frames and leaves out the look-ahead, which
    // belongs to the next chunk.
    EXPECT_EQ(diarizer.streamedFrameCount(), 72);
    // A second full chunk would have to reach mel frame 72 + 72 + 32 = 176, and this recording has
    // 121 even when finished, so nothing more comes out before the flush.
    EXPECT_TRUE(diarizer.processBufferedAudio().empty());

    const auto tail = diarizer.finishStream();
    ASSERT_EQ(tail.size(), 1u);
    // The 49 remaining mel frames fill 7 encoder frames of 8 once rounded up, which would be 56
    // output frames; the result is cut back so that no frame lies past the end of the audio.
    EXPECT_EQ(tail[0].frameCount, 49) << "56 frames lowered to the 121 - 72 mel frames left";
    EXPECT_EQ(tail[0].probabilities.size(), 49u * 8);
    EXPECT_EQ(diarizer.streamedFrameCount(), 121);
    EXPECT_TRUE(diarizer.finishStream().empty());
    // The memory counts encoder frames: 72 / 8 = 9 from the first chunk and 49 / 8 rounded up to 7
    // from the tail.
    EXPECT_EQ(diarizer.state().fifoLength, 9 + 7);

    EXPECT_THAT([&] { diarizer.appendAudio(audio); },
                ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::invalidState,
                                           WhatIs(testing::HasSubstr("after finishStream()"))));
    // A finished stream takes audio again after reset(), which has to return the memory to that of
    // a newly built state, not just clear the frame count.
    diarizer.reset();
    EXPECT_EQ(diarizer.streamedFrameCount(), 0);
    EXPECT_EQ(diarizer.state(), Nemotron3StreamingState(Nemotron3Config::fast()));
    diarizer.appendAudio(audio);
    EXPECT_EQ(diarizer.processBufferedAudio().size(), 1u);
}

TEST_F(Nemotron3DiarizerTest, StreamedChunksMatchTheWholeRecordingsFramesAndStayBounded) {
    const auto audio = speechLike(16'000 * 6);
    // Mel frames of the whole recording, as the complete run computes them.
    auto mel = Nemotron3StreamingFrontend::makeMel(AudioMelSpectrogram::defaultPreemph);
    // Center padding gives one frame per 160 samples plus one, the same count the stream reaches
    // after its flush: 96,000 samples give 601 frames.
    const auto whole = mel->computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
    Nemotron3FeatureLoader loader(Nemotron3Config::fast(), whole.mel, whole.melLength, whole.numFrames);

    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
    std::vector<Nemotron3Chunk> streamed;
    std::int64_t largestBuffer = 0, largestCache = 0;
    // Pieces of 1,237 samples are no multiple of the 160-sample hop, so appends end in the middle
    // of a hop and the front end has to carry the remainder over. The last piece is shorter and is
    // cut by the min below.
    for (std::size_t offset = 0; offset < audio.size(); offset += 1'237) {
        frontend.append(std::span(audio).subspan(offset, std::min<std::size_t>(1'237, audio.size() - offset)));
        while (auto chunk = frontend.nextChunk(false)) streamed.push_back(std::move(*chunk));
        // The sizes are read after the ready chunks have been taken out, so they show what the
        // front end carries from one append to the next. They must stay flat however long the
        // stream runs.
        largestBuffer = std::max(largestBuffer, frontend.bufferedSamples());
        largestCache = std::max(largestCache, frontend.cachedMelFrames());
    }
    while (auto chunk = frontend.nextChunk(true)) streamed.push_back(std::move(*chunk));
    EXPECT_EQ(frontend.melFramesComputed(), whole.melLength);
    EXPECT_LT(largestBuffer, 600) << "one window and a hop";
    EXPECT_LT(largestCache, 104) << "less than one chunk";

    Nemotron3Chunk chunk;
    std::size_t index = 0;
    // Complete chunks match exactly in geometry; the last one differs (the stream cuts its tail
    // from the frames it has), so compare the frames both hold.
    for (; loader.next(chunk) && index < streamed.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& s = streamed[index];
        // The features are compared from the start of both chunks, which lines the same frames up
        // only when their left contexts are equally long.
        EXPECT_EQ(s.leftOffset, chunk.leftOffset);
        const auto frames = std::min(s.length, chunk.length);
        // Features are stored frame by frame with 128 mel bands each, so the common frames are the
        // first frames * 128 values of both arrays.
        for (std::int64_t i = 0; i < frames * 128; ++i) {
            ASSERT_NEAR(s.features[at(i)], chunk.features[at(i)], 2e-3f) << "value " << i;
        }
    }
    // Reaching the end of the streamed list means that each streamed chunk had a counterpart from
    // the loader.
    EXPECT_EQ(index, streamed.size());
}

// One second gives 101 mel frames, so there are two chunks with output frames 0 to 71 and 72 to
// 100. Skipped chunks still take their place in the result as zeros, which keeps the frame count
// at 101 in each case.
TEST_F(Nemotron3DiarizerTest, WholeRecordingsSkipTheChunksTheMaskMarksSilent) {
    struct Case {
        const char* name;
        // No mask and an empty mask differ: without one both chunks run, while an empty one marks
        // the whole recording silent, because frames past the mask's end count as silence.
        std::optional<std::vector<bool>> mask;
        std::int64_t chunks, skipped;
        bool firstZero, secondZero;
    };
    std::vector<bool> at80(101, false);
    // Frame 80 is an output frame of the second chunk and also lies in the first chunk's
    // look-ahead, frames 72 to 103. The first chunk is expected to be skipped all the same, so
    // speech in the look-ahead does not keep a chunk.
    at80[80] = true;
    const Case cases[] = {
        {"no mask", std::nullopt, 2, 0, false, false},
        {"all silent", std::vector<bool>(101, false), 0, 2, true, true},
        {"speech at frame 80 only", at80, 1, 1, true, false},
        {"empty mask", std::vector<bool>{}, 0, 2, true, true},
        {"short mask covering the first chunk", std::vector<bool>(10, true), 1, 1, false, true},
    };
    auto diarizer = make();
    const auto audio = speechLike(16'000);
    // The one diarizer serves the reference and the cases after it, so the equality below also
    // requires that processComplete() starts from fresh memory and carries nothing over from the
    // run before.
    const auto reference = diarizer.processComplete(audio);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = diarizer.processComplete(audio, c.mask);
        EXPECT_EQ(result.frameCount, 101);
        ASSERT_EQ(result.probabilities.size(), 101u * 8);
        EXPECT_EQ(diarizer.lastProfile().chunkCount, c.chunks);
        EXPECT_EQ(diarizer.lastProfile().skippedChunks, c.skipped);
        // Takes positions in the flat array, where each frame holds 8 speaker values: frame 72
        // starts at 576 and the recording ends at 808.
        const auto zero = [&](std::size_t from, std::size_t to) {
            return std::all_of(result.probabilities.begin() + from, result.probabilities.begin() + to,
                               [](float p) { return p == 0; });
        };
        EXPECT_EQ(zero(0, 72 * 8), c.firstZero);
        EXPECT_EQ(zero(72 * 8, 101 * 8), c.secondZero);
        if (!c.firstZero) {
            EXPECT_TRUE(std::equal(result.probabilities.begin(), result.probabilities.begin() + 72 * 8,
                                   reference.probabilities.begin()));
        }
    }
    // These values belong to the loop's last case and are read before the next processComplete()
    // call.
    const auto& profile = diarizer.lastProfile();
    EXPECT_GT(profile.totalSeconds, 0.0);
    EXPECT_GE(profile.totalSeconds, profile.melSeconds);

    const auto empty = diarizer.processComplete({});
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.probabilities.empty());
}

TEST_F(Nemotron3DiarizerTest, ContextOffsetsRoundToEncoderFrames) {
    // A full chunk of 104 mel frames has 13 encoder frames; the valid core is 13 − lc − rc.
    struct Case {
        std::int64_t left, right, frames;
    };
    // Offsets are in mel frames. The left one rounds to the nearest encoder frame with halves
    // going up (4 / 8 gives 1, 12 / 8 gives 2, 11 / 8 gives 1), while the right one rounds up (1 /
    // 8 gives 1, 9 / 8 gives 2). So 4 and 1 leave 13 - 1 - 1 = 11 encoder frames, or 88 mel
    // frames.
    const Case cases[] = {{4, 1, 88}, {3, 1, 96}, {3, 8, 96}, {0, 0, 104}, {0, 9, 88}, {12, 0, 88}, {11, 0, 96}};
    const std::vector<float> features(104 * 128, 0.5f);
    for (const auto& c : cases) {
        auto diarizer = make();
        EXPECT_EQ(diarizer.step(features, 104, c.left, c.right).frameCount, c.frames) << c.left << ", " << c.right;
    }
}

TEST_F(Nemotron3DiarizerTest, RejectedStepsAndShortOutputsLeaveTheMemory) {
    auto diarizer = make();
    const std::vector<float> features(104 * 128, 0.5f);
    // One accepted step fills the memory with 9 frames, so an unwanted change or a reset by a
    // later failed step would show against this state.
    diarizer.step(features, 104, 0, 32);
    const auto before = diarizer.state();
    const std::vector<float> shortFeatures(104 * 128 - 1, 0.5f);
    struct Case {
        const char* name;
        std::span<const float> features;
        std::int64_t length, left, right;
        Nemotron3Error::Kind kind;
        const char* text;
    };
    // The contexts of 100 and 100 come to 12.5 encoder frames each. The left one rounds to 13 and
    // the right one up to 13, hence the 26 in the message.
    const Case cases[] = {
        {"short features", shortFeatures, 104, 0, 32, Nemotron3Error::Kind::invalidState,
         "chunk features hold 13311 values, expected 13312"},
        {"length past the chunk", features, 105, 0, 32, Nemotron3Error::Kind::invalidState,
         "chunk length 105 is outside 0 to 104"},
        {"negative length", features, -1, 0, 32, Nemotron3Error::Kind::invalidState, "chunk length -1"},
        {"contexts past the chunk", features, 104, 100, 100, Nemotron3Error::Kind::invalidState,
         "chunk offsets 100 and 100 give 26 context frames, more than the chunk's 13"},
        {"negative offset", features, 104, -8, 0, Nemotron3Error::Kind::invalidState, "chunk offsets -8 and 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { diarizer.step(c.features, c.length, c.left, c.right); },
                    ThrowsKind<Nemotron3Error>(c.kind, WhatIs(testing::HasSubstr(c.text))));
        EXPECT_EQ(diarizer.state(), before);
    }
    // The chunk's rows end at packed row 9 + 9: one value short of them.
    controls->shortenPredictions = 317 * 8 - (18 * 8 - 1);
    EXPECT_THAT([&] { diarizer.step(features, 104, 0, 32); },
                ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::inferenceFailed,
                                           WhatIs(testing::HasSubstr("speaker_preds holds 143 values, expected at least 144"))));
    // This failure comes after the model has run, so the memory may be updated only once the
    // outputs have been checked.
    EXPECT_EQ(diarizer.state(), before);
    controls->shortenPredictions = 0;
    // The same chunk now succeeds and adds its 9 frames to the 9 from before, so a failed step can
    // simply be repeated.
    EXPECT_EQ(diarizer.step(features, 104, 0, 32).frameCount, 72);
    EXPECT_EQ(diarizer.state().fifoLength, 18);
}

// With a split graph the host does the projection and the packing of rows that the monolithic
// graph does inside. Three seconds give 301 mel frames and so five chunks, enough for a difference
// in the memory to reach later predictions.
TEST_F(Nemotron3DiarizerTest, SplitGraphDiarizesLikeTheMonolithicOne) {
    auto split = Nemotron3Config::fast();
    split.splitGraph = true;
    auto monolithic = make();
    auto host = make(split);
    const auto audio = speechLike(16'000 * 3);
    const auto a = monolithic.processComplete(audio);
    const auto b = host.processComplete(audio);
    // Stops the test on a mismatch, since the loop below indexes b by the size of a.
    ASSERT_EQ(a.frameCount, b.frameCount);
    for (std::size_t i = 0; i < a.probabilities.size(); ++i) ASSERT_NEAR(a.probabilities[i], b.probabilities[i], 1e-4) << i;
    EXPECT_EQ(monolithic.state().fifoLength, host.state().fifoLength);
    EXPECT_EQ(monolithic.state().spkcacheLength, host.state().spkcacheLength);
}

TEST(Nemotron3SegmentsTest, SpeakersTurnIntoSortedSegments) {
    const std::vector<float> one{0.2f, 0.7f, 0.8f, 0.3f, 0.9f};
    // Frames 1 and 2 are above 0.5, then frame 4. A segment ends at the first frame that is no
    // longer above the threshold, and one still open at the end closes at the frame count, 5. The
    // expected times repeat the multiplication by 0.01f so that they compare exactly.
    EXPECT_EQ(Nemotron3Diarizer::segments(one, 5, 1, 0.5f, 0.01f, 0.0f),
              (std::vector<Nemotron3Segment>{{0, 0.01f * 1, 0.01f * 3}, {0, 0.01f * 4, 0.01f * 5}}));
    // With a minimum of 0.015 s the one-frame segment of 0.01 s is dropped and the two-frame one
    // of 0.02 s stays.
    EXPECT_EQ(Nemotron3Diarizer::segments(one, 5, 1, 0.5f, 0.01f, 0.015f),
              (std::vector<Nemotron3Segment>{{0, 0.01f * 1, 0.01f * 3}}));
    EXPECT_EQ(Nemotron3Diarizer::segments(std::vector<float>{0.6f, 0.5f, 0.6f}, 3, 1, 0.5f, 0.01f, 0.0f).size(), 2u)
        << "a probability equal to the threshold closes a segment";

    // Three speakers; speakers 2 and 0 start together, speaker 1 earlier.
    const std::vector<float> three{0.0f, 0.9f, 0.0f,  //
                                   0.9f, 0.9f, 0.9f,  //
                                   0.9f, 0.0f, 0.0f};
    // Values lie frame by frame, one column per speaker. Segments are ordered by start time and
    // then by speaker, so speaker 1 at 0 comes first and speaker 0 precedes speaker 2 at 0.01 s.
    EXPECT_EQ(Nemotron3Diarizer::segments(three, 3, 3, 0.5f, 0.01f, 0.0f),
              (std::vector<Nemotron3Segment>{{1, 0.0f, 0.01f * 2}, {0, 0.01f * 1, 0.01f * 3}, {2, 0.01f * 1, 0.01f * 2}}));

    // Counts that claim more than the array holds read only what is there.
    EXPECT_EQ(Nemotron3Diarizer::segments(one, 1000, 1, 0.5f, 0.01f, 0.0f).size(), 2u);
    // Five values do not fill one frame of 1000 speakers, so there is no whole frame to read.
    EXPECT_EQ(Nemotron3Diarizer::segments(one, 5, 1000, 0.5f, 0.01f, 0.0f).size(), 0u);
    EXPECT_TRUE(Nemotron3Diarizer::segments(one, 5, 0, 0.5f, 0.01f, 0.0f).empty());
}

}  // namespace
}  // namespace sonwright::nemotron3_diarizer_test
